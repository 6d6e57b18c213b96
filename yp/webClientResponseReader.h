#pragma once
// Reads one HTTP/1.1 response of the directory client from whatever bytes
// have arrived: the status line, the header lines, then (status 200 only) a
// body of known length, a chunked body with its trailer lines, or a body that
// ends when the peer closes. Any other status ends the response after its
// header block; the client decides about redirects and errors.
//
// Resumable: feed() takes any piece of the input and keeps where it stands in
// the object, so the same response read whole, byte by byte or split anywhere
// gives the same record. Lines end at LF only; each line, the whole header
// block and the body are bounded, and the excess is a named failure.
//
// Owned by one task; nothing here locks.
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct webClientResponse {
    using fieldMap = std::map<uniString::utf8, uniString::utf8>;

    int code = 0;                 // 0 until the status line is read
    uniString::utf8 reason;
    fieldMap headers;             // lower-case names, trimmed values
    fieldMap trailers;            // the same, from a chunked body
    std::vector<uint8_t> body;

    void clear();
};

class webClientResponseReader {
public:
    enum class outcome { done, needMore, failed };

    // Why a response was refused. Each has its own error text (errorText()).
    enum class failure {
        none,
        lineTooLong,
        closedInLine,
        badStatusLine,
        badHeaderLine,
        tooManyHeaders,
        badHeaderName,
        headTooLarge,
        badContentLength,
        bodyTooLarge,
        closedInBody,
        badChunkSize,
        badChunkTerminator,
        badTrailerLine,
        tooManyTrailers,
        badTrailer,
    };

    struct limits {
        size_t maxLineBytes = 2048;          // one line, its CR LF included
        size_t maxHeaderLines = 100;         // refused once more than this many are held
        size_t maxHeadBytes = 1024 * 1024;   // status, header and trailer lines together
        size_t maxBodyBytes = 1024 * 1024;
    };

    // logPrefix starts every error text.
    explicit webClientResponseReader(const uniString::utf8 &logPrefix);

    // Forgets everything and waits for a new status line.
    void start(const limits &bounds);

    // Takes bytes from data. consumed: how many belong to this response (the
    // rest, after a done, is not this response's). After done or failed the
    // reader takes nothing more until start().
    outcome feed(const uint8_t *data, size_t size, size_t &consumed);
    // The peer closed: done for a body read until close, failed elsewhere
    // before the end.
    outcome peerClosed();

    const webClientResponse &response() const noexcept { return m_response; }
    failure error() const noexcept { return m_failure; }
    const std::string &errorText() const noexcept { return m_errorText; }
    // Failures of the transfer itself, worth a new connection at once; the
    // others are bad answers, tried again only after a pause.
    bool retryAtOnce() const noexcept;
    // Still in the status line or the header block (the line time-out applies).
    bool inHead() const noexcept { return m_phase == phase::statusLine || m_phase == phase::headers; }

private:
    enum class phase { statusLine, headers, body, untilClose, chunkSize, chunkData, chunkEnd, trailers, complete, failed };

    outcome takeLine(const uint8_t *data, size_t size, size_t &used);
    outcome takeBody(const uint8_t *data, size_t size, size_t &used);
    outcome lineDone();
    outcome statusLine(const std::string &text);
    outcome headerLine(const std::string &text);
    outcome headEnd();
    outcome chunkSizeLine(const std::string &text);
    outcome chunkEndLine(const std::string &text);
    outcome trailerLine(const std::string &text);
    using fieldMap = webClientResponse::fieldMap;
    outcome fieldLine(const std::string &text, fieldMap &fields, const std::string &kind);
    outcome fail(failure why, const std::string &text);
    outcome complete();
    // The line as it arrived, minus its line end, made safe for a log line.
    std::string shownLine() const;

    const uniString::utf8 m_prefix;
    limits m_limits;
    phase m_phase = phase::statusLine;
    webClientResponse m_response;
    std::string m_line;              // the line being read, its LF included once complete
    size_t m_headBytes = 0;
    uint64_t m_remaining = 0;        // bytes left of a known-length body or of the current chunk
    failure m_failure = failure::none;
    std::string m_errorText;
};
