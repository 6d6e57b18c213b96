// The XML statistics of the administration: a stream's summary, listeners,
// song history, current metadata, and the stream configurations.
#include "admin/adminPages.h"

#include "config/config.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "platform/escape.h"
#include "platform/stringUtil.h"
#include "platform/xmlNode.h"
#include "protocols/listener/publicPages.h"

#include <ctime>
#include <exception>
#include <memory>
#include <string>

using uniString::utf8;

namespace adminPages {

namespace {

utf8 element(const char *name, const utf8 &value)
{
    return utf8("<") + name + ">" + value + "</" + name + ">";
}

utf8 textElement(const char *name, const utf8 &value)
{
    return element(name, escapeEntities(value));
}

utf8 numberElement(const char *name, long long value)
{
    return element(name, utf8(toString(value)));
}

// "/stream/N/", or the stream's own path with a leading "/".
utf8 streamPathOf(std::uint32_t id, const config::streamConfigMap &streams)
{
    const auto found = streams.find(id);
    if (found != streams.end() && !found->second.m_urlPath.empty()) {
        const utf8 &path = found->second.m_urlPath;
        return path[0] == '/' ? path : "/" + path;
    }
    return "/stream/" + utf8(toString(id)) + "/";
}

utf8 listenerSection(std::uint32_t id, bool ipOnly)
{
    std::vector<stats::clientInfo> clients;
    stats::getClientList(id, clients);
    const time_t now = ::time(nullptr);
    utf8 out = "<LISTENERS>";
    for (const stats::clientInfo &client : clients) {
        out += "<LISTENER>" + textElement("HOSTNAME", client.address);
        if (!ipOnly)
            out += textElement("USERAGENT", client.userAgent)
                   + numberElement("CONNECTTIME", now > client.connectTime ? now - client.connectTime : 0)
                   + textElement("UID", clientIdText(client.uid));
        out += "</LISTENER>";
    }
    return out + "</LISTENERS>";
}

utf8 songHistorySection(std::uint32_t id)
{
    bool connected = false, listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(id, connected, listed, info);
    utf8 out = "<SONGHISTORY>";
    for (const songHistoryEntry &entry : info.songHistory)
        out += "<SONG>" + numberElement("PLAYEDAT", entry.time) + textElement("TITLE", entry.title) + "</SONG>";
    return out + "</SONGHISTORY>";
}

// Deeper elements of a source's document are dropped: no metadata needs
// them, and the copy below recurses once per level.
constexpr int maxMetadataDepth = 16;

// Only names in no namespace: an element with a prefix, or one that
// declares a default namespace (for it and all inside it), could put XHTML,
// and so a script, into the administrator's browser.
bool inNoNamespace(const std::string &name)
{
    return name.find(':') == std::string::npos && name != "xmlns";
}

bool keptElement(const xmlNode &node)
{
    return inNoNamespace(node.name()) && node.findAttribute("xmlns") == node.attributes().end();
}

// The element again, as data: its attributes and text escaped, its children
// copied the same way, everything outside the rule left out.
utf8 dataOnly(const xmlNode &node, int depth)
{
    utf8 out = "<" + utf8(node.name());
    for (const auto &[name, value] : node.attributes())
        if (inNoNamespace(name))
            out += " " + utf8(name) + "=\"" + escapeEntities(utf8(value)) + "\"";
    out += ">" + escapeEntities(node.utf8Text());
    if (depth < maxMetadataDepth)
        for (const auto &child : node.children())
            if (keptElement(*child))
                out += dataOnly(*child, depth + 1);
    return out + "</" + utf8(node.name()) + ">";
}

utf8 songMetadataSection(std::uint32_t id)
{
    utf8 inside;
    streamData *stream = streamData::isSourceConnected(id) ? streamData::getStream(id) : nullptr;
    if (stream) {
        const streamData::bytes metadata = stream->getMetadata3902(streamData::liveEdge);
        streamData::releaseStream(stream);
        if (!metadata.empty())
            inside = metadataAsData(utf8(metadata.data(), metadata.size()));
    }
    return "<SONGMETADATA>" + inside + "</SONGMETADATA>";
}

unsigned listenerLimitOf(std::uint32_t streamMaximum)
{
    const unsigned server = g_config.maxUser();
    return streamMaximum != 0 && streamMaximum < server ? streamMaximum : server;
}

utf8 configSection(bool withAuthHashes)
{
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    utf8 out = "<STREAMCONFIGS>" + numberElement("REQUIRECONFIGS", g_config.requireStreamConfigs() ? 1 : 0)
               + numberElement("SERVERMAXLISTENERS", g_config.maxUser())
               + numberElement("TOTALCONFIGS", static_cast<long long>(streams.size()));
    for (const auto &[id, stream] : streams)
        out += "<STREAMCONFIG id=\"" + utf8(toString(id)) + "\">"
               // An authhash is the station's key at the directory: only the
               // server's administrator sees them.
               + textElement("STREAMAUTHHASH", withAuthHashes ? stream.m_authHash : utf8())
               + textElement("STREAMPATH", streamPathOf(id, streams))
               + textElement("STREAMRELAYURL", stream.m_relayUrl.url())
               + numberElement("STREAMMAXLISTENERS", listenerLimitOf(stream.m_maxUsers))
               + textElement("STREAMPUBLIC", stream.m_publicServer)
               + numberElement("STREAMALLOWRELAY", stream.m_allowRelay ? 1 : 0)
               + numberElement("STREAMPUBLICRELAY", stream.m_allowPublicRelay ? 1 : 0) + "</STREAMCONFIG>";
    return out + "</STREAMCONFIGS>";
}

utf8 sections(std::uint32_t id, int page, bool ipOnly, bool withAuthHashes)
{
    const auto summary = [id] {
        return publicPages::statsElements(static_cast<int>(id), streamPathOf(id, g_config.getStreamConfigs()));
    };
    switch (page) {
    case 1: return summary();
    case 3: return listenerSection(id, ipOnly);
    case 4: return songHistorySection(id);
    case 5: return songMetadataSection(id);
    case 6: return configSection(withAuthHashes);
    default: return summary() + listenerSection(id, ipOnly) + songHistorySection(id);
    }
}

} // namespace

utf8 metadataAsData(const utf8 &document)
{
    const utf8 open("<metadata>"), close("</metadata>");
    const size_t start = document.find(open);
    const size_t end = document.rfind(close);
    if (start == utf8::npos || end == utf8::npos || end < start + open.size())
        return utf8();
    const utf8 inside = trimWhitespace(utf8(document.substr(start + open.size(), end - start - open.size())));
    std::unique_ptr<xmlNode> tree;
    try {
        tree = xmlNode::parse("<m>" + inside + "</m>");
    } catch (const std::exception &) {
        return escapeEntities(inside);
    }
    utf8 out = escapeEntities(tree->utf8Text());
    for (const auto &child : tree->children())
        if (keptElement(*child))
            out += dataOnly(*child, 1);
    return out;
}

utf8 statisticsXml(std::uint32_t streamId, int page, int ipOnly, bool withAuthHashes)
{
    if (page == 2)
        return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n";
    if (page < 0 || page > 6)
        page = 0;
    const utf8 body = utf8("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><TARNWELLSERVER>")
                      + sections(streamId, page, ipOnly != 0, withAuthHashes) + "</TARNWELLSERVER>";
    // The documents carry what sources and listeners sent: a browser may
    // show them, never run or reinterpret anything in them.
    return "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nX-Content-Type-Options:nosniff\r\n"
           "Content-Security-Policy:default-src 'none'; style-src 'unsafe-inline'; img-src data:\r\nContent-Length:"
           + utf8(toString(body.size())) + "\r\n\r\n" + body;
}

} // namespace adminPages
