/*
 * Builds a tree of nodes from XML text with expat, and lets callers change, search and print it.
 * During a parse, a parseState hangs on the parser as user data: the start handler moves its
 * current pointer down, the end handler moves it up, and root owns what has been built. Each
 * handler body runs inside guardedHandler, so an exception surfaces only after XML_Parse has
 * returned. Parents own their children and children point back through m_parent, which insertChild
 * and removeChild must keep in step. Path searches choose their start in startOfPath and then
 * follow the pieces in walkPieces.
 */
#include "platform/xmlNode.h"

#include "platform/stringUtil.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>

#include <expat.h>

namespace {

// The root is simply the node without a parent, so in a subtree taken out with removeChild it is
// the top of that subtree. The node must not be null.
const xmlNode *topmostAncestor(const xmlNode *node) noexcept
{
    while (node->parent())
        node = node->parent();
    return node;
}

// Looks at direct children only, and the first match wins. A path step therefore can't reach a
// later sibling of the same name.
const xmlNode *firstChildNamed(const xmlNode *node, const std::string &name) noexcept
{
    for (const auto &child : node->children())
        if (child->name() == name)
            return child.get();
    return nullptr;
}

// Where a walk begins: the node itself, or for a leading "/" the root, whose
// name then has to be the first piece (which is consumed). Null when the root
// name differs.
const xmlNode *startOfPath(const xmlNode *node, const std::string &path,
                           std::vector<std::string> &pieces)
{
    pieces = splitAt(path, '/');
    if (path.front() != '/')
        return node;
    node = topmostAncestor(node);
    // With no piece there is no name to check, and the root itself is the start.
    if (pieces.empty())
        return node;
    if (pieces.front() != node->name())
        return nullptr;
    pieces.erase(pieces.begin());
    return node;
}

// From a node below root "cfg", "../y" climbs to "cfg" and takes its first child "y". One ".." too
// many, or a name that isn't there, makes node null and ends the loop.
const xmlNode *walkPieces(const xmlNode *node, const std::vector<std::string> &pieces,
                          size_t count)
{
    for (size_t i = 0; i < count && node; ++i) {
        const std::string piece = trimWhitespace(pieces[i]);
        if (piece.empty() || piece == ".")
            continue;
        node = piece == ".." ? node->parent() : firstChildNamed(node, piece);
    }
    return node;
}

// expat is C: nothing may unwind through it. A handler that fails stops the
// parser and leaves its exception here for parse() to rethrow.
struct parseState {
    // Owns the tree while it grows, so a failed parse frees the part already built.
    std::unique_ptr<xmlNode> root;
    // The innermost open element. It stays on the root after the root's end tag, which has no
    // parent to return to.
    xmlNode *current = nullptr;
    std::exception_ptr failure;
};

template <typename Body>
void guardedHandler(void *parserArg, Body &&body) noexcept
{
    // The argument is the parser itself because parse() calls XML_UseParserAsHandlerArg; without
    // that call this cast would be wrong.
    auto parser = static_cast<XML_Parser>(parserArg);
    auto *state = static_cast<parseState *>(XML_GetUserData(parser));
    // expat may still call some handlers after a stop. They must neither touch the tree nor
    // replace the first exception.
    if (state->failure)
        return;
    try {
        body(*state, parser);
    } catch (...) {
        state->failure = std::current_exception();
        // XML_FALSE makes the stop final, so XML_Parse returns an error instead of a suspended
        // state.
        XML_StopParser(parser, XML_FALSE);
    }
}

void onStartElement(void *parserArg, const XML_Char *name, const XML_Char **attributes)
{
    guardedHandler(parserArg, [&](parseState &state, XML_Parser parser) {
        auto node = std::make_unique<xmlNode>(name);
        // The unique_ptr is moved away below, but the attributes still have to be added to the
        // node.
        xmlNode *added = node.get();
        if (state.current) {
            // Inherited before the node's own attributes are read, so its xml:space overrides the
            // parent's. A value other than "preserve" switches preserving off again.
            added->setPreserveText(state.current->preserveText());
            state.current->addChild(std::move(node));
        } else {
            state.root = std::move(node);
        }
        // Only what the document itself says; defaults from a DTD are ignored.
        const int specified = XML_GetSpecifiedAttributeCount(parser);
        // The count covers names and values alike: two attributes give 4, and i takes 0 and 2.
        // expat puts the specified ones before the defaulted ones.
        for (int i = 0; i + 1 < specified; i += 2) {
            added->addAttribute(attributes[i], attributes[i + 1]);
            if (std::strcmp(attributes[i], "xml:space") == 0)
                added->setPreserveText(std::strcmp(attributes[i + 1], "preserve") == 0);
        }
        state.current = added;
    });
}

void onEndElement(void *parserArg, const XML_Char *)
{
    guardedHandler(parserArg, [](parseState &state, XML_Parser) {
        xmlNode *node = state.current;
        if (!node)
            return;
        // Trimming waits for the end tag because expat may deliver one text in several calls.
        // Trimming "a " and "b" separately would give "ab" instead of "a b".
        if (!node->preserveText())
            node->setText(trimWhitespace(node->text()));
        if (node->parent())
            state.current = node->parent();
    });
}

void onCharacterData(void *parserArg, const XML_Char *data, int length)
{
    guardedHandler(parserArg, [&](parseState &state, XML_Parser) {
        // Text on both sides of a child is joined: "<a>x<b/>y</a>" leaves "xy" in a.
        if (state.current && length > 0)
            state.current->appendText(data, static_cast<size_t>(length));
    });
}

void onStartCdata(void *parserArg)
{
    guardedHandler(parserArg, [](parseState &state, XML_Parser) {
        // The flag covers the element's whole text, including what stands outside the section, and
        // child elements opened later inherit it.
        if (state.current)
            state.current->setPreserveText(true);
    });
}

// Entities a document declares for itself let a few bytes stand for
// megabytes of text (nested references multiply), well below the ratio at
// which expat's own amplification limit steps in. Every document here comes
// from a peer and none needs them: a declaration, of any kind, ends the parse.
void onEntityDeclaration(void *parserArg, const XML_Char *, int, const XML_Char *, int, const XML_Char *,
                         const XML_Char *, const XML_Char *, const XML_Char *)
{
    guardedHandler(parserArg, [](parseState &, XML_Parser parser) {
        // guardedHandler catches this and parse() rethrows it, so the caller gets this message
        // rather than expat's text for an aborted parse.
        throw std::runtime_error("XML parser error: entity declarations are refused at line " +
                                 std::to_string(XML_GetCurrentLineNumber(parser)));
    });
}

struct parserDeleter {
    void operator()(XML_ParserStruct *parser) const noexcept { XML_ParserFree(parser); }
};

// Text comes before the children whatever their order in the source. A node a with text "x" and a
// child b with text "y" prints as a line "<a>x", an indented line "<b>y</b>" and a line "</a>".
void printNode(std::ostream &stream, const xmlNode &node, size_t depth)
{
    const std::string indent(depth, '\t');
    stream << '\n' << indent << '<' << node.name();
    for (const auto &attribute : node.attributes())
        stream << ' ' << attribute.first << "=\"" << attribute.second << '"';
    stream << '>' << node.text();
    for (const auto &child : node.children())
        printNode(stream, *child, depth + 1);
    if (!node.children().empty())
        stream << '\n' << indent;
    stream << "</" << node.name() << '>';
}

} // namespace

