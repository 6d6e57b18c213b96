#include "metadata/metadata.h"

#include "metadata/filenameMetadata.h"
#include "metadata/frameIdentifiers.h"
#include "platform/escape.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"
#include "platform/xmlNode.h"
#include "protocols/listener/icyMetadataBlock.h"

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

// The layout of every document written here (indents, where lines break, the
// odd fallback line without a line end) is what peers and listeners receive
// and must not change.

namespace metadata {

namespace {

const char *const declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const char *const metadataOpen = "<metadata>";
const char *const metadataClose = "</metadata>";
const char *const indent1 = "\t";
const char *const indent2 = "\t\t";

const uniString::utf8 &eol()
{
    static const uniString::utf8 text(uniString::endOfLine());
    return text;
}

uniString::utf8 line(const char *text) { return text + eol(); }

using xmlTree = std::unique_ptr<xmlNode>;

xmlTree parseDocument(const uniString::utf8 &xml) { return xmlNode::parse(xml); }

// Documents come from sources and upstreams and may hold texts of any
// length; what becomes a title, a name or a line of a page is cut to what one
// ICY metadata block carries, the bound an ICY upstream's titles have anyway.
uniString::utf8 capped(const uniString::utf8 &text) { return fitIcyMetadataText(text); }

uniString::utf8 field(const xmlTree &root, const char *path)
{
    return capped(xmlTextAtPath(root.get(), path, uniString::utf8()));
}

// "<tag>" + escaped value + "</tag>"
uniString::utf8 element(const uniString::utf8 &tag, const uniString::utf8 &value)
{
    return "<" + tag + ">" + uniString::xmlEscape(value) + "</" + tag + ">";
}

// One element on a line of its own with the two-tab indent, or nothing for an
// empty value.
void appendFieldLine(uniString::utf8 &out, const uniString::utf8 &tag, const uniString::utf8 &value)
{
    if (!value.empty())
        out += indent2 + element(tag, value) + eol();
}

// The non-empty parts, in order, with " - " only between two of them.
uniString::utf8 joinParts(std::initializer_list<uniString::utf8> parts)
{
    uniString::utf8 result;
    for (const auto &part : parts) {
        if (part.empty())
            continue;
        if (!result.empty())
            result += " - ";
        result += part;
    }
    return result;
}

uniString::utf8 streamTitle(const uniString::utf8 &text) { return "StreamTitle='" + text + "';"; }

// What is left of a name the pattern could not take apart: the base name
// without its extension. The extension is cut first, so "old.dir/song"
// gives "old".
uniString::utf8 fallbackTitle(const uniString::utf8 &name)
{
    return afterLast(afterLast(afterLast(stripExtension(name), '/'), '\\'), ':');
}

// The tokens the pattern finds in the name; throws what the parser throws.
// An empty name (an upstream's StreamTitle='';) is no title rather than a
// name the pattern failed on: no token, and nothing to log.
filenameMetadata::tokenMap_t tokensOf(const uniString::utf8 &name, const uniString::utf8 &pattern)
{
    if (name.empty())
        return {};
    filenameMetadata parser;
    parser.setPattern(pattern);
    parser.parse(name);
    return parser.getTokens();
}

void logConversionFailure(const std::exception &failure)
{
    Qel_logger::postError(uniString::utf8("Failure converting filename to metadata ") + failure.what());
}

} // namespace

uniString::utf8 metadata3901To3902(const uniString::utf8 &xml)
{
    const xmlTree root = parseDocument(xml);
    uniString::utf8 out = line(declaration) + line(metadataOpen);
    appendFieldLine(out, TALB(), field(root, "/metadata/song/album"));
    appendFieldLine(out, TPE1(), field(root, "/metadata/song/artist"));
    appendFieldLine(out, TIT2(), field(root, "/metadata/song/name"));
    return out + line(metadataClose);
}

uniString::utf8 metadata3902To3901(const uniString::utf8 &xml)
{
    const xmlTree root = parseDocument(xml);
    uniString::utf8 out = line(declaration) + line(metadataOpen) + line("<song>");
    appendFieldLine(out, "album", field(root, "/metadata/TALB"));
    appendFieldLine(out, "artist", field(root, "/metadata/TPE1"));
    appendFieldLine(out, "name", field(root, "/metadata/TIT2"));
    return out + line("</song>") + line(metadataClose);
}

uniString::utf8 metadata3901ToStreamTitle(const uniString::utf8 &xml)
{
    const xmlTree root = parseDocument(xml);
    return streamTitle(capped(joinParts({field(root, "/metadata/song/artist"), field(root, "/metadata/song/album"),
                                         field(root, "/metadata/song/name")})));
}

uniString::utf8 metadata3902ToStreamTitle(const uniString::utf8 &xml)
{
    return streamTitle(metadata3902ToSongTitle(xml));
}

uniString::utf8 metadata3902ToSongTitle(const uniString::utf8 &xml)
{
    const xmlTree root = parseDocument(xml);
    return capped(joinParts({field(root, "/metadata/TPE1"), field(root, "/metadata/TIT2")}));
}

uniString::utf8 metadata3902Encoder(const uniString::utf8 &xml)
{
    return field(parseDocument(xml), "/metadata/TENC");
}

uniString::utf8 metadata3902Soon(const uniString::utf8 &xml)
{
    return field(parseDocument(xml), "/metadata/extension/soon");
}

std::vector<uniString::utf8> metadata3902NextTitles(const uniString::utf8 &xml)
{
    const xmlTree root = parseDocument(xml);
    std::vector<uniString::utf8> titles;
    for (const xmlNode *title : xmlNode::findChildren(root.get(), "/metadata/extension/title"))
        if (toInt(uniString::utf8(title->attributeOrDefault("seq", ""))) > 1)
            titles.push_back(capped(title->utf8Text()));
    return titles;
}

uniString::utf8 metadata3901FromFilename(const uniString::utf8 &name, const uniString::utf8 &pattern)
{
    static const std::pair<const uniString::utf8 &, const char *> fields[] = {
        {TIT2(), "name"}, {TPE1(), "artist"}, {TALB(), "album"}, {TCON(), "genre"}, {TYER(), "year"}};

    uniString::utf8 out = line(metadataOpen) + indent1 + line("<length>0</length>") + indent1 + line("<song>");
    try {
        const auto tokens = tokensOf(name, pattern);
        for (const auto &[token, tag] : fields)
            appendFieldLine(out, tag, mapGetString(tokens, token, uniString::utf8()));
    } catch (const std::exception &failure) {
        logConversionFailure(failure);
        // No line end: the closing song tag follows on the same line.
        out += element("name", fallbackTitle(name));
    }
    return out + indent1 + line("</song>") + line(metadataClose);
}

uniString::utf8 metadata3902FromFilename(const uniString::utf8 &name, const uniString::utf8 &pattern)
{
    uniString::utf8 out = line(declaration) + line(metadataOpen);
    try {
        for (const auto &[id, text] : tokensOf(name, pattern))
            out += element(id, text) + eol();
    } catch (const std::exception &failure) {
        logConversionFailure(failure);
        out += element(TIT2(), fallbackTitle(name)) + eol();
    }
    return out + line(metadataClose);
}

} // namespace metadata
