/*
 * Checks the conversions between UTF-8, UTF-16, Latin-1 and code points, mostly by tables that
 * pair an input and its flags with the expected points or the exact error text. UTF-8 rows go
 * through decodeAllForms, which takes one overload as the reference and holds the others and the
 * validator to it. UTF-16 rows run through six call forms, with a target filled beforehand to show
 * whether a failure touched it. The encoder tests compare raw bytes and units, and feed results
 * back through the decoders to prove the round trip.
 */
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <vector>

using namespace uniString;

namespace {

// Takes byte values rather than a literal, so zero bytes are kept and a hex escape cannot run into
// the character after it.
std::string raw(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// Every UTF-8 input form must decode alike; returns the points or the error text.
std::string decodeAllForms(const std::string &input, bool lenient, utf32 &points)
{
    // The std::string overload sets the reference result. When it throws, points keeps what the
    // caller passed in and the error text stands for the outcome.
    std::string error;
    try {
        points = utf8ToUtf32(input, lenient);
    } catch (const badUnicodeData &e) {
        error = e.what();
    }
    // Runs one other form and compares it with the reference. Points are compared on success
    // alone, since a failed call has none to offer.
    const auto sameResult = [&](auto decode) {
        utf32 got;
        std::string gotError;
        try {
            got = decode();
        } catch (const badUnicodeData &e) {
            gotError = e.what();
        }
        EXPECT_EQ(gotError, error);
        if (error.empty()) {
            EXPECT_EQ(got, points);
        }
    };
    const auto *bytes = reinterpret_cast<const unsigned char *>(input.data());
    sameResult([&] { return utf8ToUtf32(utf8(input), lenient); });
    sameResult([&] { return utf8ToUtf32(bytes, input.size(), lenient); });
    sameResult([&] { utf32 t; utf8ToUtf32(utf8(input), t, lenient); return t; });
    sameResult([&] { utf32 t; utf8ToUtf32(input, t, lenient); return t; });
    sameResult([&] { utf32 t; utf8ToUtf32(bytes, input.size(), t, lenient); return t; });
    // The pointer-only forms stop at the first zero byte, so an input that contains one would
    // rightly give a shorter result there; such rows skip them.
    if (input.find('\0') == std::string::npos) {
        sameResult([&] { return utf8ToUtf32(input.c_str(), lenient); });
        sameResult([&] { utf32 t; utf8ToUtf32(input.c_str(), t, lenient); return t; });
    }
    std::string validateError;
    try {
        // Validation builds no points but must accept and reject the same inputs, with the same
        // message and the same lenient rule.
        validateUtf8(utf8(input), lenient);
    } catch (const badUnicodeData &e) {
        validateError = e.what();
    }
    EXPECT_EQ(validateError, error);
    return error;
}

} // namespace

TEST(Utf8Decode, ValuesAndErrorsByTable)
{
    // An empty error marks a row that must succeed; points is ignored in the others. E2 82 AC
    // gives 0x2000 + 0x80 + 0x2C = 0x20AC. Lenient mode forgives just a sequence cut off at the
    // end and yields the bits read so far: E2 82 gives (2 << 6) + 2 = 0x82, while a stray 80 still
    // throws. Byte order marks are dropped in the middle of the text too. Positions are printed in
    // hex, so the byte after 26 letters is at 1a.
    const struct { std::string input; bool lenient; utf32 points; const char *error; } cases[] = {
        {"", false, {}, ""},
        {"A\x7F", false, {0x41, 0x7F}, ""},
        {raw({0xEF, 0xBB, 0xBF, 0x41}), false, {0x41}, ""},
        {raw({0x41, 0xEF, 0xBB, 0xBF, 0x42}), false, {0x41, 0x42}, ""},
        {raw({0xC3, 0xA9}), false, {0xE9}, ""},
        {raw({0xE2, 0x82, 0xAC}), false, {0x20AC}, ""},
        {raw({0xF4, 0x8F, 0xBF, 0xBF}), false, {0x10FFFF}, ""},
        // Accepted on purpose: overlong, surrogate, 5- and 6-byte forms.
        {raw({0xC0, 0x80}), false, {0}, ""},
        {raw({0xED, 0xA0, 0x80}), false, {0xD800}, ""},
        {raw({0xF8, 0x88, 0x80, 0x80, 0x80}), false, {0x200000}, ""},
        {raw({0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), false, {0x7FFFFFFF}, ""},
        {raw({0xFE, 0x83, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}), false, {0xFFFFFFFF}, ""},
        {raw({0x41, 0x80}), false, {}, "Bad UTF-8 code (80) at position 1"},
        {raw({0xC3, 0x28}), false, {}, "Bad UTF-8 code (28) at position 1"},
        {raw({0xFF}), false, {}, "Bad UTF-8 code (ff) at position 0"},
        {raw({0xE2, 0x82, 0xC3}), false, {}, "Bad UTF-8 code (c3) at position 2"},
        {std::string(26, 'a') + raw({0x80}), false, {}, "Bad UTF-8 code (80) at position 1a"},
        {raw({0xE2, 0x82}), false, {}, "Bad UTF-8 data. Ending sequence is incomplete"},
        {raw({0xC3}), false, {}, "Bad UTF-8 data. Ending sequence is incomplete"},
        {raw({0xE2, 0x82}), true, {0x82}, ""},
        {raw({0x41, 0xC3}), true, {0x41, 0x03}, ""},
        {raw({0xE2, 0x82, 0xAC}), true, {0x20AC}, ""},
        {raw({0x41, 0x80}), true, {}, "Bad UTF-8 code (80) at position 1"},
        {std::string("a\0b", 3), false, {0x61, 0, 0x62}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.input));
        utf32 points;
        EXPECT_EQ(decodeAllForms(c.input, c.lenient, points), c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(points, c.points);
        }
    }
}

TEST(Utf8Decode, FailureKeepsTheTarget)
{
    utf32 target{1, 2, 3};
    // The first byte is valid, so a decoder that wrote straight into the target would leave 0x41
    // there instead of the old three values.
    EXPECT_THROW(utf8ToUtf32(utf8(raw({0x41, 0x80})), target, false), badUnicodeData);
    EXPECT_THROW(utf8ToUtf32(utf8(raw({0xE2, 0x82})), target, false), badUnicodeData);
    EXPECT_EQ(target, (utf32{1, 2, 3}));
    // A successful call replaces the old contents rather than adding to them.
    utf8ToUtf32(utf8("x"), target, false);
    EXPECT_EQ(target, utf32{0x78});
}

TEST(Utf8Decode, NulTerminatedFormStopsAtNul)
{
    // The byte after the NUL is invalid by itself, so reading past the terminator would throw. A
    // null pointer counts as empty text.
    EXPECT_EQ(utf8ToUtf32("ab\0\x80", false), (utf32{0x61, 0x62}));
    EXPECT_EQ(utf8ToUtf32(static_cast<const char *>(nullptr), false), utf32());
}

TEST(Utf8Encode, LengthAtEachBoundary)
{
    // Rows sit on both sides of the points where the length grows: 7, 11, 16, 21, 26 and 31 bits
    // fit in one to six bytes, and the rest takes seven. The lead byte holds the length marker and
    // the top bits: 0x80 gives 0xC0 + (0x80 >> 6) = 0xC2.
    const struct { char32_t point; size_t length; unsigned char lead; } cases[] = {
        {0x0, 1, 0x00},        {0x7F, 1, 0x7F},        {0x80, 2, 0xC2},
        {0x7FF, 2, 0xDF},      {0x800, 3, 0xE0},       {0xFFFF, 3, 0xEF},
        {0x10000, 4, 0xF0},    {0x10FFFF, 4, 0xF4},    {0x1FFFFF, 4, 0xF7},
        {0x200000, 5, 0xF8},   {0x3FFFFFF, 5, 0xFB},   {0x4000000, 6, 0xFC},
        {0x7FFFFFFF, 6, 0xFD}, {0x80000000, 7, 0xFE},  {0xFFFFFFFF, 7, 0xFE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c.point));
        utf8 encoded;
        appendUtf8(c.point, encoded);
        // Fatal on purpose, because the next line reads the first byte and must not do so on an
        // empty result.
        ASSERT_EQ(encoded.size(), c.length);
        EXPECT_EQ(encoded[0], c.lead);
        // The leading x shows that the std::string form appends and keeps what was there.
        std::string asStd("x");
        appendUtf8(c.point, asStd);
        EXPECT_EQ(asStd, "x" + toStdString(encoded));
        // Values up to 31 bits come back unchanged through the decoder.
        if (c.point <= 0x7FFFFFFF && c.point != 0xFEFF) {
            // U+FEFF is kept out of this comparison because the decoder drops it as a byte order
            // mark and would return nothing.
            EXPECT_EQ(utf8ToUtf32(encoded, false), utf32{c.point});
        }
    }
    utf8 euro;
    appendUtf8(0x20AC, euro);
    EXPECT_EQ(toStdString(euro), raw({0xE2, 0x82, 0xAC}));
    utf8 top;
    appendUtf8(0x10FFFF, top);
    EXPECT_EQ(toStdString(top), raw({0xF4, 0x8F, 0xBF, 0xBF}));
}

