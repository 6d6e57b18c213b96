/*
 * Parses one HTTP/1.1 response as a state machine driven by m_phase. feed() gives the input either
 * to takeLine(), which gathers bytes in m_line up to a LF and passes the finished line through
 * lineDone() to the handler for the phase, or to takeBody(), which copies bytes straight into the
 * body. The handlers move m_phase on, and headEnd() decides how the end of the body will be found.
 * fail() and complete() set the two end phases, which last until start() is called for the next
 * response.
 */
#include "yp/webClientResponseReader.h"

#include "platform/stringUtil.h"
#include "protocols/listener/httpRequestInfo.h"

#include <algorithm>
#include <cstring>

using uniString::utf8;

namespace {

// Digits only, no sign, no blanks; false when empty or beyond 64 bits.
bool strictNumber(const std::string &text, int base, uint64_t &value)
{
    if (text.empty())
        return false;
    value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Tests before multiplying, so value never wraps. In base 10 with value
        // 1844674407370955161, the digit 5 still gives UINT64_MAX and passes, while for 6 the
        // bound falls to 1844674407370955160 and the text is refused.
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
            return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return true;
}

// "name: value" split at the first colon, both trimmed; false without a colon.
bool splitField(const std::string &text, std::string &name, std::string &value)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    name = trimWhitespace(text.substr(0, colon));
    value = trimWhitespace(text.substr(colon + 1));
    return true;
}

} // namespace

void webClientResponse::clear()
{
    code = 0;
    reason.clear();
    headers.clear();
    trailers.clear();
    body.clear();
}

webClientResponseReader::webClientResponseReader(const utf8 &logPrefix) : m_prefix(logPrefix)
{
}

void webClientResponseReader::start(const limits &bounds)
{
    m_limits = bounds;
    m_phase = phase::statusLine;
    // The record is emptied in place: a reference taken from response() stays usable but loses its
    // contents here, so whatever is to outlive the next start() has to be copied first.
    m_response.clear();
    m_line.clear();
    m_headBytes = 0;
    m_remaining = 0;
    m_failure = failure::none;
    m_errorText.clear();
}

webClientResponseReader::outcome webClientResponseReader::feed(const uint8_t *data, size_t size, size_t &consumed)
{
    consumed = 0;
    outcome result = m_phase == phase::complete ? outcome::done
                     : m_phase == phase::failed ? outcome::failed
                                                : outcome::needMore;
    // Stops as soon as the response ends, so the bytes behind it are not counted in consumed. Each
    // pass takes at least one byte: a line step takes up to its LF or all there is, and a counted
    // body phase is left as soon as m_remaining reaches 0.
    while (result == outcome::needMore && consumed < size) {
        size_t used = 0;
        const bool readsBody =
            m_phase == phase::body || m_phase == phase::untilClose || m_phase == phase::chunkData;
        result = readsBody ? takeBody(data + consumed, size - consumed, used)
                           : takeLine(data + consumed, size - consumed, used);
        consumed += used;
    }
    return result;
}

webClientResponseReader::outcome webClientResponseReader::peerClosed()
{
    switch (m_phase) {
    case phase::complete:
        return outcome::done;
    case phase::failed:
        return outcome::failed;
    // Without a stated length the close is the only mark of the end, so even an empty body is
    // whole here.
    case phase::untilClose:
        return complete();
    case phase::body:
    case phase::chunkData:
        return fail(failure::closedInBody, " Remote socket closed while waiting for stream data");
    // Covers the line phases of a chunked body as well. Only the empty line after the trailers
    // ends such a body, so a close right after the last chunk's data is still a failure.
    default:
        return fail(failure::closedInLine, " Remote socket closed while waiting for data");
    }
}

bool webClientResponseReader::retryAtOnce() const noexcept
{
    switch (m_failure) {
    case failure::lineTooLong:
    case failure::closedInLine:
    case failure::closedInBody:
    case failure::badChunkSize:
    case failure::badChunkTerminator:
        return true;
    default:
        return false;
    }
}

