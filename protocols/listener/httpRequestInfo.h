#pragma once
// A parsed HTTP request, and the reader that fills it one header line (and,
// for a POST, one body byte) at a time. The reader keeps its state in the
// record itself, so the connection handler can stop whenever the socket has
// nothing more and resume at its next time slice.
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
        needLine,         // the next header line, complete with its line feed
        needBody,         // the next byte of a POST's body line
        done,             // the request is complete
        tooManyHeaders,   // the header map was full before this line
        badHeader,        // no colon outside a POST, or an empty name
        bodyTooLarge,     // the body line outgrew the line limit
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

    // One header line as the socket delivered it (line end included). The
    // name limit is tested before every line, the blank one included.
    readStatus takeHeaderLine(const uniString::utf8 &line, size_t maxHeaderNames);

    // One byte of a POST's body line. The line ends at its line feed, or after
    // content-length bytes when the request has that header.
    readStatus takeBodyByte(unsigned char byte, size_t maxBodyBytes);

    // The socket has no more bytes for now. A body without content-length
    // that has begun counts as complete then: a client that sends neither a
    // length nor a line end has no other way to end it.
    readStatus noMoreBytesNow() noexcept;

    // Fills method, url, protocolVersion, protocol, version and queryParams.
    requestLineStatus parseRequestLine(const std::string &requestLine);

private:
    enum class phase : std::uint8_t { getHeaders, postHeaders, postBody, complete };

    readStatus endOfPostHeaders();
    readStatus finish() noexcept;

    phase m_phase = phase::getHeaders;
    long long m_bodyLength = -1;    // the POST's content-length; -1 when it gave none
};

// Outside text made safe for a log line: every control byte (CR, LF, tab and
// the rest below 0x20, and DEL) becomes "%" and two hexadecimal digits, so a
// peer cannot start a line of its own in the log.
uniString::utf8 logSafeText(const uniString::utf8 &text);
uniString::utf8 logSafeText(const std::string &text);

// Text made safe for a response header: CR, LF and NUL are removed, so it
// cannot end the header line or the header block.
uniString::utf8 headerSafeText(const uniString::utf8 &text);
