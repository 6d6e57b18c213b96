/*
 * Checks the text helpers mostly through tables of input and expected output, running the same
 * rows through the std::string, utf8 and byte forms where they exist so that these cannot drift
 * apart. Text is handled as bytes throughout: letters and white space are recognised in ASCII
 * alone, and bytes from 0x80 up pass unchanged through trimming and case changes. Other tests pin
 * down the edge cases callers depend on, such as clamped numbers, missing separators and map
 * values that are present but empty.
 */
#include "platform/stringUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>

using uniString::byteString;
using uniString::utf8;

namespace {

// Spells out raw bytes, so a test can state exact UTF-8 sequences or NUL bytes without string
// escapes.
utf8 bytes(std::initializer_list<unsigned char> list) { return utf8(byteString(list)); }

} // namespace

TEST(StringUtilToInt, ReadsLikeAtoiAndClampsToIntRange)
{
    // Reading stops at the first byte that does not fit, and a sign must be followed directly by a
    // digit, so "- 5" gives 0. 2147483648 is one above INT_MAX and is clamped, not wrapped. The
    // last row uses two literals because a \x escape would swallow the 5 as another hex digit.
    const struct { const char *text; int expected; } cases[] = {
        {"42", 42},
        {"  \t\n-17", -17},
        {"+8", 8},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {" 1 2", 1},
        {"- 5", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999", INT_MAX},
        {"-99999999999999999999999", INT_MIN},
        {"\xA0" "5", 0}, // a no-break space is not white space
    };
    for (const auto &c : cases) {
        EXPECT_EQ(toInt(c.text), c.expected) << '"' << c.text << '"';
        EXPECT_EQ(toInt(utf8(c.text)), c.expected) << '"' << c.text << '"';
    }
    // The cast selects the pointer overload, where null counts as 0 just like empty text.
    EXPECT_EQ(toInt(static_cast<const char *>(nullptr)), 0);
}

TEST(StringUtilToInt, LeavesErrnoAlone)
{
    // Library conversions such as strtol set errno to ERANGE on overflow. The input is too large
    // on purpose, so a change that leaked out of toInt would replace EINTR.
    errno = EINTR;
    EXPECT_EQ(toInt("99999999999999999999"), INT_MAX);
    EXPECT_EQ(errno, EINTR);
}

TEST(StringUtilToString, WritesAsADefaultStream)
{
    // Both enumerations must print as numbers. The first has signed char as its base, so streaming
    // that base directly would write a character instead of 3.
    enum marker : signed char { low = 3, high = -128 };
    enum class state { listed = 2 };
    int object = 0, other = 0;
    EXPECT_EQ(toString(-42), "-42");
    EXPECT_EQ(toString(123456789L), "123456789");
    EXPECT_EQ(toString(4294967295u), "4294967295");
    EXPECT_EQ(toString(static_cast<unsigned short>(48)), "48");
    // An unsigned char is written as a character, so 48 becomes the digit 0, while the unsigned
    // short 48 above becomes "48".
    EXPECT_EQ(toString(static_cast<unsigned char>(48)), "0");
    EXPECT_EQ(toString(static_cast<unsigned char>(65)), "A");
    EXPECT_EQ(toString(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(toString(true), "1");
    EXPECT_EQ(toString(false), "0");
    EXPECT_EQ(toString(0.5), "0.5");
    // Default stream format keeps six significant digits: 123456 fits, but 1234567 is rounded to
    // 1.23457e+06. Exponent form also begins below 0.0001.
    EXPECT_EQ(toString(2.5e7), "2.5e+07");
    EXPECT_EQ(toString(1.0 / 3.0), "0.333333");
    EXPECT_EQ(toString(123456.0), "123456");
    EXPECT_EQ(toString(1234567.0), "1.23457e+06");
    EXPECT_EQ(toString(0.0001), "0.0001");
    EXPECT_EQ(toString(0.00001), "1e-05");
    EXPECT_EQ(toString(low), "3");
    EXPECT_EQ(toString(high), "-128");
    EXPECT_EQ(toString(state::listed), "2");
    // The text of a pointer depends on the platform, so the results are compared with each other
    // and not with a fixed string.
    EXPECT_NE(toString(&object), toString(&other));
    EXPECT_EQ(toString(&object), toString(&object));
}

TEST(StringUtilSplit, DropsEmptyPiecesInEveryForm)
{
    const struct { const char *text; std::vector<std::string> pieces; } cases[] = {
        {"/a//b/", {"a", "b"}},
        {"///", {}},
        {"", {}},
        {"abc", {"abc"}},
        {"a/b", {"a", "b"}},
        {"/\xC3\xA9/", {"\xC3\xA9"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(splitAt(std::string(c.text), '/'), c.pieces) << c.text;

        std::vector<utf8> expected8(c.pieces.begin(), c.pieces.end());
        EXPECT_EQ(splitAt(utf8(c.text), '/'), expected8) << c.text;

        const std::string text(c.text);
        std::vector<std::vector<unsigned char>> expectedBytes;
        for (const auto &p : c.pieces)
            expectedBytes.emplace_back(p.begin(), p.end());
        EXPECT_EQ(splitAt(std::vector<unsigned char>(text.begin(), text.end()), '/'), expectedBytes)
            << c.text;
    }
}

TEST(StringUtilSplit, KeepsNulBytesInsidePieces)
{
    // The explicit lengths matter: built from the literal alone, the string would end at the NUL
    // and hold just "a".
    const std::string text("a\0b,c", 5);
    const std::vector<std::string> expected{std::string("a\0b", 3), "c"};
    EXPECT_EQ(splitAt(text, ','), expected);
}

TEST(StringUtilTrim, WhitespaceIsAsciiOnly)
{
    // 0xA0 and 0x85 count as spaces in some 8-bit locales, but in UTF-8 they can be the tail of a
    // character, as in C3 A0. Trimming them would cut that character in half.
    const struct { std::string text; std::string trimmed; } cases[] = {
        {" \tx y\r\n", "x y"},
        {"   ", ""},
        {"", ""},
        {"x", "x"},
        {"\v\fx\v\f", "x"},
        {"\xA0x\xA0", "\xA0x\xA0"},
        {" \x85", "\x85"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(trimWhitespace(c.text), c.trimmed) << c.text;
        EXPECT_EQ(trimWhitespace(utf8(c.text)), utf8(c.trimmed)) << c.text;
        EXPECT_EQ(trimWhitespace(byteString(utf8(c.text))), byteString(utf8(c.trimmed))) << c.text;
    }
}

TEST(StringUtilTrim, FlagsChooseTheEnds)
{
    const auto isX = [](unsigned char b) { return b == 'x'; };
    const std::string text = "xxaxbxx";
    // The first flag trims the front and the second the end. The x between a and b stays in each
    // case, because trimming stops at the first byte that does not match.
    EXPECT_EQ(trimIf(text, isX, true, false), "axbxx");
    EXPECT_EQ(trimIf(text, isX, false, true), "xxaxb");
    EXPECT_EQ(trimIf(text, isX, false, false), text);
    // When the whole text matches, trimming one end must stop at the other and give empty text.
    EXPECT_EQ(trimIf(std::string("xxx"), isX, false, true), "");
}

TEST(StringUtilCase, OnlyAsciiLettersChange)
{
    // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
    // loop.
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        const bool upper = b >= 'A' && b <= 'Z';
        const bool lower = b >= 'a' && b <= 'z';
        EXPECT_EQ(isAlphaByte(byte), upper || lower) << b;
        // ASCII capitals lie 32 below their small letters: 'A' is 65 and becomes 97, 'a'.
        EXPECT_EQ(toLowerByte(byte), upper ? b + 32 : b) << b;
        EXPECT_EQ(isSpaceByte(byte), b == ' ' || (b >= 9 && b <= 13)) << b;
    }
    // U+00C4 (A with diaeresis) then two ASCII capitals.
    const utf8 mixed = bytes({0xC3, 0x84, 'A', 'B'});
    EXPECT_EQ(toLower(mixed), bytes({0xC3, 0x84, 'a', 'b'}));
    EXPECT_EQ(toLower(std::string("MiXeD 9")), "mixed 9");
    EXPECT_EQ(toLowerBytes(utf8("ICY-Name")), byteString(utf8("icy-name")));
}

TEST(StringUtilCase, EqualsIgnoreCase)
{
    EXPECT_TRUE(equalsIgnoreCase(utf8("Content-Type"), utf8("content-TYPE")));
    EXPECT_FALSE(equalsIgnoreCase(utf8("abc"), utf8("abcd")));
    EXPECT_FALSE(equalsIgnoreCase(utf8("abc"), utf8("abd")));
    EXPECT_TRUE(equalsIgnoreCase(utf8(""), utf8("")));
    // U+00C4 and U+00E4 differ in a byte above 0x7F: no match.
    EXPECT_FALSE(equalsIgnoreCase(bytes({0xC3, 0x84}), bytes({0xC3, 0xA4})));
}

TEST(StringUtilFileNames, SeparatorRules)
{
    // Without a separator, beforeLast and afterLast both return the whole text, so "abc" appears
    // in both columns, while "dir/" has an empty last part. The extension functions split at the
    // last dot: "song.mp3.tmp" gives "song.mp3" and "tmp". A leading dot counts as well, which
    // leaves ".hidden" with an empty stem.
    const struct { const char *text; const char *before; const char *after; const char *stem;
                   const char *extension; } cases[] = {
        // text          beforeLast "/"  afterLast '/'  stripExtension  getFileExtension
        {"abc",          "abc",          "abc",         "abc",          ""},
        {"dir/",         "dir",          "",            "dir/",         ""},
        {"a/b/c.mp3",    "a/b",          "c.mp3",       "a/b/c",        "mp3"},
        {"song.mp3.tmp", "song.mp3.tmp", "song.mp3.tmp", "song.mp3",    "tmp"},
        {".hidden",      ".hidden",      ".hidden",     "",             "hidden"},
        {"name.",        "name.",        "name.",       "name",         ""},
        {"",             "",             "",            "",             ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(beforeLast(utf8(c.text), utf8("/")), c.before) << c.text;
        EXPECT_EQ(beforeLast(std::string(c.text), std::string("/")), c.before) << c.text;
        EXPECT_EQ(afterLast(utf8(c.text), '/'), c.after) << c.text;
        EXPECT_EQ(afterLast(std::string(c.text), '/'), c.after) << c.text;
        EXPECT_EQ(stripExtension(utf8(c.text)), c.stem) << c.text;
        EXPECT_EQ(stripExtension(std::string(c.text)), c.stem) << c.text;
        EXPECT_EQ(getFileExtension(utf8(c.text)), c.extension) << c.text;
        EXPECT_EQ(getFileExtension(std::string(c.text)), c.extension) << c.text;
    }
    // The separator is matched as a whole, so the cut is at the start of the last "::".
    EXPECT_EQ(beforeLast(utf8("a::b::c"), utf8("::")), "a::b");
    EXPECT_EQ(afterLast(utf8("C:\\dir\\file"), '\\'), "file");
}

TEST(StringUtilMaps, LookupsFallBackOnlyWhenAbsent)
{
    const textMap map{{"no", "N0"}, {"yes", "T"}, {"empty", ""}, {"num", "12abc"},
                      {"word", "abc"}, {"big", "3000000000"}};
    // For the values that are present, the fallback is the opposite of the expected result, so a
    // lookup that wrongly fell back would fail the test.
    EXPECT_FALSE(mapGetBool(map, "no", true));
    EXPECT_TRUE(mapGetBool(map, "yes", false));
    EXPECT_FALSE(mapGetBool(map, "empty", true));
    EXPECT_TRUE(mapGetBool(map, "absent", true));
    EXPECT_FALSE(mapGetBool(map, "absent", false));
    EXPECT_EQ(mapGetInt(map, "num", 7), 12);
    // A value without digits is still present, so it reads as 0 and not as the fallback 7. In the
    // same way 3000000000 is clamped to INT_MAX.
    EXPECT_EQ(mapGetInt(map, "word", 7), 0);
    EXPECT_EQ(mapGetInt(map, "big", 7), INT_MAX);
    EXPECT_EQ(mapGetInt(map, "absent", 7), 7);
    EXPECT_EQ(mapGetString(map, "empty", utf8("d")), "");
    EXPECT_EQ(mapGetString(map, "Yes", utf8("d")), "d"); // keys match exactly
    EXPECT_EQ(mapGetStdString(map, "num", "d"), "12abc");
    EXPECT_EQ(mapGetStdString(map, "absent", "d"), "d");
}

TEST(StringUtilMaps, TextToBoolLooksAtTheFirstByteOnly)
{
    // These texts are empty or start with n, N, f, F or 0, and that alone makes them false: "0x1"
    // is false although its number is not zero. In the second list " 0" is true because its first
    // byte is a space.
    for (const char *text : {"", "no", "False", "0x1", "n/a", "f", "N"})
        EXPECT_FALSE(textToBool(utf8(text))) << text;
    for (const char *text : {"yes", "1", "on", "-1", " 0", "true", "T"})
        EXPECT_TRUE(textToBool(utf8(text))) << text;
}

TEST(StringUtilEncodings, Base64PadsTheLastGroup)
{
    // Three bytes become four symbols and a short last group is filled with '='. FB FF splits into
    // the six-bit values 62, 63 and 60, the last padded with two zero bits, which gives "+/8" and
    // one '='.
    const struct { utf8 input; const char *encoded; } cases[] = {
        {utf8(""), ""},
        {utf8("a"), "YQ=="},
        {utf8("ab"), "YWI="},
        {utf8("abc"), "YWJj"},
        {utf8("abcd"), "YWJjZA=="},
        {bytes({0xFF}), "/w=="},
        {bytes({0xFB, 0xFF}), "+/8="},
        {bytes({0x00, 0x00, 0x00}), "AAAA"},
        {utf8("admin:secret"), "YWUkaM59x0YpbvG0"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(base64Encode(c.input), c.encoded) << c.encoded;
}

TEST(StringUtilEncodings, Latin1ToUtf8)
{
    // A Latin-1 byte from 0x80 up becomes two bytes: its top two bits go into the lead byte and
    // the low six follow 0x80. E9 has top bits 11 and gives C3 A9, while A0 has 10 and gives C2
    // A0.
    EXPECT_EQ(latin1ToUtf8(std::string("\xE9")), bytes({0xC3, 0xA9}));
    EXPECT_EQ(latin1ToUtf8(std::string("\xA0")), bytes({0xC2, 0xA0}));
    EXPECT_EQ(latin1ToUtf8(std::string("\x80\xBF\xC0\xFF")),
              bytes({0xC2, 0x80, 0xC2, 0xBF, 0xC3, 0x80, 0xC3, 0xBF}));
    // ASCII bytes are copied as they are, and the explicit length shows that a NUL does not end
    // the conversion.
    EXPECT_EQ(latin1ToUtf8(std::string("a\0b", 3)), utf8(std::string("a\0b", 3)));
    EXPECT_EQ(latin1ToUtf8(byteString(bytes({'x', 0xE9}))), bytes({'x', 0xC3, 0xA9}));
}
