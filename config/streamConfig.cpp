/*
 * Splits a relay URL into server, port and path, and builds the record that holds one stream's
 * settings. The relayUrl constructor runs parseRelayUrl on its own members, and streamConfig
 * passes its URL text on to that constructor, so a URL without "://" throws before a stream record
 * exists.
 */
#include "config/config.h"

#include "platform/stringUtil.h"

using uniString::utf8;

utf8 parseRelayUrl(const utf8 &url, utf8 &server, int &port, utf8 &path)
{
    // Cleared first, so an empty URL, or one that throws, leaves no server, port 0 and no path.
    server.clear();
    port = 0;
    path.clear();
    if (url.empty())
        return url;

    const size_t scheme = url.find(utf8("://"));
    if (scheme == utf8::npos)
        uniString::throwRuntimeError("Parse error in relay url (" + url + ")");

    // The scheme is not checked: relays speak HTTP whatever it says.
    utf8 rest = url.substr(scheme + 3);
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon == utf8::npos || (slash != utf8::npos && slash < colon)) {
        server = rest.substr(0, slash);
        port = 80;
        rest = slash == utf8::npos ? utf8() : utf8(rest.substr(slash));
    } else {
        server = rest.substr(0, colon);
        const utf8 afterColon = rest.substr(colon + 1);
        const size_t pathStart = afterColon.find('/');
        port = toInt(utf8(afterColon.substr(0, pathStart)));
        rest = pathStart == utf8::npos ? utf8() : utf8(afterColon.substr(pathStart));
    }
    path = rest.empty() ? utf8("/") : rest;
    return url;
}

config::relayUrl::relayUrl(const text &url)
{
    m_url = parseRelayUrl(url, m_server, m_port, m_path);
}

config::streamConfig::streamConfig(std::uint32_t id, text authHash, text urlPath, const text &relayUrlText,
                                   std::uint32_t maxUsers, text adminPassword, text password,
                                   text publicServer, bool allowRelay, bool allowPublicRelay)
    : m_id(id), m_authHash(std::move(authHash)), m_urlPath(std::move(urlPath)), m_relayUrl(relayUrlText),
      m_maxUsers(maxUsers), m_adminPassword(std::move(adminPassword)), m_password(std::move(password)),
      m_publicServer(std::move(publicServer)), m_allowRelay(allowRelay), m_allowPublicRelay(allowPublicRelay)
{
}
