#include "admin/crossSite.h"

#include "platform/stringUtil.h"

#include <optional>

namespace crossSite {

namespace {

// Field values go into the log line cut to this many bytes.
constexpr size_t loggedValueBytes = 200;

struct hostAndPort {
    std::string host;   // lower case; an IPv6 address keeps its brackets
    std::string port;   // "" when none is written
};

// host[:port], host being a name, an IPv4 address or a bracketed IPv6 one.
hostAndPort splitAuthority(const std::string &authority)
{
    hostAndPort where;
    const size_t close = authority[0] == '[' ? authority.find(']') : std::string::npos;
    const size_t colon = authority.find(':', close == std::string::npos ? 0 : close);
    where.host = toLower(authority.substr(0, colon));
    if (colon != std::string::npos)
        where.port = authority.substr(colon + 1);
    return where;
}

std::string defaultPort(const std::string &scheme)
{
    if (scheme == "http")
        return "80";
    if (scheme == "https")
        return "443";
    return "";
}

// The host and port an absolute URL names; none for any other text.
std::optional<hostAndPort> ofUrl(const std::string &url)
{
    const size_t slashes = url.find("://");
    if (slashes == std::string::npos || slashes == 0)
        return std::nullopt;
    const std::string scheme = toLower(url.substr(0, slashes));
    std::string authority = url.substr(slashes + 3, url.find_first_of("/?#", slashes + 3) - (slashes + 3));
    const size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    if (authority.empty())
        return std::nullopt;
    hostAndPort where = splitAuthority(authority);
    if (where.port.empty())
        where.port = defaultPort(scheme);
    return where;
}

bool sameHost(const hostAndPort &host, const hostAndPort &url)
{
    if (host.host != url.host)
        return false;
    return host.port.empty() ? url.port == "80" || url.port == "443" : host.port == url.port;
}

// True when value is an absolute URL of another host than the Host field's.
bool namesAnotherHost(const hostAndPort &host, const std::string &value)
{
    const std::optional<hostAndPort> url = ofUrl(value);
    return url && !sameHost(host, *url);
}

std::string mark(const char *name, const std::string &value)
{
    return std::string(name) + ": " + value.substr(0, loggedValueBytes);
}

} // namespace

std::string markOf(const requestFields &fields)
{
    const std::string fetchSite = toLower(trimWhitespace(uniString::toStdString(fields.fetchSite)));
    if (fetchSite == "cross-site")
        return mark("Sec-Fetch-Site", fetchSite);
    const std::string hostField = trimWhitespace(uniString::toStdString(fields.host));
    if (hostField.empty())
        return "";
    const hostAndPort host = splitAuthority(hostField);
    const std::string origin = trimWhitespace(uniString::toStdString(fields.origin));
    if (origin == "null" || namesAnotherHost(host, origin))
        return mark("Origin", origin);
    const std::string referer = trimWhitespace(uniString::toStdString(fields.referer));
    if (namesAnotherHost(host, referer))
        return mark("Referer", referer);
    return "";
}

} // namespace crossSite
