#pragma once
// A small read-mostly tree for the XML documents the server receives
// (framed-protocol metadata, directory and authhash replies). A whole document
// is parsed in one call with expat; callers then look values up with
// slash-separated paths.
//
// Each tree belongs to the one task that parsed it; nothing here locks.

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/utf8.h"

class xmlNode {
public:
    using attribute_t = std::pair<std::string, std::string>;
    using attributeList_t = std::vector<attribute_t>;
    using childList_t = std::vector<std::unique_ptr<xmlNode>>;
    using nodeList_t = std::vector<xmlNode *>;

    explicit xmlNode(const std::string &name, const std::string &text = std::string());
    ~xmlNode();
    xmlNode(const xmlNode &) = delete;
    xmlNode &operator=(const xmlNode &) = delete;

    const std::string &name() const noexcept { return m_name; }
    const std::string &text() const noexcept { return m_text; }
    uniString::utf8 utf8Text() const { return uniString::utf8(m_text); }
    void setText(const std::string &text) { m_text = text; }
    void appendText(const char *data, size_t length) { m_text.append(data, length); }

    xmlNode *parent() const noexcept { return m_parent; }
    const childList_t &children() const noexcept { return m_children; }
    const attributeList_t &attributes() const noexcept { return m_attributes; }
    void addAttribute(const std::string &name, const std::string &value);

    bool preserveText() const noexcept { return m_preserveText; }
    void setPreserveText(bool preserve) noexcept { m_preserveText = preserve; }

    // Structure. Positions index children(); a position out of range throws
    // std::out_of_range.
    void addChild(std::unique_ptr<xmlNode> node);
    void insertChild(size_t position, std::unique_ptr<xmlNode> node);
    std::unique_ptr<xmlNode> removeChild(size_t position);
    void eraseChild(size_t position);
    // False, and nothing changes, when the node is not one of the children.
    bool deleteChild(const xmlNode *node);

    // Parses one complete document. Throws std::runtime_error
    // "XML parser error: <expat text> at line <n>"; no partial tree survives.
    // A document that declares entities is refused the same way ("entity
    // declarations are refused"): none is ever expanded or loaded.
    static std::unique_ptr<xmlNode> parse(const char *buffer, size_t length);
    static std::unique_ptr<xmlNode> parse(const std::string &document);
    static std::unique_ptr<xmlNode> parse(const uniString::utf8 &document);

    // Path lookups: pieces between "/" (empty ones dropped), "." stays, ".."
    // goes up, any other piece selects the first child of that name. A leading
    // "/" starts at the root, whose name must be the first piece. Null, or an
    // empty list, when nothing matches; never throws.
    static xmlNode *findChild(const xmlNode *node, const std::string &path);
    // Every child of the node that the path minus its last piece names, whose
    // name is that last piece.
    static nodeList_t findChildren(const xmlNode *node, const std::string &path);

    attributeList_t::const_iterator findAttribute(const std::string &name) const;
    std::string attributeOrDefault(const std::string &name, const std::string &defaultValue) const;
    // Throw std::runtime_error "attribute <name> in node <node> not found."
    std::string attribute(const std::string &name) const;
    void attributeAsDouble(const std::string &name, double &value) const;
    void attributeAsInt(const std::string &name, int &value) const;

    // Indented dump for diagnostics; nothing is escaped.
    static std::ostream &print(std::ostream &stream, const xmlNode *node);

private:
    std::string m_name;
    attributeList_t m_attributes;
    std::string m_text;
    xmlNode *m_parent = nullptr;
    childList_t m_children;
    bool m_preserveText = false;
};

// The default when the node is null or the path names nothing (an empty path
// names nothing).
uniString::utf8 xmlTextAtPath(const xmlNode *node, const std::string &path,
                              const uniString::utf8 &defaultValue);
int xmlChildIntOrDefault(const xmlNode *node, const std::string &path, int defaultValue);
// atoi of the node's own text; 0 for a null node.
int xmlNodeTextToInt(const xmlNode *node);
