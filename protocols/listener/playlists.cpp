#include "protocols/listener/playlists.h"

#include "core/globals.h"
#include "core/streamData.h"
#include "platform/stringUtil.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstdint>

using uniString::utf8;

namespace {

bool isLocalAddress(const utf8 &host)
{
    return host == "0.0.0.0" || host == "127.0.0.1" || host == "127.0.1.1";
}

struct streamFacts {
    utf8 name;
    utf8 contentType;
};

streamFacts factsOf(int streamId)
{
    streamFacts facts;
    if (streamId <= 0)
        return facts;
    const auto id = static_cast<std::uint32_t>(streamId);
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(id, sourceConnected, listed, info);
    facts.name = info.streamName;
    facts.contentType = streamData::getStreamContentType(id);
    return facts;
}

// "http://host:port/path". The host may come from the request, so it loses
// any CR, LF or NUL that could start a line of its own in the playlist.
utf8 listenUrl(const utf8 &streamPath, const utf8 &hostHeader)
{
    return utf8("http://") + headerSafeText(playlists::playlistHost(g_publicHost, hostHeader)) + ":"
           + toString(g_portBase) + streamPath;
}

// A playlist answer: players pick their playlist parser by the type, and
// the length lets them know the whole list has come.
utf8 playlistResponse(const char *contentType, const utf8 &body)
{
    return utf8("HTTP/1.1 200 OK\r\nContent-Type:") + contentType + "\r\nConnection:close\r\nContent-Length:" +
           toString(body.size()) + "\r\n\r\n" + body;
}

} // namespace

namespace playlists {

utf8 playlistHost(const utf8 &publicHost, const utf8 &hostHeader)
{
    return isLocalAddress(publicHost) && !hostHeader.empty() ? hostHeader : publicHost;
}

utf8 plsResponse(int streamId, const utf8 &streamPath, const utf8 &hostHeader)
{
    const streamFacts facts = factsOf(streamId);
    const utf8 ending = facts.contentType == "video/vkf"
                            ? utf8(";stream.vkf\n")
                            : utf8("\nTitle1=") + facts.name + "\nLength1=-1\nVersion=2\n";
    return playlistResponse("audio/x-scpls", utf8("[playlist]\nNumberOfEntries=1\nFile1=") +
                                                 listenUrl(streamPath, hostHeader) + ending);
}

utf8 m3uResponse(int streamId, const utf8 &streamPath, const utf8 &hostHeader)
{
    const streamFacts facts = factsOf(streamId);
    return playlistResponse("audio/x-mpegurl", utf8("#EXTM3U\n#EXTINF:-1,") + facts.name + "\n" +
                                                   listenUrl(streamPath, hostHeader) + "\n");
}

} // namespace playlists
