/*
 * Collects a request's header lines and body byte by byte, and splits its request line into words
 * and query parameters. After beginReading(), takeBytes() hands each byte to takeHeadByte(), which
 * passes every finished line to takeLine(), or to takeBodyByte() once a POST's header block has
 * closed. m_phase remembers the place between calls, so a block may end anywhere, even inside a
 * line. Once finish() has set it to complete, takeBytes() uses no bytes until beginReading() runs
 * again. parseRequestLine() works apart from this state.
 */
#include "protocols/listener/httpRequestInfo.h"

#include "platform/logger.h"
#include "platform/urlComponents.h"

#include <algorithm>
#include <vector>

using uniString::utf8;

namespace {

// In a POST a line of nothing but its line end closes the header block and
// announces the body; a line of blanks closes the request instead.
bool isBareLineEnd(const utf8 &line)
{
    return line == "\n" || line == "\r" || line == "\r\n";
}

// The value of a content-length header: a run of digits; anything else is no
// length at all.
long long contentLengthOf(const textMap &headers)
{
    const auto found = headers.find(utf8("content-length"));
    if (found == headers.end() || found->second.empty())
        return -1;
    const utf8 &value = found->second;
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return toInt(value);
}

// Splits at the first "=" and only then decodes, so "a=b=c" gives "a" the value "b=c" and an
// encoded "%3D" stays part of its name or value. A piece without "=" becomes a name with an empty
// value.
void addQueryPiece(textMap &params, const std::string &piece)
{
    const size_t equals = piece.find('=');
    if (equals == std::string::npos)
        params[urlDecode(piece)] = utf8();
    else
        params[urlDecode(piece.substr(0, equals))] = urlDecode(piece.substr(equals + 1));
}

} // namespace

void httpRequestInfo::beginReading(bool isPost) noexcept
{
    m_phase = isPost ? phase::postHeaders : phase::getHeaders;
    m_bodyLength = -1;
    m_line.clear();
    m_lines = 0;
    m_headBytes = 0;
}

httpRequestInfo::readStatus httpRequestInfo::takeBytes(const unsigned char *data, size_t size,
                                                       const readLimits &limits, size_t &used)
{
    used = 0;
    if (m_phase == phase::complete)
        return readStatus::done;
    // The phase is looked up anew for every byte, because a blank line can turn the rest of the
    // same block into body. The byte that ends or refuses the request is already counted in used.
    while (used < size) {
        const unsigned char byte = data[used++];
        const readStatus status =
            m_phase == phase::postBody ? takeBodyByte(byte, limits.bodyBytes) : takeHeadByte(byte, limits);
        if (status != readStatus::needLine && status != readStatus::needBody)
            return status;
    }
    return m_phase == phase::postBody ? readStatus::needBody : readStatus::needLine;
}

httpRequestInfo::readStatus httpRequestInfo::takeHeadByte(unsigned char byte, const readLimits &limits)
{
    m_line.push_back(byte);
    if (m_line.size() > limits.lineBytes)
        return readStatus::lineTooLong;
    if (++m_headBytes > limits.headBytes)
        return readStatus::headTooLarge;
    if (byte != '\n')
        return readStatus::needLine;
    const readStatus status = takeLine(limits.lines);
    // A refused line has to stay in m_line, where refusedLine() reads it; after any other outcome
    // the next line starts empty.
    if (status != readStatus::badHeader)
        m_line.clear();
    return status;
}

// Every line counts, a repeated name too: otherwise one name sent over and
// over would make the request endless.
httpRequestInfo::readStatus httpRequestInfo::takeLine(size_t maxLines)
{
    if (m_lines >= maxLines)
        return readStatus::tooManyHeaders;
    ++m_lines;
    // Tested before trimming, which would make a bare line end and a line of blanks look the same.
    if (m_phase == phase::postHeaders && isBareLineEnd(m_line))
        return endOfPostHeaders();

    const utf8 text = trimWhitespace(m_line);
    if (text.empty())
        return finish();

    const size_t colon = text.find(':');
    if (colon == utf8::npos) {
        if (m_phase != phase::postHeaders)
            return readStatus::badHeader;
        // A POST line without a colon is kept whole as its own value: "Foo" is stored under "foo"
        // as "Foo".
        headers[toLower(text)] = text;
        return readStatus::needLine;
    }
    const utf8 name = trimWhitespace(utf8(text.substr(0, colon)));
    if (name.empty())
        return readStatus::badHeader;
    // Only the first colon separates, so "Host: a:80" stores "a:80" under "host".
    headers[toLower(name)] = trimWhitespace(utf8(text.substr(colon + 1)));
    return readStatus::needLine;
}

httpRequestInfo::readStatus httpRequestInfo::endOfPostHeaders()
{
    // A length of 0 completes the request without waiting for a byte; -1 leaves the end to a line
    // feed or to noMoreBytesNow().
    m_bodyLength = contentLengthOf(headers);
    if (m_bodyLength == 0)
        return finish();
    m_phase = phase::postBody;
    return readStatus::needBody;
}

httpRequestInfo::readStatus httpRequestInfo::takeBodyByte(unsigned char byte, size_t maxBodyBytes)
{
    body.push_back(byte);
    if (body.size() > maxBodyBytes)
        return readStatus::bodyTooLarge;
    // Whichever comes first ends the body: with a length of 5, "ab\n" is complete after three
    // bytes and "abcde" after five.
    if (byte == '\n' || (m_bodyLength > 0 && static_cast<long long>(body.size()) >= m_bodyLength))
        return finish();
    return readStatus::needBody;
}

httpRequestInfo::readStatus httpRequestInfo::noMoreBytesNow() noexcept
{
    if (m_phase == phase::postBody && m_bodyLength < 0 && !body.empty())
        return finish();
    return m_phase == phase::postBody ? readStatus::needBody : readStatus::needLine;
}

httpRequestInfo::readStatus httpRequestInfo::finish() noexcept
{
    m_phase = phase::complete;
    return readStatus::done;
}

httpRequestInfo::requestLineStatus httpRequestInfo::parseRequestLine(const std::string &requestLine)
{
    // Only the space separates words; runs of them count as one.
    const std::vector<std::string> words = splitAt(requestLine, ' ');
    if (words.size() != 3)
        return requestLineStatus::badlyFormed;
    // Both checks come before the first assignment, so a badly formed line leaves the record's
    // fields as they were.
    const size_t slash = words[2].find('/');
    if (slash == std::string::npos)
        return requestLineStatus::badlyFormed;

    method = words[0];
    protocolVersion = words[2];
    protocol = protocolVersion.substr(0, slash);
    version = protocolVersion.substr(slash + 1);

    const std::string &rawUrl = words[1];
    const size_t question = rawUrl.find('?');
    // Cut at "?" before decoding, so "/a%3Fb?x=1" gives the url "/a?b" and the parameter x.
    url = urlDecode(rawUrl.substr(0, question));
    queryParams.clear();
    if (question != std::string::npos)
        for (const std::string &piece : splitAt(rawUrl.substr(question + 1), '&'))
            addQueryPiece(queryParams, piece);
    return requestLineStatus::parsed;
}

utf8 logSafeText(const utf8 &text)
{
    return Qel_logger::logSafe(text, true);
}

utf8 logSafeText(const std::string &text)
{
    return logSafeText(utf8(text));
}

utf8 headerSafeText(const utf8 &text)
{
    utf8 safe(text);
    std::erase_if(safe, [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
    return safe;
}