xmlNode::xmlNode(const std::string &name, const std::string &text) : m_name(name), m_text(text) {}

xmlNode::~xmlNode()
{
    // Documents come from the network and may nest very deeply; tearing the
    // subtree down with a work list keeps the stack flat.
    childList_t pending = std::move(m_children);
    // The list is consumed from its end, so reversing it makes the first child go first.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
        std::unique_ptr<xmlNode> node = std::move(pending.back());
        pending.pop_back();
        std::move(node->m_children.rbegin(), node->m_children.rend(), std::back_inserter(pending));
        // The moves leave null pointers behind. Without clearing them, the destructor of node,
        // which runs at the end of this round, would take them for children and dereference them.
        node->m_children.clear();
    }
}

void xmlNode::addAttribute(const std::string &name, const std::string &value)
{
    m_attributes.emplace_back(name, value);
}

void xmlNode::addChild(std::unique_ptr<xmlNode> node)
{
    insertChild(m_children.size(), std::move(node));
}

// Takes ownership and accepts a position equal to the number of children, which appends. The node
// must not be null, since its parent link is written before it is stored.
void xmlNode::insertChild(size_t position, std::unique_ptr<xmlNode> node)
{
    if (position > m_children.size())
        throw std::out_of_range("xmlNode::insertChild position out of range");
    node->m_parent = this;
    m_children.insert(m_children.begin() + static_cast<std::ptrdiff_t>(position), std::move(node));
}

