/*
 * Checks the XML tree from parsing to printing: path lookups, text trimming, attributes, error
 * messages, the refusal of entities, and editing of children. The path tests share one document
 * through a fixture, while the others parse small texts of their own. Failures are compared as
 * whole messages that combine expat's own error text with a line number. Nodes are owned by their
 * parent through unique_ptr, so the raw pointers returned by lookups are valid as long as the root
 * lives.
 */
#include "platform/xmlNode.h"

#include "tests/support/hostileXml.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <expat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Takes the wording from expat at run time, so the expected text follows whichever library is
// linked.
std::string parseError(XML_Error code, int line)
{
    return std::string("XML parser error: ") + XML_ErrorString(code) + " at line " +
           std::to_string(line);
}

// A document that is wrongly accepted returns a text no expected message can equal, so the
// comparison in the caller fails. Exceptions of other types pass through.
std::string errorOf(const std::string &document)
{
    try {
        xmlNode::parse(document);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(parsed)";
}

// Every element carries an id attribute so that a table can name the node a
// lookup should reach.
const char *const pathDocument =
    "<metadata id=\"root\">"
    "<song id=\"s1\"><artist id=\"a1\">A1</artist><artist id=\"a2\">A2</artist></song>"
    "<song id=\"s2\"><artist id=\"b1\">B</artist></song>"
    "<extension id=\"e1\"><title id=\"t1\">T1</title><x id=\"x\"/>"
    "<title id=\"t2\">T2</title></extension>"
    "<extension id=\"e2\"><title id=\"u1\">U</title></extension>"
    "</metadata>";

// The framework builds a new fixture for each test, so root is parsed afresh and its nodes stay
// valid until that test ends.
class XmlPaths : public ::testing::Test {
protected:
    std::unique_ptr<xmlNode> root = xmlNode::parse(std::string(pathDocument));

    const xmlNode *byId(const std::string &id) const { return byId(root.get(), id); }

    // Searches depth first, starting with the node itself, and gives null if nothing matches. A
    // missing attribute reads as empty, so the id asked for must not be empty.
    static const xmlNode *byId(const xmlNode *node, const std::string &id)
    {
        if (node->attributeOrDefault("id", "") == id)
            return node;
        for (const auto &child : node->children())
            if (const xmlNode *found = byId(child.get(), id))
                return found;
        return nullptr;
    }

    static std::string idOf(const xmlNode *node)
    {
        // Keeps a null result apart from a node that has no id.
        return node ? node->attributeOrDefault("id", "?") : "null";
    }
};

TEST_F(XmlPaths, FindChildTable)
{
    struct row {
        const char *from;
        const char *path;
        const char *expected;
    };
    // A relative path starts at the given node and an absolute one at the root, whose name must
    // match the first piece. With several children of one name the first is taken, so song/artist
    // reaches a1. A step .. goes to the parent and . stays: from a1, ../.. passes s1 and ends at
    // root, while .. from the root gives null. An empty path finds nothing, but a lone slash finds
    // the root.
    const row rows[] = {
        {"root", "/metadata/song/artist", "a1"},
        {"t2", "/metadata/song/artist", "a1"},           // absolute from deep inside
        {"a2", "/yp/resp/status/statuscode", "null"},    // root name differs
        {"t1", "/", "root"},
        {"t1", "///", "root"},
        {"t1", "/metadata", "root"},
        {"t1", "/metadata/", "root"},
        {"root", "/ metadata/song", "null"},             // the root name is not trimmed
        {"root", "metadata", "null"},                    // relative: a child, not the root
        {"root", "song/artist", "a1"},
        {"root", "song//artist/", "a1"},
        {"root", " song / artist\t", "a1"},              // later pieces are trimmed
        {"root", "./song/./artist/.", "a1"},
        {"root", "song/..", "root"},
        {"root", "..", "null"},
        {"root", "../song", "null"},
        {"e1", "../song/artist", "a1"},
        {"a1", "../..", "root"},
        {"a1", "..", "s1"},
        {"root", "extension/title", "t1"},
        {"root", "extension/nothing", "null"},
        {"root", "song/artist/more", "null"},
        {"root", "", "null"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.from) + " " + r.path);
        const xmlNode *from = byId(r.from);
        // Fatal, because a mistyped id would otherwise pass null to findChild and quietly satisfy
        // the rows that expect null.
        ASSERT_NE(from, nullptr);
        EXPECT_EQ(idOf(xmlNode::findChild(from, r.path)), r.expected);
    }
    EXPECT_EQ(xmlNode::findChild(nullptr, "/metadata"), nullptr);
}

