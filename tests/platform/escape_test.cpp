/*
 * Runs the same texts through the byte, 16-bit and 32-bit forms of the escaper and expects the
 * same result from each. Markup characters become entities, control bytes other than tab, newline
 * and carriage return vanish, and the rest passes through, except in the numeric form, which also
 * rewrites bytes from 0x80 up. The link check is tested apart from these.
 */
#include "platform/escape.h"

#include <gtest/gtest.h>

using namespace uniString;

namespace {

// Widens a byte text to units of another type, one unit per byte.
template <typename Text>
Text widened(const std::string &bytes)
{
    Text out;
    // Without the cast a negative char would be sign-extended: 0xC3 would become 0xFFC3 in a
    // 16-bit unit.
    for (const char c : bytes)
        out.push_back(static_cast<unsigned char>(c));
    return out;
}

} // namespace

TEST(Escape, EveryFormEscapesTheFiveAndDropsControlBytes)
{
    // An ampersand is escaped even where it already begins an entity, so escaping twice changes
    // the text again. The case with a zero byte gives its length, since a plain literal would end
    // at that byte.
    const struct { std::string input; std::string escaped; } cases[] = {
        {"", ""},
        {"<>&'\"", "&lt;&gt;&amp;&apos;&quot;"},
        {"a < b && c", "a &lt; b &amp;&amp; c"},
        {"&amp;", "&amp;amp;"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\tb\nc\rd", "a\tb\nc\rd"},
        {"x\x01\x08\x0B\x0C\x0E\x1Fy", "xy"},
        {std::string("a\0b", 3), "ab"},
        {"\x7F ", "\x7F "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        EXPECT_EQ(xmlEscape(utf8(c.input)), utf8(c.escaped));
        EXPECT_EQ(escapeEntities(utf8(c.input)), utf8(c.escaped));
        EXPECT_EQ(xmlEscape(widened<utf16>(c.input)), widened<utf16>(c.escaped));
        EXPECT_EQ(xmlEscape(widened<utf32>(c.input)), widened<utf32>(c.escaped));
    }
    // 4 + 4 + 5 + 6 + 6 units for the five entities.
    EXPECT_EQ(xmlEscape(utf8("<>&'\"")).size(), 25u);
}

TEST(Escape, WideFormsLeaveNonAsciiUnits)
{
    EXPECT_EQ(xmlEscape(utf16({0x3C, 0x20AC, 0xD83D, 0xDE00})), utf16(u"&lt;\x20AC\xD83D\xDE00"));
    EXPECT_EQ(xmlEscape(utf32({0x1F600, 0x26, 0x13C})), utf32(U"\x1F600&amp;\x13C"));
}

TEST(Escape, NumericFormWritesHighBytesAsReferences)
{
    // Each byte gets its own reference, whatever the encoding: the two bytes 0xC3 0xA9 become 195
    // and 169, not one character.
    const struct { std::string input; std::string escaped; } cases[] = {
        {"\xE9", "&#233;"},
        {"\xC3\xA9", "&#195;&#169;"},
        {"<\x80>", "&lt;&#128;&gt;"},
        {"a\x07" "b\tc", "ab\tc"},
        {std::string("\0z", 2), "z"},
        {"plain", "plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escapeEntitiesNumeric(c.input), c.escaped) << testing::PrintToString(c.input);
}

TEST(Escape, InitXmlEntityMapFillsAnyMap)
{
    xmlEntityMap map{{'x', "kept"}};
    initXmlEntityMap(map);
    const xmlEntityMap expected{{'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"},
                                {'\'', "&apos;"}, {'"', "&quot;"}, {'x', "kept"}};
    EXPECT_EQ(map, expected);
}

TEST(IsWebLink, OnlyHttpAndHttpsSchemesMakeLinks)
{
    // The scheme must stand at the very start, so a leading space is enough to refuse; case does
    // not matter, and nothing has to follow the slashes.
    const struct { const char *url; bool link; } cases[] = {
        {"http://example.org/", true}, {"HTTPS://example.org", true}, {"https://", true},
        {"javascript:alert(3)", false}, {" http://x", false}, {"irc://net/chan", false},
        {"http:/x", false}, {"", false}, {"data:text/html,x", false}, {"ftp://x", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isWebLink(uniString::utf8(c.url)), c.link) << c.url;
}