std::unique_ptr<xmlNode> xmlNode::removeChild(size_t position)
{
    if (position >= m_children.size())
        throw std::out_of_range("xmlNode::removeChild position out of range");
    const auto where = m_children.begin() + static_cast<std::ptrdiff_t>(position);
    // Moved out first, because erase destroys whatever the slot still holds.
    std::unique_ptr<xmlNode> node = std::move(*where);
    m_children.erase(where);
    // Otherwise ".." and "/" paths from the detached node would still climb into the old tree,
    // even after that tree is gone.
    node->m_parent = nullptr;
    return node;
}

void xmlNode::eraseChild(size_t position)
{
    // The returned owner is dropped at once, which destroys the whole subtree.
    removeChild(position);
}

// Compares addresses among the direct children only. On success the node is destroyed, so the
// caller's pointer must not be used again.
bool xmlNode::deleteChild(const xmlNode *node)
{
    const auto where = std::find_if(m_children.begin(), m_children.end(),
                                    [node](const auto &child) { return child.get() == node; });
    if (where == m_children.end())
        return false;
    m_children.erase(where);
    return true;
}

std::unique_ptr<xmlNode> xmlNode::parse(const char *buffer, size_t length)
{
    std::unique_ptr<XML_ParserStruct, parserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser)
        throw std::bad_alloc();
    parseState state;
    // No external entity handler is ever set, and parameter entities are
    // never parsed, so expat loads nothing from outside the buffer.
    XML_UseParserAsHandlerArg(parser.get());
    XML_SetElementHandler(parser.get(), onStartElement, onEndElement);
    XML_SetCharacterDataHandler(parser.get(), onCharacterData);
    XML_SetStartCdataSectionHandler(parser.get(), onStartCdata);
    XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetUserData(parser.get(), &state);

    // XML_Parse takes an int length; a larger document goes in several calls.
    const char *next = buffer ? buffer : "";
    // A null buffer counts as an empty document, whatever length says.
    size_t left = buffer ? length : 0;
    XML_Status status;
    // Runs at least once, so an empty document also gets its final call and expat reports the
    // missing root element.
    do {
        const size_t chunk = std::min<size_t>(left, INT_MAX);
        left -= chunk;
        // left is already reduced, so the last chunk is marked final: INT_MAX + 10 bytes go as
        // INT_MAX, not final, and then 10, final.
        status = XML_Parse(parser.get(), next, static_cast<int>(chunk), left == 0);
        next += chunk;
    } while (status == XML_STATUS_OK && left > 0);

    // Must come before the status check: a failed handler also makes the status an error, and its
    // own exception says more.
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (status != XML_STATUS_OK || !state.root)
        throw std::runtime_error(std::string("XML parser error: ") +
                                 XML_ErrorString(XML_GetErrorCode(parser.get())) + " at line " +
                                 std::to_string(XML_GetCurrentLineNumber(parser.get())));
    // root is a member of state and not a local variable, so it would not be moved implicitly.
    return std::move(state.root);
}

