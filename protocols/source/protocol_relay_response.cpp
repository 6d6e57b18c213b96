/*
 * Builds the head of an upstream's answer line by line and then sorts it into a verdict. takeLine
 * uses the line count to tell the status line from the headers, judge works from the stored status
 * line, and the redirect helpers turn a location into the next URL.
 */
#include "protocols/source/protocol_relay_response.h"

#include "core/streamData.h"
#include "protocols/listener/httpRequestInfo.h"

#include <stdexcept>

using uniString::utf8;

void relayResponse::clear()
{
    m_statusLine.clear();
    m_lastLine.clear();
    m_headers.clear();
    m_lines = 0;
}

relayResponse::status relayResponse::takeLine(const utf8 &received, unsigned maxHeaderLines)
{
    // The status line is not charged to the limit. With a limit of 2, a status line and two
    // headers pass, and the next line gives tooManyLines even when blank.
    const unsigned headerLines = m_lines > 0 ? m_lines - 1 : 0;
    if (headerLines >= maxHeaderLines)
        return status::tooManyLines;
    // What the upstream sends lands in log lines and, through the store, in
    // response headers: no control byte survives.
    m_lastLine = streamData::withoutControlBytes(trimWhitespace(received));
    if (m_lastLine.empty())
        return status::complete;
    if (m_lines++ == 0) {
        m_statusLine = m_lastLine;
        return status::more;
    }
    const size_t colon = m_lastLine.find(':');
    const utf8 name = colon == utf8::npos ? utf8() : trimWhitespace(utf8(m_lastLine.substr(0, colon)));
    if (name.empty())
        return status::badHeader;
    // Lower-case keys make lookups independent of the sender's spelling; a repeated name keeps its
    // last value.
    m_headers[toLower(name)] = trimWhitespace(utf8(m_lastLine.substr(colon + 1)));
    return status::more;
}

relayResponse::verdict relayResponse::judge() const
{
    if (m_statusLine.empty())
        return verdict::empty;
    int code = 0;
    if (!statusCode(m_statusLine, code))
        return verdict::malformed;
    if (code == 200)
        return verdict::handOver;
    if (code >= 300 && code <= 399)
        return verdict::redirect;
    return code < 400 ? verdict::unsupported : verdict::refused;
}

utf8 relayResponse::location() const
{
    return mapGetString(m_headers, utf8("location"), utf8());
}

bool relayResponse::statusCode(const utf8 &statusLine, int &code)
{
    const size_t firstBlank = statusLine.find(' ');
    if (firstBlank == utf8::npos)
        return false;
    const utf8 rest = trimWhitespace(utf8(statusLine.substr(firstBlank + 1)));
    const size_t secondBlank = rest.find(' ');
    if (secondBlank == utf8::npos)
        return false;
    // "HTTP/1.0 200 OK" leaves "200 OK" and gives 200; "HTTP/1.0 200" has no second blank and is
    // refused above.
    code = toInt(utf8(rest.substr(0, secondBlank)));
    return true;
}

config::relayUrl relayResponse::redirectTarget(const utf8 &location)
{
    config::relayUrl target(location);
    // A search limited to position 0 is a prefix test, here regardless of case.
    if (toLower(location).rfind(utf8("http://"), 0) != 0)
        throw std::runtime_error(" Redirect to an address that is not http:// [" + toStdString(logSafeText(location)) +
                                 "]");
    return target;
}
