/*
 * Works out which stream a request names, by path first and by sid second, and asks the ban and
 * reserved lists about an address, both server-wide and for that stream.
 */
#include "protocols/listener/listenerAccess.h"

#include "core/banList.h"
#include "core/ripList.h"
#include "platform/stringUtil.h"
#include "protocols/listener/protocol_tarnwell1Client.h"

using uniString::utf8;

namespace listenerAccess {

namespace {

constexpr char streamUrlPrefix[] = "/stream/";

} // namespace

std::uint32_t streamOfPath(const utf8 &url, const config::streamConfigMap &streams)
{
    // Configured paths are tried in the map's order and win over a number after "/stream/".
    for (const auto &[id, stream] : streams)
        if (protocol_tarnwell1Client::pathSelects(stream.m_urlPath, url))
            return id;
    const size_t at = url.find(utf8(streamUrlPrefix));
    if (at == utf8::npos)
        return 0;
    // sizeof counts the closing zero, hence the - 1: "/stream/12" is read from offset 8, giving
    // 12. Zero or a negative number names no stream.
    const int id = toInt(utf8(url.substr(at + sizeof(streamUrlPrefix) - 1)));
    return id > 0 ? static_cast<std::uint32_t>(id) : 0;
}

std::uint32_t namedStream(const httpRequestInfo &request, const config::streamConfigMap &streams)
{
    const std::uint32_t byPath = streamOfPath(request.url, streams);
    if (byPath != 0)
        return byPath;
    const int sid = mapGetInt(request.queryParams, utf8("sid"), 0);
    return sid > 0 ? static_cast<std::uint32_t>(sid) : 0;
}

bool isBanned(const utf8 &address, std::uint32_t stream)
{
    // Stream 0 stands for the server-wide list, already asked by the first call.
    return g_banList.isBanned(address, 0) || (stream != 0 && g_banList.isBanned(address, stream));
}

bool isReserved(const utf8 &address, std::uint32_t stream)
{
    return g_ripList.isReserved(address, 0) || (stream != 0 && g_ripList.isReserved(address, stream));
}

} // namespace listenerAccess