webClientResponseReader::outcome webClientResponseReader::takeLine(const uint8_t *data, size_t size, size_t &used)
{
    const void *lineFeed = std::memchr(data, '\n', size);
    used = lineFeed ? static_cast<size_t>(static_cast<const uint8_t *>(lineFeed) - data) + 1 : size;
    m_line.append(reinterpret_cast<const char *>(data), used);
    // Tested before looking whether the LF has come, so a line that never ends is refused once it
    // passes the limit instead of growing m_line for ever.
    if (m_line.size() > m_limits.maxLineBytes)
        return fail(failure::lineTooLong, " protocol header line is too large");
    if (!lineFeed)
        return outcome::needMore;
    // Chunk size and chunk end lines grow in number with the body, so they don't use up the head's
    // allowance; the body limit bounds them, as each chunk but the last adds at least one byte.
    // Trailer lines go on adding to the sum of the header block.
    const bool counted = m_phase != phase::chunkSize && m_phase != phase::chunkEnd;
    if (counted && (m_headBytes += m_line.size()) > m_limits.maxHeadBytes)
        return fail(failure::headTooLarge, " Badly formed HTTP response. Header block too large");
    return lineDone();
}

webClientResponseReader::outcome webClientResponseReader::lineDone()
{
    // Trimming also removes the line end, which is how a line of CR LF alone becomes the empty
    // text that the handlers test for.
    const std::string text = trimWhitespace(m_line);
    outcome result;
    switch (m_phase) {
    case phase::statusLine:
        result = statusLine(text);
        break;
    case phase::headers:
        result = headerLine(text);
        break;
    case phase::chunkSize:
        result = chunkSizeLine(text);
        break;
    case phase::chunkEnd:
        result = chunkEndLine(text);
        break;
    // Only the trailers phase gets here: feed() sends the body phases to takeBody() and stops at
    // the two end phases.
    default:
        result = trailerLine(text);
        break;
    }
    // Cleared only after the handler has run, because the error texts quote m_line through
    // shownLine().
    if (result != outcome::failed)
        m_line.clear();
    return result;
}

// "HTTP/1.1 200 OK": the first word is not looked at; a number that reads as
// 0 leaves the reader waiting for a status line still.
webClientResponseReader::outcome webClientResponseReader::statusLine(const std::string &text)
{
    const size_t firstBlank = text.find(' ');
    if (firstBlank == std::string::npos)
        return fail(failure::badStatusLine, " Badly formed HTTP response [" + shownLine() + "]");
    const std::string rest = trimWhitespace(text.substr(firstBlank));
    // Only the first blank after the number splits, so the reason may hold blanks itself:
    // "HTTP/1.1 404 Not Found" gives 404 and "Not Found".
    const size_t secondBlank = rest.find(' ');
    if (secondBlank == std::string::npos)
        return fail(failure::badStatusLine, " Badly formed HTTP response [" + shownLine() + "]");
    m_response.code = toInt(rest.substr(0, secondBlank).c_str());
    m_response.reason = utf8(trimWhitespace(rest.substr(secondBlank)));
    if (m_response.code != 0)
        m_phase = phase::headers;
    return outcome::needMore;
}

webClientResponseReader::outcome webClientResponseReader::headerLine(const std::string &text)
{
    if (text.empty())
        return headEnd();
    return fieldLine(text, m_response.headers, "header");
}

// A header or trailer line into its map; a trailer must have a value too.
webClientResponseReader::outcome webClientResponseReader::fieldLine(const std::string &text, fieldMap &fields,
                                                                    const std::string &kind)
{
    const bool trailer = kind == "trailer";
    std::string name, value;
    if (!splitField(text, name, value))
        return fail(trailer ? failure::badTrailerLine : failure::badHeaderLine,
                    " Badly formed HTTP " + kind + " line [" + shownLine() + "]");
    if (fields.size() > m_limits.maxHeaderLines)
        return fail(trailer ? failure::tooManyTrailers : failure::tooManyHeaders,
                    " Badly formed HTTP response. Max " + kind + " lines exceeded");
    if (name.empty() || (trailer && value.empty()))
        return fail(trailer ? failure::badTrailer : failure::badHeaderName,
                    " Bad HTTP " + kind + " string [" + shownLine() + "]");
    // A repeated name replaces the earlier value and does not add to the count tested above.
    // Lower-casing the names is what lets headEnd() find its fields however the server spells
    // them.
    fields[toLower(utf8(name))] = utf8(value);
    return outcome::needMore;
}

