#pragma once
// A parsed HTTP request, and the reader that fills it from the bytes of the
// connection: the header lines (and, for a POST, one body line). The reader
// keeps its state in the record itself (the line being read, the counts so
// far), so the connection handler can feed it whatever block the socket
// gives and resume with the next one at its next time slice. It tells how
// many bytes of a block belong to the request, so that what follows the
// request is left for whoever reads the connection next.
//
// The record is copied by value into every handler that serves the request;
// the reader state travels along and is never used again there.
#include "platform/stringUtil.h"
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>

class httpRequestInfo {
public:
    // What the reader wants next, or why the request is refused.
    enum class readStatus {
        needLine,         // more of the header lines
        needBody,         // more of a POST's body line
        done,             // the request is complete
        tooManyHeaders,   // the line limit was reached before this line
        badHeader,        // no colon outside a POST, or an empty name (refusedLine)
        lineTooLong,      // a header line outgrew the line limit
        headTooLarge,     // the header lines together outgrew the head limit
        bodyTooLarge,     // the body line outgrew its limit
    };

    struct readLimits {
        size_t lineBytes;   // one header line, its line end included
        size_t lines;       // header lines, every one counted, the blank one included
        size_t headBytes;   // all header lines together
        size_t bodyBytes;   // a POST's body line
    };

    // The outcome of parsing the request line.
    enum class requestLineStatus { parsed, badlyFormed };

    std::string method;             // first word, as sent ("GET", "POST")
    uniString::utf8 url;            // second word before its "?", percent-decoded
    std::string protocolVersion;    // third word, as sent ("HTTP/1.1")
    std::string protocol;           // third word before its first "/"
    std::string version;            // third word after its first "/"
    textMap queryParams;            // decoded; a later name replaces an earlier one
    textMap headers;                // names trimmed and lower-cased, values trimmed
    uniString::utf8 body;           // a POST's body line as read, line end included

    // Starts a request whose request line was already read.
    void beginReading(bool isPost) noexcept;

    // Reads the next bytes of the connection, as far as the request goes.
    // used: how many of them belong to the request (all of them unless the
    // request ends or is refused within them). The line limit is tested
    // before every line, the blank one included. A POST's body line ends at
    // its line feed, or after content-length bytes when the request has that
    // header.
    readStatus takeBytes(const unsigned char *data, size_t size, const readLimits &limits, size_t &used);

    // The socket has no more bytes for now. A body without content-length
    // that has begun counts as complete then: a client that sends neither a
    // length nor a line end has no other way to end it.
    readStatus noMoreBytesNow() noexcept;

    // The header line that badHeader refused, as read.
    const uniString::utf8 &refusedLine() const noexcept { return m_line; }

    // Fills method, url, protocolVersion, protocol, version and queryParams.
    requestLineStatus parseRequestLine(const std::string &requestLine);

private:
    enum class phase : std::uint8_t { getHeaders, postHeaders, postBody, complete };

    readStatus takeHeadByte(unsigned char byte, const readLimits &limits);
    readStatus takeLine(size_t maxLines);
    readStatus takeBodyByte(unsigned char byte, size_t maxBodyBytes);
    readStatus endOfPostHeaders();
    readStatus finish() noexcept;

    phase m_phase = phase::getHeaders;
    long long m_bodyLength = -1;    // the POST's content-length; -1 when it gave none
    uniString::utf8 m_line;         // the header line read so far
    size_t m_lines = 0;             // header lines taken
    size_t m_headBytes = 0;         // bytes of the header lines so far
};

// Outside text made safe for a log line: every control byte (CR, LF, tab and
// the rest below 0x20, and DEL) becomes "%" and two hexadecimal digits, so a
// peer cannot start a line of its own in the log.
uniString::utf8 logSafeText(const uniString::utf8 &text);
uniString::utf8 logSafeText(const std::string &text);

// Text made safe for a response header: CR, LF and NUL are removed, so it
// cannot end the header line or the header block.
uniString::utf8 headerSafeText(const uniString::utf8 &text);