TEST_F(XmlPaths, FindChildrenTable)
{
    struct row {
        const char *from;
        const char *path;
        std::vector<std::string> expected;
    };
    // The pieces before the last lead to one node, and the last names which of its children to
    // collect. So song/artist gives a1 and a2 but not b1, which sits under the second song. A path
    // that names no child below the root, such as /metadata, gives an empty list, where findChild
    // would return the root.
    const row rows[] = {
        {"root", "/metadata/extension/title", {"t1", "t2"}},
        {"a1", "/metadata/extension/title", {"t1", "t2"}},
        {"root", "extension", {"e1", "e2"}},
        {"e1", "title", {"t1", "t2"}},
        {"e1", "../song", {"s1", "s2"}},
        {"root", "song/artist", {"a1", "a2"}},
        {"root", "/", {}},
        {"root", "/metadata", {}},
        {"root", "/metadata/", {}},
        {"root", "/other/extension/title", {}},
        {"root", "/metadata/missing/title", {}},
        {"root", "extension/ title", {}},       // the wanted name is not trimmed
        {"s1", "..", {}},                       // ".." last is an ordinary name
        {"root", "", {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.from) + " " + r.path);
        std::vector<std::string> ids;
        for (const xmlNode *node : xmlNode::findChildren(byId(r.from), r.path))
            ids.push_back(idOf(node));
        EXPECT_EQ(ids, r.expected);
    }
    EXPECT_TRUE(xmlNode::findChildren(nullptr, "title").empty());
}

TEST_F(XmlPaths, ValueLookupsFallBackToDefaults)
{
    EXPECT_EQ(xmlTextAtPath(root.get(), "/metadata/song/artist", "d"), "A1");
    EXPECT_EQ(xmlTextAtPath(root.get(), "", "d"), "d");
    EXPECT_EQ(xmlTextAtPath(root.get(), "/metadata/none", "d"), "d");
    EXPECT_EQ(xmlTextAtPath(nullptr, "/metadata", "d"), "d");

    // A number is read from the start of the text: 42x gives 42, and abc gives 0 and not the
    // default. The default is for a node that is missing.
    const auto numbers = xmlNode::parse(std::string("<n><a> 42x </a><b>abc</b><c>-7</c></n>"));
    EXPECT_EQ(xmlChildIntOrDefault(numbers.get(), "a", 5), 42);
    EXPECT_EQ(xmlChildIntOrDefault(numbers.get(), "b", 5), 0);
    // Despite the function's name an absolute path works as well.
    EXPECT_EQ(xmlChildIntOrDefault(numbers.get(), "/n/c", 5), -7);
    EXPECT_EQ(xmlChildIntOrDefault(numbers.get(), "d", 5), 5);
    EXPECT_EQ(xmlChildIntOrDefault(nullptr, "a", 5), 5);
    EXPECT_EQ(xmlNodeTextToInt(xmlNode::findChild(numbers.get(), "c")), -7);
    // This form has no default to give, so a null node counts as 0.
    EXPECT_EQ(xmlNodeTextToInt(nullptr), 0);
}