TEST(Utf8Encode, ByteOrderMarkAndTargets)
{
    // The mark is written even when there are no points to follow it.
    EXPECT_EQ(toStdString(utf32ToUtf8(utf32(), true)), raw({0xEF, 0xBB, 0xBF}));
    EXPECT_EQ(utf32ToUtf8(utf32{0x41, 0xE9}, false), utf8(raw({0x41, 0xC3, 0xA9})));
    EXPECT_EQ(toStdString(utf32ToUtf8(utf32{0x41}, true)), raw({0xEF, 0xBB, 0xBF, 0x41}));

    utf8 target("old");
    // Unlike appendUtf8, the whole-string form replaces the target's old text.
    utf32ToUtf8(utf32{0x42}, target, false);
    EXPECT_EQ(target, "B");
    std::string stdTarget("old");
    utf32ToUtf8(utf32{0x42}, stdTarget, true);
    EXPECT_EQ(stdTarget, raw({0xEF, 0xBB, 0xBF, 0x42}));
}

TEST(Utf16Decode, SurrogatesOrderAndErrorsByTable)
{
    // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A unit that reads as FFFE
    // is a swapped mark and flips the byte order for what follows, wherever it stands; the row
    // with three marks flips three times. Errors show the unit after swapping, so 00DE is reported
    // as de00, and positions count units.
    const struct { std::u16string units; bool hostOrder; bool lenient; utf32 points; const char *error; }
        cases[] = {
        {u"", true, false, {}, ""},
        {{0x0041, 0x00E9, 0xFFFD}, true, false, {0x41, 0xE9, 0xFFFD}, ""},
        {{0xD83D, 0xDE00}, true, false, {0x1F600}, ""},
        {{0xD800, 0xDC00}, true, false, {0x10000}, ""},
        {{0xDBFF, 0xDFFF}, true, false, {0x10FFFF}, ""},
        {{0xFFFE, 0x4100}, true, false, {0x41}, ""},
        {{0x4100, 0x3DD8, 0x00DE}, false, false, {0x41, 0x1F600}, ""},
        {{0xFEFF, 0x0041, 0xFFFE, 0x4200, 0xFEFF, 0x0043}, false, false, {0x41, 0x42, 0x43}, ""},
        {{0xDE00}, true, false, {}, "Bad UTF-16 code (de00) at position 0"},
        {{0x0041, 0xD83D, 0x0041}, true, false, {}, "Bad UTF-16 code (41) at position 2"},
        {{0xD83D, 0xD83D}, true, false, {}, "Bad UTF-16 code (d83d) at position 1"},
        {{0xFFFE, 0x00DE}, true, false, {}, "Bad UTF-16 code (de00) at position 1"},
        {{0x0041, 0xD83D}, true, false, {}, "Bad UTF-16 data. Ending sequence is incomplete"},
        {{0x0041, 0xD83D}, true, true, {0x41}, ""},
        {{0xDE00}, true, true, {}, "Bad UTF-16 code (de00) at position 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.units.begin(), c.units.end())));
        const auto run = [&](auto decode) {
            // The 7 must survive a failure: an in-place form may not touch its target before it
            // succeeds, and in a returning form the assignment is never reached.
            utf32 target{7};
            try {
                decode(target);
                EXPECT_EQ(*c.error, '\0');
                EXPECT_EQ(target, c.points);
            } catch (const badUnicodeData &e) {
                EXPECT_STREQ(e.what(), c.error);
                EXPECT_EQ(target, utf32{7});
            }
        };
        run([&](utf32 &t) { utf16ToUtf32(utf16(c.units), t, c.hostOrder, c.lenient); });
        run([&](utf32 &t) { t = utf16ToUtf32(utf16(c.units), c.hostOrder, c.lenient); });
        run([&](utf32 &t) { utf16ToUtf32(c.units.data(), c.units.size(), t, c.hostOrder, c.lenient); });
        run([&](utf32 &t) { t = utf16ToUtf32(c.units.data(), c.units.size(), c.hostOrder, c.lenient); });
        // The pointer-only forms can take part in all rows because no row contains a zero unit.
        run([&](utf32 &t) { utf16ToUtf32(c.units.c_str(), t, c.hostOrder, c.lenient); });
        run([&](utf32 &t) { t = utf16ToUtf32(c.units.c_str(), c.hostOrder, c.lenient); });
    }
}

TEST(Utf16Encode, PairsMarksAndByteOrder)
{
    EXPECT_EQ(utf32ToUtf16(utf32{0x1F600}, false, true), utf16(u"\xD83D\xDE00"));
    // 0xFFFF is the last value to fit in one unit. 0x10000 has offset 0 and so gives the lowest
    // pair; 0x10FFFF has offset 0xFFFFF and gives the highest.
    EXPECT_EQ(utf32ToUtf16(utf32{0x41, 0xFFFF, 0x10000, 0x10FFFF}, false, true),
              utf16({0x0041, 0xFFFF, 0xD800, 0xDC00, 0xDBFF, 0xDFFF}));
    EXPECT_EQ(utf32ToUtf16(utf32{0x41}, true, true), utf16({0xFEFF, 0x0041}));
    // With host order off, the bytes of the mark and of both halves of a pair are swapped, but the
    // order of the units stays.
    EXPECT_EQ(utf32ToUtf16(utf32{0x41, 0x1F600}, true, false), utf16({0xFFFE, 0x4100, 0x3DD8, 0x00DE}));
    // Surrogate values pass as single units; values above U+10FFFF wrap.
    EXPECT_EQ(utf32ToUtf16(utf32{0xD800}, false, true), utf16({0xD800}));
    // The offset 0x100000 needs 21 bits, and just the low 20 go into the pair. They are zero, so
    // the result equals that of U+10000.
    EXPECT_EQ(utf32ToUtf16(utf32{0x110000}, false, true), utf16({0xD800, 0xDC00}));

    utf16 target(u"old");
    utf32ToUtf16(utf32{0x42}, target, false, true);
    EXPECT_EQ(target, utf16(u"B"));
}

TEST(Utf16Encode, RoundTripsEitherByteOrder)
{
    const utf32 points{0x41, 0xE9, 0x20AC, 0xFFFD, 0x10000, 0x1F600, 0x10FFFF};
    for (const bool withMark : {false, true})
        for (const bool hostOrder : {false, true}) {
            // With a mark the reader is told the wrong order deliberately, so the round trip
            // succeeds only if the mark corrects it.
            const utf16 units = utf32ToUtf16(points, withMark, hostOrder);
            // Without a mark the reader must be told the order; with one it finds it.
            const bool readOrder = withMark ? !hostOrder : hostOrder;
            EXPECT_EQ(utf16ToUtf32(units, readOrder, false), points) << withMark << hostOrder;
        }
}

TEST(Latin1, ToCodePointsInEveryForm)
{
    // The closing zero ends the pointer-only form below; the counted form is given 3 and must not
    // reach it.
    const unsigned char bytes[] = {0x41, 0xE9, 0xFF, 0};
    utf32 target{9};
    latin1ToUtf32(bytes, 3, target);
    EXPECT_EQ(target, (utf32{0x41, 0xE9, 0xFF}));
    target = {9};
    latin1ToUtf32(bytes, target);
    EXPECT_EQ(target, (utf32{0x41, 0xE9, 0xFF}));
    target = {9};
    // The explicit length 3 keeps the zero byte, which has to come out as code point 0.
    latin1ToUtf32(std::string("\xE9\0x", 3), target);
    EXPECT_EQ(target, (utf32{0xE9, 0, 0x78}));
    // The character-text form appends.
    target = {9};
    latin1ToUtf32("\xE9", target);
    EXPECT_EQ(target, (utf32{9, 0xE9}));
}

TEST(Latin1, FromUtf8WithFallback)
{
    // Points above 0xFF are cut to their low byte, so 20AC becomes AC, and with keepHigh off
    // results above 0x7F are dropped. Input that is not valid UTF-8 falls back as a whole: in a E9
    // b C3 A9 even the valid pair at the end keeps its two bytes.
    const struct { std::string input; bool keepHigh; std::string output; } cases[] = {
        {raw({0xC3, 0xA9}), true, raw({0xE9})},
        {raw({0xE9}), true, raw({0xE9})},
        {raw({0xC3, 0xA9}), false, ""},
        {raw({0xE9}), false, ""},
        {raw({0xE2, 0x82, 0xAC}), true, raw({0xAC})},
        {raw({'a', 0xC3, 0xA9, 'b'}), false, "ab"},
        {raw({'a', 0xE9, 'b', 0xC3, 0xA9}), true, raw({'a', 0xE9, 'b', 0xC3, 0xA9})},
        {raw({0xEF, 0xBB, 0xBF, 'x'}), true, "x"},
        {"plain", false, "plain"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(utf8ToLatin1(utf8(c.input), c.keepHigh), c.output) << testing::PrintToString(c.input);
}
