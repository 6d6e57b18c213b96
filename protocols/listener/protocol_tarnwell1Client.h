#pragma once
// The ICY listener: one player fetching a stream. It finds the stream the
// request names, asks the statistics for admission, sends the ICY response
// headers (or a refusal), then the intro, the live audio from the stream's
// raw ring and, while the stream has no source, its backup file in a loop.
// A player that asked for metadata gets a metadata block after every
// metadata-interval bytes, counted across intro, live audio and backup.
//
// Runs on one runner thread, which the stream's ring wakes when data comes;
// the kicked flag (clientProtocol) is set by other threads. Everything else
// is this task's own.
//
// Connection handling is in protocol_tarnwell1Client.cpp, the data states
// in protocol_tarnwell1Client_data.cpp.
#include "protocols/listener/listenerConnection.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class protocol_tarnwell1Client : public listenerConnection {
public:
    // The router hands the connection over with a copy of the parsed request.
    protocol_tarnwell1Client(socketOps::tSOCKET socket, const std::string &clientHost,
                             const std::string &clientAddress, int clientPort, const httpRequestInfo &request);
    // Logs the close, leaves the statistics, releases the stream, writes the
    // last W3C line and closes the socket; nothing escapes it.
    ~protocol_tarnwell1Client() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_tarnwell1Client"; }

    // The stream a request URL names: the number after "/stream/" (1 when
    // there is none), unless a configured stream path matches first.
    // streamNumberUrl tells whether the URL held "/stream/".
    static int streamIdForUrl(const uniString::utf8 &url, bool &streamNumberUrl);
    // A configured path selects the URL equal to it, or one that continues
    // it with ";" or "/".
    static bool pathSelects(const uniString::utf8 &path, const uniString::utf8 &url);

    // The canned refusals with the version text in place (built once).
    static const std::string &unavailableText();
    static const std::string &serverFullText();
    // The redirect of a full stream, at most 1023 bytes.
    static std::string redirectText(const uniString::utf8 &url);

private:
    using state_t = timeSliceResult (protocol_tarnwell1Client::*)();

    // Connection states.
    timeSliceResult state_AttachToStream();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_Close();
    // Data states.
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendIntro();
    timeSliceResult state_SendStream();
    timeSliceResult state_SendBackup();

    timeSliceResult acceptListener();
    std::string responseHeaders(const uniString::utf8 &agent) const;
    // Points the output at the text (kept in m_outputText) and goes to
    // state_SendBuffer; the result waits for writability.
    timeSliceResult sendText(const std::string &text, state_t next);

    // Data helpers.
    // The next piece of the intro or the backup, at the stream's pace; self
    // is the calling state; returnRing: the ring whose first write ends the
    // backup (null for the intro).
    timeSliceResult sendFilePiece(const streamData::bytes &file, size_t &position, state_t self,
                                  streamRing *returnRing);
    // Puts up to audioBytes audio (addAudio(offset, n) adds it to out) and
    // the blocks of unchanged titles between into out; stops before a block
    // whose text (textAt(offset)) changed.
    template <typename AddAudio, typename TextAt>
    void gather(outgoing &out, uint32_t audioBytes, AddAudio addAudio, TextAt textAt);
    // Counts what went out of a gathered buffer; returns its audio bytes.
    size_t account(size_t sent);
    timeSliceResult metadataBoundary(const uniString::utf8 &text, state_t next);
    bool atMetadataBoundary() const noexcept;
    size_t capToMetadataBoundary(size_t length) const noexcept;
    void buildMetadataBlock(const uniString::utf8 &text);
    uint32_t resetReadPtr() override;
    void loadIntro();
    void loadBackup();
    void resetW3CPeriod();
    void writeW3CEntry();

    void debug(const char *text) const;

    bool m_outputIsMetadata = false;   // a metadata block counts into the byte total

    time_t m_titleStart;
    uint64_t m_titleBytes = 0;
    uint64_t m_totalBytes = 0;
    uniString::utf8 m_lastMetadata;

    std::vector<uint8_t> m_metadataBlock;

    // The statistics admitted this listener (the uncounted agents too): it
    // leaves them exactly once, at the end.
    bool m_admitted = false;
    bool m_wantsMetadata = false;
    unsigned m_metadataInterval = 0;
    unsigned m_bytesSinceMetadata = 0;

    // Shared with every listener of the stream; never copied.
    streamData::sharedBytes m_intro;
    size_t m_introPosition = 0;
    streamData::sharedBytes m_backup;
    size_t m_backupPosition = 0;

    state_t m_state;
    state_t m_nextState = nullptr;
};
