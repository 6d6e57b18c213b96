#pragma once
// The ICY source handler: a password line, icy-* header lines up to a blank
// line, then raw audio, always for stream 1 (the protocol cannot name
// another). Owns its socket from construction on.
//
//   ConfirmPassword -> SendBuffer -> IcyHeaderGet -> GetLine <-> IcyHeader
//         |               \-> Close (refused)                      \-> GetStreamData
//         \-> DelayReply -> SendBuffer -> Close (wrong password, answered late)
//
// Runs on one runner thread; it holds no lock of its own. The stream store
// guards the stream it writes to.
#include "core/runnable.h"
#include "platform/delayTimer.h"
#include "platform/socketOps.h"
#include "platform/stringUtil.h"
#include "platform/utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>

class streamData;

class protocol_tarnwellSource : public runnable {
public:
    // passwordLine: the first line, already trimmed of white space.
    protocol_tarnwellSource(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                            const uniString::utf8 &address, int port, const uniString::utf8 &passwordLine);
    // Releases the stream (the store marks it sourceless) and closes the socket.
    ~protocol_tarnwellSource() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_tarnwellSource"; }

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    const uniString::utf8 &passwordLine() const noexcept { return m_passwordLine; }

    // ---- The line rules.

    // Stream 1's streampassword, else the global password.
    static uniString::utf8 expectedPassword();
    // Byte for byte; an empty expected password admits nobody, since an
    // empty line would otherwise log in.
    static bool passwordAccepted(const uniString::utf8 &line, const uniString::utf8 &expected);

    enum class headerLineResult {
        stored,          // a header was stored; read the next line
        endOfHeaders,    // the blank line
        tooManyLines,    // maxLines names were stored before this line
        badLine,         // no colon, an empty name, or an empty value not allowed
    };
    // One header line (line end included or not): trimmed, split at its
    // first ":", stored under the lower-cased name. Only icy-* names may have
    // an empty value: those of icy-irc and icy-zet become "N/A", that of
    // icy-rix "0" (names as sent), the others stay empty.
    static headerLineResult takeHeaderLine(textMap &headers, const uniString::utf8 &line, size_t maxLines);
    // The format with its first "%s" replaced by the value; a format without
    // "%s" is the result itself; an empty format keeps the value.
    static uniString::utf8 applyFormat(const uniString::utf8 &format, const uniString::utf8 &value);
    // titleformat on icy-name, urlformat on icy-url.
    static void applyFormats(textMap &headers, const uniString::utf8 &titleFormat,
                             const uniString::utf8 &urlFormat);

    // At most this many receives of audio per slice: a source faster than
    // its runner's other tasks cannot starve them.
    static constexpr int maxReceivesPerSlice = 16;

private:
    using state_t = timeSliceResult (protocol_tarnwellSource::*)();

    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_DelayReply();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_IcyHeaderGet();
    timeSliceResult state_GetLine();
    timeSliceResult state_IcyHeader();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_Close();

    timeSliceResult sendReply(const char *reply, size_t length, state_t next);
    timeSliceResult endOfHeaders();
    void attachStream();
    [[noreturn]] void fail(const uniString::utf8 &text) const;
    timeSliceResult waitFor(bool readable, int seconds) const;
    int receiveTimeout() const;

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_hostName;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;
    uniString::utf8 m_passwordLine;
    const char *m_replyPointer = nullptr;
    size_t m_replyRemaining = 0;
    uniString::utf8 m_line;
    time_t m_lastActivity;
    textMap m_headers;
    streamData *m_stream = nullptr;
    state_t m_state;
    state_t m_nextState = nullptr;
    delayTimer m_refusalDelay;   // holds back the answer to a wrong password
    // Audio passes through here on its way to the store.
    std::array<uint8_t, 32768> m_receiveBuffer{};
};