// Only a 200 carries a body worth reading; every other status ends here.
webClientResponseReader::outcome webClientResponseReader::headEnd()
{
    if (m_response.code != 200)
        return complete();
    const auto &headers = m_response.headers;
    // Looked at before content-length: when a response has both, the chunk sizes rule and the
    // length is ignored.
    const auto encoding = headers.find(utf8("transfer-encoding"));
    if (encoding != headers.end() && uniString::toStdString(encoding->second).find("chunked") != std::string::npos) {
        m_phase = phase::chunkSize;
        return outcome::needMore;
    }
    const auto length = headers.find(utf8("content-length"));
    if (length == headers.end()) {
        m_phase = phase::untilClose;
        return outcome::needMore;
    }
    const std::string lengthText = uniString::toStdString(length->second);
    uint64_t value = 0;
    if (!strictNumber(lengthText, 10, value))
        return fail(failure::badContentLength,
                    " Bad content length in response [" + uniString::toStdString(logSafeText(lengthText)) + "]");
    // Refused on the announced length, before any body byte is stored.
    if (value > m_limits.maxBodyBytes)
        return fail(failure::bodyTooLarge, " Response body too large (" + lengthText + " bytes)");
    m_remaining = value;
    m_phase = phase::body;
    // An empty body must end here, since takeBody() runs only when more bytes arrive and the
    // server may send none.
    return value == 0 ? complete() : outcome::needMore;
}

webClientResponseReader::outcome webClientResponseReader::chunkSizeLine(const std::string &text)
{
    // Anything after a semicolon is a chunk extension and is dropped: "1a;name=x" leaves "1a",
    // which is 26 bytes. Without a semicolon find() gives npos and substr() keeps the whole text.
    const std::string sizeText = trimWhitespace(text.substr(0, text.find(';')));
    uint64_t value = 0;
    // Cannot wrap below zero, because every path that adds to the body has checked it against the
    // same limit. With a limit of 1048576 and 1048000 bytes held, the room is 576: a chunk of 240
    // (hexadecimal) fits, one of 241 is refused.
    const size_t room = m_limits.maxBodyBytes - m_response.body.size();
    if (!strictNumber(sizeText, 16, value) || value > room)
        return fail(failure::badChunkSize,
                    " Bad content length in body chunk " + uniString::toStdString(logSafeText(sizeText)));
    m_remaining = value;
    m_phase = value == 0 ? phase::trailers : phase::chunkData;
    return outcome::needMore;
}

webClientResponseReader::outcome webClientResponseReader::chunkEndLine(const std::string &text)
{
    // The data of a chunk is followed by a bare line end. Other text here means that the stated
    // size and the data disagree, and the next chunk size could not be found reliably.
    if (!text.empty())
        return fail(failure::badChunkTerminator, " chunk terminator was not empty.");
    m_phase = phase::chunkSize;
    return outcome::needMore;
}

webClientResponseReader::outcome webClientResponseReader::trailerLine(const std::string &text)
{
    if (text.empty())
        return complete();
    return fieldLine(text, m_response.trailers, "trailer");
}

webClientResponseReader::outcome webClientResponseReader::takeBody(const uint8_t *data, size_t size, size_t &used)
{
    std::vector<uint8_t> &body = m_response.body;
    if (m_phase == phase::untilClose) {
        used = size;
        // Compares with the room left rather than adding the sizes, so the sum cannot overflow; an
        // oversized piece is refused whole.
        if (size > m_limits.maxBodyBytes - body.size())
            return fail(failure::bodyTooLarge, " Response body too large");
        body.insert(body.end(), data, data + size);
        return outcome::needMore;
    }
    // Never reads past the known length: with 10 bytes left and 25 arrived, 10 are taken and
    // feed() passes the other 15 to the next phase, or leaves them unconsumed when the body is
    // complete.
    used = static_cast<size_t>(std::min<uint64_t>(size, m_remaining));
    body.insert(body.end(), data, data + used);
    m_remaining -= used;
    if (m_remaining > 0)
        return outcome::needMore;
    if (m_phase == phase::body)
        return complete();
    m_phase = phase::chunkEnd;
    return outcome::needMore;
}

webClientResponseReader::outcome webClientResponseReader::fail(failure why, const std::string &text)
{
    m_phase = phase::failed;
    m_failure = why;
    m_errorText = uniString::toStdString(m_prefix) + text;
    return outcome::failed;
}

webClientResponseReader::outcome webClientResponseReader::complete()
{
    m_phase = phase::complete;
    return outcome::done;
}

std::string webClientResponseReader::shownLine() const
{
    std::string line = m_line;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return uniString::toStdString(logSafeText(line));
}
