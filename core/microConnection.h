#pragma once
// First-bytes protocol detection of an accepted connection. The bytes are
// peeked a block at a time and judged one by one; only those up to the one
// that decides are then taken from the socket, so that nothing beyond the
// identifying bytes leaves it and the next handler reads on exactly where
// detection stopped. After every byte the rules are tried in this order:
//   RTMP    one byte 0x03, listener bit 0x20
//   framed  a whole framed message (0x5A, 0, type, length, payload, 0), bit 0x10
//   line    a line feed ends the first line: "GET"/"POST" go to the HTTP
//           handler (bits 0x01, 0x02, 0x04); a request line of another
//           HTTP method ("PUT /x HTTP/1.1") is answered "501 Not
//           Implemented" (any of 0x01 to 0x08); any other line goes to the
//           ICY source (bit 0x08)
// An "OPTIONS" request is read to its blank line first: when it asks to
// upgrade to TLS (libshout's probe before every request in its default TLS
// mode), the connection is closed without an answer, which is how libshout
// learns to go on in plain text; any other OPTIONS request gets the 501.
// A connection that no allowed rule takes is closed without a message.
//
// Detection and the request's header lines must be done within the read
// time-out counted from the accept, however slowly the bytes trickle in, and
// an address may hold only so many connections that stall before finishing
// their request (see pendingRequests). One slice reads at most
// bytesPerSlice bytes (one block), then waits on the socket like any other
// task.
#include "core/pendingRequests.h"
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"

#include <ctime>
#include <string>

class microConnection : public runnable {
public:
    enum class verdict {
        needMore,               // no rule has decided yet
        drop,                   // decided, but not for a protocol this listener allows
        rtmp,
        framedSourceCipher,     // first message is the cipher request (type 0x1009)
        framedSource,           // any other first message
        http,
        httpUnsupported,        // an HTTP request line of a method we do not serve
        icySource,
    };

    // "<METHOD> <target> HTTP/1.<digit>": three words, the method in capital
    // letters. A password line that merely starts with a word is no such line.
    static bool isHttpRequestLine(const uniString::utf8 &line);

    // The decision for the bytes received so far; pure.
    static verdict detect(const uniString::utf8 &buffer, int flags);

    static constexpr size_t bytesPerSlice = 4096;

    microConnection(socketOps::tSOCKET socket, const std::string &hostName, const std::string &address,
                    int port, int flags);
    ~microConnection() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microConnection"; }

protected:
    // Seams. The handler goes to a runner; false when none took it (the
    // caller then deletes it, closing its socket).
    virtual bool scheduleHandler(runnable *handler);
    virtual time_t now() const { return time(nullptr); }

private:
    enum class phase {
        detecting,       // the first bytes
        optionsHead,     // the header lines of an OPTIONS request
        draining,        // the 501 answer went out
    };

    void handOver(verdict decision);
    runnable *makeHandler(verdict decision, socketOps::tSOCKET socket);
    // Takes one more byte into m_buffer; true once the bytes so far decide
    // what becomes of the connection (the decision is then carried out by
    // act, after they are taken from the socket).
    bool decidesWith(uint8_t byte, size_t lineLimit);
    bool firstBytesDecide();
    // A byte of an OPTIONS request's header lines: true at its blank line.
    bool optionsHeadEnds();
    timeSliceResult act();
    // The peek found no bytes (got 0: the peer closed; below 0: errno err).
    timeSliceResult noBytes(ssize_t got, int err, int timeout, time_t started);
    timeSliceResult closeTlsProbe();
    // The 501 answer, then the rest of what the client sends is read and
    // dropped until it closes (or a few seconds pass), so that closing with
    // unread bytes does not turn into a reset that loses the answer.
    timeSliceResult refuseMethod(const uniString::utf8 &method);
    timeSliceResult drainAfterRefusal();
    timeSliceResult waitForBytes(int timeout, time_t started) const;
    [[noreturn]] void timedOut(time_t now, time_t since) const;

    std::string m_hostName;
    std::string m_address;
    int m_port;
    socketOps::tSOCKET m_socket;      // -1 once handed over
    uniString::utf8 m_buffer;         // the bytes received so far
    time_t m_lastActivity;            // construction, then the last byte received
    const time_t m_acceptTime;        // the read time-out counts from here
    uniString::utf8 m_logPrefix;      // "[SRC address:port]"
    int m_flags;
    // Handed on with an HTTP request; released before the socket is handed
    // to any other handler or closed, since a shed shuts the recorded
    // socket down.
    pendingRequestSlot m_pending;
    phase m_phase = phase::detecting;
    verdict m_verdict = verdict::needMore;   // of the first bytes
    size_t m_headerLines = 0;         // of the OPTIONS request
    bool m_tlsUpgrade = false;        // the OPTIONS request asks for TLS
    size_t m_drained = 0;             // bytes dropped after the 501
};
