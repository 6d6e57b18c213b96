/*
 * Builds the add, update and remove command documents as strings. Each one starts with the shared
 * head, appends its elements in a fixed order and ends with the shared tail, which closes what the
 * head opened. Plain text goes through textElement for escaping, while numbers go straight to
 * element. Station metadata is itself markup, so it is parsed and rewritten instead.
 */
#include "yp/yp2Documents.h"

#include "platform/escape.h"
#include "platform/stringUtil.h"
#include "platform/xmlNode.h"

#include <stdexcept>

namespace yp2Documents {

namespace {

std::string escaped(const utf8 &text)
{
    return uniString::toStdString(uniString::xmlEscape(text));
}

std::string element(const std::string &name, const std::string &value)
{
    // The value is inserted as it stands, so text must come through textElement.
    return "<" + name + ">" + value + "</" + name + ">\n";
}

std::string textElement(const std::string &name, const utf8 &value)
{
    return element(name, escaped(value));
}

std::string head(const std::string &op)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"" + op + "\" seq=\"1\">\n";
}

const std::string tail = "</cmd>\n</yp>";

utf8 sourceText(const utf8 &source)
{
    return source.empty() ? utf8("Legacy / Unknown") : source;
}

// Rounded to the nearest kbit/s.
long long kilobits(int bitsPerSecond)
{
    // Widened before adding 500, so a bitrate near the int limit cannot overflow. 127499 gives 127
    // and 127500 gives 128.
    return (static_cast<long long>(bitsPerSecond) + 500) / 1000;
}

// The fragment comes from a source's metadata and may nest as deep as its
// size allows, far past what a thread's stack can recurse into; real ones
// are two or three levels deep. Deeper elements are left out.
constexpr int maxFragmentDepth = 16;

void writeNode(const xmlNode &node, std::string &out, int depth)
{
    out += "<" + node.name();
    for (const auto &[name, value] : node.attributes())
        out += " " + name + "=\"" + escaped(utf8(value)) + "\"";
    // An element's text goes out ahead of its children, so its position between them is not kept.
    out += ">" + escaped(node.utf8Text());
    // Top-level elements start at depth 1. One at depth 16 still gets its attributes, text and
    // closing tag, but its children are dropped, so the output stays balanced.
    if (depth < maxFragmentDepth)
        for (const auto &child : node.children())
            writeNode(*child, out, depth + 1);
    out += "</" + node.name() + ">";
}

} // namespace

std::string add(const addValues &v)
{
    const urlComponents &url = v.listenUrl;
    // With no path set, sid 0 counts as 1 and gives "/stream/1/".
    const utf8 path = url.m_path.empty() ? utf8("/stream/" + toString(v.sid == 0 ? 1u : v.sid) + "/") : url.m_path;
    std::string doc = head("add");
    doc += "<url>\n";
    doc += textElement("protocol", utf8(url.m_scheme.empty() ? std::string("http") : url.m_scheme));
    doc += textElement("port", utf8(url.m_authority.m_port));
    doc += textElement("path", path);
    doc += "</url>\n";
    doc += element("bitrate", toString(kilobits(v.bitrate)));
    doc += textElement("mimetype", v.contentType);
    doc += element("maxclients", toString(v.maxListeners));
    doc += textElement("authhash", v.authHash);
    doc += textElement("source", sourceText(v.source));
    if (!v.relayUrl.empty())
        doc += textElement("relayurl", v.relayUrl);
    return doc + tail;
}

std::string update(const updateValues &v)
{
    std::string doc = head("update");
    doc += textElement("id", v.serverId);
    doc += textElement("authhash", v.authHash);
    doc += textElement("source", sourceText(v.source));
    doc += "<stats>\n";
    doc += element("listeners", toString(v.listeners));
    doc += element("avglistentime", toString(v.averageListenTime));
    // Element and field names differ here: newsessions carries longSessions, and connects carries
    // newSessions.
    doc += element("newsessions", toString(v.longSessions));
    doc += element("connects", toString(v.newSessions));
    doc += "</stats>\n";
    // Inserted without escaping because metadataFragment has already escaped its content. An empty
    // result leaves an empty metadata element.
    doc += "<metadata>\n" + metadataFragment(v.metadata) + "</metadata>\n";
    return doc + tail;
}

std::string remove(const utf8 &serverId, const utf8 &authHash)
{
    return head("remove") + textElement("id", serverId) + textElement("authhash", authHash) + tail;
}

std::string metadataFragment(const utf8 &metadata)
{
    if (trimWhitespace(metadata).empty())
        return std::string();
    // The wrapper supplies the single root XML requires, so bare text or several sibling elements
    // can parse.
    std::unique_ptr<xmlNode> root;
    try {
        // Inside an element a fragment can declare nothing (no DTD, no entities).
        root = xmlNode::parse("<fragment>" + uniString::toStdString(metadata) + "</fragment>");
    } catch (const std::exception &) {
        return std::string();
    }
    // Only the wrapper's content is written, never its own tags.
    std::string out = escaped(root->utf8Text());
    for (const auto &child : root->children())
        writeNode(*child, out, 1);
    return out;
}

} // namespace yp2Documents
