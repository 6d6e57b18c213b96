#pragma once
// The head of an upstream's answer to the relay's request, taken one line
// at a time: the status line, then "name: value" headers up to the blank
// line. Its state is the head so far; clear() before the next answer. Kept
// apart from the relay connection so that it can be tried on any bytes
// without a socket.
//
//   takeLine(line)  more          stored; the next line please
//                   complete      the blank line ended the head; judge() it
//                   tooManyLines  the head passed its header-line limit
//                   badHeader     a header without ":" or without a name
//                                 (the cleaned line: lastLine())
#include "config/config.h"
#include "platform/stringUtil.h"
#include "platform/utf8.h"

class relayResponse {
public:
    enum class status { more, complete, tooManyLines, badHeader };
    // What a complete head asks of the relay.
    enum class verdict {
        handOver,      // 200
        redirect,      // 300 to 399: follow location()
        unsupported,   // any other code below 400
        refused,       // 400 and above
        empty,         // no status line
        malformed,     // a status line without code and reason
    };

    void clear();
    // Lines are counted, not names, so that a repeated name cannot make the
    // head go on for ever; the limit is tested before every line.
    status takeLine(const uniString::utf8 &line, unsigned maxHeaderLines);
    verdict judge() const;

    const uniString::utf8 &statusLine() const noexcept { return m_statusLine; }
    const uniString::utf8 &lastLine() const noexcept { return m_lastLine; }
    const textMap &headers() const noexcept { return m_headers; }
    textMap takeHeaders() { return std::move(m_headers); }
    // The "location" header; empty when there is none.
    uniString::utf8 location() const;

    // The status code of a response's first line; false for a line without
    // the protocol word, the code and a reason.
    static bool statusCode(const uniString::utf8 &statusLine, int &code);
    // Where a redirect leads, as the relay's next URL. Throws the relay URL
    // parser's text, or a refusal for another scheme than http://: relays
    // speak plain HTTP.
    static config::relayUrl redirectTarget(const uniString::utf8 &location);

private:
    uniString::utf8 m_statusLine;
    uniString::utf8 m_lastLine;
    textMap m_headers;
    unsigned m_lines = 0;   // of this head, the status line included
};