TEST(XmlText, JoiningTrimmingAndPreservingTable)
{
    struct row {
        const char *document;
        const char *path;
        const char *expected;
    };
    // Text runs of one element are joined before trimming: " x " and " y " make " x  y ", and the
    // two inner spaces stay. Trimming is turned off by an inherited xml:space of preserve, or by a
    // CDATA section anywhere in that element. The result is UTF-8 whatever encoding the document
    // declares, so the Latin-1 byte E9 comes out as C3 A9.
    const row rows[] = {
        // Both runs joined, inner spaces kept, outer ones trimmed.
        {"<r> x <c/> y </r>", "/r", "x  y"},
        {"<r> x <c/> y </r>", "/r/c", ""},
        {"<r>\t\r\n x \n</r>", "/r", "x"},
        {"<r xml:space=\"preserve\"> x <c/> y </r>", "/r", " x  y "},
        {"<r xml:space=\"preserve\"><c> z </c></r>", "/r/c", " z "},   // inherited
        {"<r xml:space=\"preserve\"><c xml:space=\"default\"> z </c></r>", "/r/c", "z"},
        {"<r xml:space=\"Preserve\"> z </r>", "/r", "z"},              // exact value only
        {"<r xml:space=\"default\"><c xml:space=\"preserve\"> z </c></r>", "/r/c", " z "},
        {"<r><![CDATA[ q ]]></r>", "/r", " q "},
        {"<r><![CDATA[<b>&amp;</b>]]></r>", "/r", "<b>&amp;</b>"},
        {"<r> a <![CDATA[ q ]]></r>", "/r", " a  q "},                   // the whole element keeps
        {"<r><c><![CDATA[ q ]]></c><d> e </d></r>", "/r/d", "e"},         // a sibling still trims
        {"<r>&lt;x&gt; &amp; &quot;&apos;&#65;&#x42;</r>", "/r", "<x> & \"'AB"},
        {"<r>caf\xC3\xA9 \xE2\x82\xAC</r>", "/r", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"<r>\xC2\xA0x\xC2\xA0</r>", "/r", "\xC2\xA0x\xC2\xA0"},       // only ASCII space trims
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>", "/r", "\xC3\xA9"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.document);
        const auto root = xmlNode::parse(std::string(r.document));
        // The default here differs from empty text, so a path that fails to resolve cannot pass
        // for the empty element c.
        EXPECT_EQ(xmlTextAtPath(root.get(), r.path, "(missing)"), r.expected);
    }
}

TEST(XmlParse, AttributesInDocumentOrderWithoutDtdDefaults)
{
    // The DTD gives d a default value, which expat would normally report along with the written
    // attributes. The tree must hold just the three that stand in the tag.
    const auto root = xmlNode::parse(std::string(
        "<!DOCTYPE r [<!ATTLIST r d CDATA \"default\">]>"
        "<r b=\"2\" a=\"x &amp; y\" n=\" 12.5kb\"/>"));
    const xmlNode::attributeList_t expected = {{"b", "2"}, {"a", "x & y"}, {"n", " 12.5kb"}};
    EXPECT_EQ(root->attributes(), expected);
    EXPECT_EQ(root->findAttribute("d"), root->attributes().end());
    EXPECT_EQ(root->attributeOrDefault("d", "none"), "none");
    EXPECT_EQ(root->attribute("a"), "x & y");

    // Starting at -1 shows that the calls really write their results.
    int number = -1;
    double real = -1;
    root->attributeAsInt("n", number);
    root->attributeAsDouble("n", real);
    // Leading space is skipped and reading stops at the first character that does not fit: the
    // integer ends at the dot, the double at the k.
    EXPECT_EQ(number, 12);
    EXPECT_DOUBLE_EQ(real, 12.5);
    root->attributeAsInt("a", number);
    // Text without a number gives 0 and no exception; that is kept for an attribute that does not
    // exist.
    EXPECT_EQ(number, 0);

    // std::function gives the three lambdas one common type, which the braced list needs in order
    // to be looped over.
    for (const auto &fails : {std::function<void()>([&] { root->attribute("zz"); }),
                              std::function<void()>([&] { root->attributeAsInt("zz", number); }),
                              std::function<void()>([&] { root->attributeAsDouble("zz", real); })}) {
        try {
            fails();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "attribute zz in node r not found.");
        }
    }
}

TEST(XmlParse, NamesKeepNamespacePrefixes)
{
    // Names stay as written, with the prefix and not the namespace address, so paths and attribute
    // lookups must use the document's own prefix.
    const auto root = xmlNode::parse(std::string(
        "<a:r xmlns:a=\"urn:x\"><a:c a:k=\"v\">t</a:c></a:r>"));
    EXPECT_EQ(root->name(), "a:r");
    EXPECT_EQ(xmlTextAtPath(root.get(), "/a:r/a:c", ""), "t");
    EXPECT_EQ(xmlNode::findChild(root.get(), "a:c")->attribute("a:k"), "v");
}