std::unique_ptr<xmlNode> xmlNode::parse(const std::string &document)
{
    return parse(document.data(), document.size());
}

std::unique_ptr<xmlNode> xmlNode::parse(const uniString::utf8 &document)
{
    return parse(document.charData(), document.size());
}

// The result still belongs to the tree and lives no longer than it does. An empty path finds
// nothing, while "." finds the node itself.
xmlNode *xmlNode::findChild(const xmlNode *node, const std::string &path)
{
    if (!node || path.empty())
        return nullptr;
    std::vector<std::string> pieces;
    node = startOfPath(node, path, pieces);
    if (!node)
        return nullptr;
    // The tree hands out non-const nodes to whoever holds it.
    return const_cast<xmlNode *>(walkPieces(node, pieces, pieces.size()));
}

xmlNode::nodeList_t xmlNode::findChildren(const xmlNode *node, const std::string &path)
{
    nodeList_t found;
    if (!node || path.empty())
        return found;
    std::vector<std::string> pieces;
    node = startOfPath(node, path, pieces);
    // A path naming just the root, such as "/cfg", has no piece left after startOfPath: findChild
    // returns the root for it, this function an empty list.
    if (!node || pieces.empty())
        return found;
    // Only the pieces before the last are walked. The last is compared with the child names as it
    // stands, so "." or ".." has no special meaning there.
    const std::string &wanted = pieces.back();
    node = walkPieces(node, pieces, pieces.size() - 1);
    if (!node)
        return found;
    for (const auto &child : node->m_children)
        if (child->m_name == wanted)
            found.push_back(child.get());
    return found;
}

// With duplicate names, which addAttribute accepts, the first one added is found.
xmlNode::attributeList_t::const_iterator xmlNode::findAttribute(const std::string &name) const
{
    return std::find_if(m_attributes.begin(), m_attributes.end(),
                        [&name](const attribute_t &attribute) { return attribute.first == name; });
}

std::string xmlNode::attributeOrDefault(const std::string &name,
                                        const std::string &defaultValue) const
{
    const auto where = findAttribute(name);
    return where == m_attributes.end() ? defaultValue : where->second;
}

std::string xmlNode::attribute(const std::string &name) const
{
    const auto where = findAttribute(name);
    if (where == m_attributes.end())
        throw std::runtime_error("attribute " + name + " in node " + m_name + " not found.");
    return where->second;
}

void xmlNode::attributeAsDouble(const std::string &name, double &value) const
{
    // A missing attribute throws before value is assigned, so value keeps its old content. Text
    // that doesn't start with a number gives 0.
    value = std::atof(attribute(name).c_str());
}

void xmlNode::attributeAsInt(const std::string &name, int &value) const
{
    value = toInt(attribute(name).c_str());
}

std::ostream &xmlNode::print(std::ostream &stream, const xmlNode *node)
{
    if (node) {
        printNode(stream, *node, 0);
        stream << '\n';
    }
    return stream;
}

uniString::utf8 xmlTextAtPath(const xmlNode *node, const std::string &path,
                              const uniString::utf8 &defaultValue)
{
    const xmlNode *found = xmlNode::findChild(node, path);
    // The default stands in only for a path that leads nowhere; a node that is found but has no
    // text doesn't bring it in.
    return found ? found->utf8Text() : defaultValue;
}

int xmlChildIntOrDefault(const xmlNode *node, const std::string &path, int defaultValue)
{
    const xmlNode *found = xmlNode::findChild(node, path);
    return found ? xmlNodeTextToInt(found) : defaultValue;
}

// A null node gives 0, but xmlChildIntOrDefault never relies on that, as it returns its own
// default when nothing is found.
int xmlNodeTextToInt(const xmlNode *node)
{
    return node ? toInt(node->text().c_str()) : 0;
}
