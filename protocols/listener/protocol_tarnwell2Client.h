#pragma once
// The framed listener: a relaying server fetching a stream as framed Halvane
// messages over HTTP. It finds the stream the request names, asks the
// statistics for admission, sends the Halvane response header (or a
// refusal), then the cached metadata and album art in effect at its start
// place, the framed intro, the stream's framed ring and, while the stream
// has no source, its framed backup in a loop.
//
// Two forms: 2.1 (the one the router makes) reads the ring with 0x3902
// metadata and sends album art; 2.0 reads the ring with 0x3901 metadata.
//
// Runs on one runner thread, which the stream's ring wakes when data comes;
// the kicked flag (clientProtocol) is set by other threads. Everything else
// is this task's own.
//
// Connection handling is in protocol_tarnwell2Client.cpp, the data states
// in protocol_tarnwell2Client_data.cpp.
#include "protocols/listener/listenerConnection.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class protocol_tarnwell2Client : public listenerConnection {
public:
    // The router hands the connection over with a copy of the parsed request;
    // isVersion20 picks the 2.0 form.
    protocol_tarnwell2Client(socketOps::tSOCKET socket, const std::string &clientHost,
                             const std::string &clientAddress, int clientPort, const httpRequestInfo &request,
                             bool isVersion20);
    // Logs the close, leaves the statistics, releases the stream, writes the
    // last W3C line and closes the socket; nothing escapes it.
    ~protocol_tarnwell2Client() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_tarnwell2Client"; }

    // The 200 headers of the two forms for the given values; the texts lose
    // CR, LF and NUL. Built at whatever length the values need.
    static std::string header21(bool isPublic, int streamId, int avgBitrate, const uniString::utf8 &name,
                                const uniString::utf8 &genre, const uniString::utf8 &url, int maxPayload,
                                int dataMessageType);
    static std::string header20(bool isPublic, int maxPayload, int streamId, int avgBitrate, int maxBitrate);

    // The metadata XML that framed metadata messages carry, parts joined.
    // Messages that are cut short or too small for a part header end the
    // walk or add nothing.
    static uniString::utf8 metadataXml(const std::vector<uint8_t> &messages);

private:
    using state_t = timeSliceResult (protocol_tarnwell2Client::*)();

    // Connection states.
    timeSliceResult state_AttachToStream();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_Close();
    // Data states.
    timeSliceResult state_InitiateStream();
    timeSliceResult state_SendCachedMetadata();
    timeSliceResult state_SendCachedStreamAlbumArt();
    timeSliceResult state_SendCachedPlayingAlbumArt();
    timeSliceResult state_SendIntro();
    timeSliceResult state_SendStream();
    timeSliceResult state_SendBackup();

    timeSliceResult acceptListener(const uniString::utf8 &userAgent);
    const char *formName() const noexcept { return m_isVersion20 ? " Halvane" : " Tarnwell 2"; }
    // Points the output at the text (kept in m_outputText) and goes to
    // state_SendBuffer; the result waits for writability.
    timeSliceResult sendText(const std::string &text, state_t next);

    // Data helpers.
    // Sends the rest of the output; true when all of it is out, else wait
    // holds the wait for writability.
    bool sendOutput(timeSliceResult &wait);
    // Points the output at the messages (kept in m_pending).
    void startPending(std::vector<uint8_t> messages);
    // The intro when there is one, else the stream.
    timeSliceResult introOrStream();
    // The next piece of the intro or the backup from offset on, at the
    // stream's pace; returnRing: the ring whose first write ends the backup
    // (null for the intro).
    timeSliceResult sendFilePiece(const streamData::bytes &file, size_t &offset, streamRing *returnRing);
    // Counts bytes that went out.
    void count(size_t sent);
    // Bytes of the framed copy per byte of audio.
    static double framedRatio(const streamData::specialFileData &file);
    uint32_t resetReadPtr() override;
    void loadIntro();
    void loadBackup();
    void resetW3CPeriod();
    void writeW3CEntry();
    // The ring and metadata cache of this form.
    streamData::ringBuffer ring() const;
    streamRing &ringOfForm();
    std::vector<uint8_t> metadataAt(uint32_t position) const;

    bool debugOn() const;
    void debug(const uniString::utf8 &text) const;


    time_t m_w3cPeriodStart;
    uint64_t m_w3cPeriodBytes = 0;
    uint64_t m_bytesSent = 0;
    std::vector<uint8_t> m_lastMetadata;

    const bool m_isVersion20;
    std::vector<uint8_t> m_pending;    // cached messages while they are sent

    // The statistics admitted this listener: it leaves them exactly once.
    bool m_counted = false;

    // Shared with every listener of the stream; never copied.
    streamData::sharedBytes m_intro;
    size_t m_introOffset = 0;
    streamData::sharedBytes m_backup;
    size_t m_backupOffset = 0;

    state_t m_state;
    state_t m_nextState = nullptr;
};