TEST(XmlParse, BrokenDocumentsGiveExpatTextAndLine)
{
    struct row {
        std::string document;
        XML_Error code;
        int line;
    };
    const row rows[] = {
        {"", XML_ERROR_NO_ELEMENTS, 1},
        {"   \n  ", XML_ERROR_NO_ELEMENTS, 2},
        {"<a></a><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, 1},
        {"<a></a>trailing", XML_ERROR_JUNK_AFTER_DOC_ELEMENT, 1},
        {"<a>\n<b>\n</a>", XML_ERROR_TAG_MISMATCH, 3},
        {"<a>\n<b>\n<c>", XML_ERROR_NO_ELEMENTS, 3},                // cut off inside the tree
        {"<a>&nope;</a>", XML_ERROR_UNDEFINED_ENTITY, 1},
        {"<a x=\"1\" x=\"2\"/>", XML_ERROR_DUPLICATE_ATTRIBUTE, 1},
        {std::string("<a>\0</a>", 8), XML_ERROR_INVALID_TOKEN, 1},
        {"<a>\xFF</a>", XML_ERROR_INVALID_TOKEN, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.document);
        EXPECT_EQ(errorOf(r.document), parseError(r.code, r.line));
    }
    // A null pointer with length 0 is refused like empty text.
    EXPECT_THROW(xmlNode::parse(nullptr, 0), std::runtime_error);
}

// The partial tree of a failed parse must be freed; the sanitizer build's
// leak check is what catches a fault here.
TEST(XmlParse, FailureAfterManyElementsLeavesNothingBehind)
{
    std::string document = "<r>";
    for (int i = 0; i < 1000; ++i)
        document += "<c a=\"1\">text<d/>";
    document += "</wrong>";
    EXPECT_EQ(errorOf(document), parseError(XML_ERROR_TAG_MISMATCH, 1));
}

// Three nested entities in a kilobyte and a half stand for megabytes of
// text, and a padding comment keeps the ratio below expat's amplification
// limit: a document that declares any entity is refused, with the line.
std::string nestedEntities(int depth, int fanOut, size_t padding)
{
    return testSupport::nestedEntityDoctype("metadata", depth, fanOut, padding) + "<metadata><TIT2>" +
           testSupport::entityReference(depth) + "</TIT2></metadata>";
}

TEST(XmlParse, DocumentsThatDeclareEntitiesAreRefused)
{
    // The process id keeps test programs that run at the same time from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("xmlNode_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto secret = dir / "secret.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // document refers to it.
    std::ofstream(secret) << "SECRET";
    const std::string uri = "file://" + secret.string();

    struct refusal {
        std::string document;
        int line;
    };
    // The declaration is what gets refused, whether or not the entity is used: u in the last row
    // is never referenced. General, external, parameter and unparsed entities all have a row. The
    // reported line is that of the declaration, so the row with a line break before it expects 2.
    const refusal cases[] = {
        {nestedEntities(3, 40, 1000), 1},   // 6.4 MB of title, under expat's limit
        {nestedEntities(9, 10, 0), 1},      // the classic bomb, which expat's limit stops too
        {"<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", 1},
        {"<!DOCTYPE r [<!ATTLIST r a CDATA #IMPLIED>\n<!ENTITY e \"x\">]><r a=\"&e;\"/>", 2},
        {"<!DOCTYPE r [<!ENTITY e SYSTEM \"" + uri + "\">]><r>a&e;b</r>", 1},
        {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + uri + "\"> %p;]><r>a</r>", 1},
        {"<!DOCTYPE r [<!NOTATION n SYSTEM \"x\"><!ENTITY u SYSTEM \"" + uri + "\" NDATA n>]><r/>", 1},
    };
    for (const refusal &c : cases) {
        // Some of the generated documents are long, so the trace shows just the beginning.
        SCOPED_TRACE(c.document.substr(0, 120));
        EXPECT_EQ(errorOf(c.document),
                  "XML parser error: entity declarations are refused at line " + std::to_string(c.line));
    }

    // A doctype without declarations is harmless, and its external subset is
    // never fetched; predefined entities and character references still work.
    EXPECT_EQ(xmlNode::parse("<!DOCTYPE r SYSTEM \"" + uri + "\"><r>a</r>")->text(), "a");
    // An internal subset is accepted as long as it declares no entity.
    EXPECT_EQ(xmlNode::parse(std::string("<!DOCTYPE r [<!ELEMENT r ANY>]><r>&amp;&#65;</r>"))->text(), "&A");
    std::filesystem::remove_all(dir);
}

TEST(XmlParse, VeryDeepDocumentParsesAndFrees)
{
    // Deep enough that a parser or destructor calling itself once per level would be likely to
    // exhaust the stack.
    constexpr int depth = 200000;
    std::string document;
    // A level takes three characters to open and four to close.
    document.reserve(depth * 7);
    for (int i = 0; i < depth; ++i)
        document += "<a>";
    document += "x";
    for (int i = 0; i < depth; ++i)
        document += "</a>";
    auto root = xmlNode::parse(document);
    const xmlNode *node = root.get();
    int levels = 1;
    // Walks down in a loop for the same reason. levels starts at 1 because the root is itself a
    // level.
    while (!node->children().empty()) {
        node = node->children().front().get();
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(node->text(), "x");
    // Frees the whole chain here, as the step under test. node points into the tree and must not
    // be used afterwards.
    root.reset();
}

TEST(XmlParse, AllTextFormsAgree)
{
    const std::string text = "<r>v</r>";
    EXPECT_EQ(xmlNode::parse(text.data(), text.size())->text(), "v");
    EXPECT_EQ(xmlNode::parse(uniString::utf8(text))->utf8Text(), "v");
    // The length counts, not a terminating NUL.
    EXPECT_EQ(xmlNode::parse("<r>v</r>junk", 8)->text(), "v");
}

TEST(XmlTree, StructureOperations)
{
    xmlNode root("root");
    root.addChild(std::make_unique<xmlNode>("b"));
    root.insertChild(0, std::make_unique<xmlNode>("a"));
    // An index equal to the number of children is allowed and appends.
    root.insertChild(2, std::make_unique<xmlNode>("c"));
    // Also checks the parent links each time it is called, so every edit below is followed by that
    // check.
    auto names = [&root] {
        std::string all;
        for (const auto &child : root.children()) {
            EXPECT_EQ(child->parent(), &root);
            all += child->name();
        }
        return all;
    };
    EXPECT_EQ(names(), "abc");

    // Ownership passes to the caller and the parent link is cleared, so the node can outlive its
    // place in the tree.
    std::unique_ptr<xmlNode> taken = root.removeChild(1);
    EXPECT_EQ(taken->name(), "b");
    EXPECT_EQ(taken->parent(), nullptr);
    EXPECT_EQ(names(), "ac");

    // A node that is not a child is refused with false and left alone; taken still owns it.
    EXPECT_FALSE(root.deleteChild(taken.get()));
    EXPECT_TRUE(root.deleteChild(root.children().back().get()));
    EXPECT_EQ(names(), "a");
    root.eraseChild(0);
    EXPECT_EQ(names(), "");

    EXPECT_THROW(root.removeChild(0), std::out_of_range);
    // With no children left the highest valid position is 0, so 1 is out of range.
    EXPECT_THROW(root.insertChild(1, std::make_unique<xmlNode>("x")), std::out_of_range);
}

TEST(XmlTree, PrintIndentsWithTabsAndEscapesNothing)
{
    // Parsing turns &lt; into a bare < and printing writes it that way, so printed text need not
    // parse again.
    const auto root = xmlNode::parse(std::string(
        "<r k=\"1\" j=\"&lt;\">t<c>u</c><d><e/></d></r>"));
    std::ostringstream out;
    // Comparing addresses shows that the same stream comes back, which allows chaining.
    EXPECT_EQ(&xmlNode::print(out, root.get()), &out);
    // An element starts on a new line with one tab per level. Its closing tag gets a line of its
    // own if it has children and otherwise follows the text directly, as with c and the empty e.
    EXPECT_EQ(out.str(),
              "\n<r k=\"1\" j=\"<\">t"
              "\n\t<c>u</c>"
              "\n\t<d>"
              "\n\t\t<e></e>"
              "\n\t</d>"
              "\n</r>\n");

    // Indentation counts from the node that is printed, so c has no tab here although it had one
    // above.
    std::ostringstream child;
    xmlNode::print(child, xmlNode::findChild(root.get(), "c"));
    EXPECT_EQ(child.str(), "\n<c>u</c>\n");
}

} // namespace
