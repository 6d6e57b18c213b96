#include "metadata/id3v2.h"

#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using ID3V2::decodeFrameData;
using ID3V2::textVector;
using uniString::utf8;
using bytes = std::vector<unsigned char>;

namespace {

textVector decode(const bytes &payload, const char *format)
{
    return decodeFrameData(payload.data(), payload.size(), format);
}

struct decodeCase {
    const char *format;
    bytes payload;
    textVector expected;
};

TEST(Id3v2Decoder, DecodesEachLetter)
{
    const decodeCase cases[] = {
        {"es+", {0x00, 'a', 0x00, 'b', 0x00}, {"a", "b"}},
        {"es", {0x00, 0xe9, 0x00}, {"\xc3\xa9"}},                                    // ISO-8859-1
        {"es", {0x01, 0xff, 0xfe, 'A', 0x00, 0x00, 0x00}, {"A"}},                    // UTF-16, LE mark
        {"es", {0x01, 0xfe, 0xff, 0x00, 'A', 0x00, 0x00}, {"A"}},                    // UTF-16, BE mark
        {"es", {0x01, 'A', 0x00, 0xac, 0x20}, {"A\xe2\x82\xac"}},                    // UTF-16 without mark: LE
        {"es", {0x02, 0x00, 'A', 0xd8, 0x3d, 0xde, 0x00}, {"A\xf0\x9f\x98\x80"}},    // UTF-16BE, a pair
        {"es", {0x03, 0xc3, 0xa9, 0x00, 'x'}, {"\xc3\xa9"}},                         // UTF-8
        {"ess", {0x03, 'd', 0x00, 'v'}, {"d", "v"}},                                 // no final terminator
        {"u", {0xe9}, {"\xc3\xa9"}},
        {"elss", {0x00, 'e', 'n', 'g', 0x00, 'h', 'i'}, {"eng", "", "hi"}},
        {"lc", {0x01, 'e', 'n', 0x07}, {"", "7"}},                                   // not a language code
        {"l", {'{', 'a', 'b'}, {}},                                                  // "{" lies above "z"
        {"c", {0xff}, {"255"}},
        {"b", {0x00, 0x80}, {"AIA="}},
        {"y", {0x01, 0x00}, {"256"}},
        {"y", {0x01, 0, 0, 0, 0, 0, 0, 0, 0x02}, {"2"}},                             // last eight bytes
        {"y", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {"18446744073709551615"}},
        {"ucy", {'a', 0x00, 0x05, 0x00, 0x00, 0x01, 0x00}, {"a", "5", "256"}},      // a POPM frame
        {"s+", {'a', 0x00, 'b', 0x00, 0x00}, {"a", "b"}},                            // trailing empties dropped
        {"e s +", {0x00, 'a', 0x00, 'b'}, {"a", "b"}},                              // blanks are skipped over
        {"x+", {'a', 0x00}, {}},                                                     // repeat of nothing ends
        {"+s", {'a', 0x00}, {}},
        {"esc", {0x00, 'a'}, {"a"}},                                                 // stops when bytes run out
        {"es", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(decode(c.payload, c.format), c.expected);
    }
}

TEST(Id3v2Decoder, RaisesOnBadData)
{
    try {
        decode({0x00, 'e'}, "el");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "not enough data");
    }
    try {
        decode({0x04, 'a'}, "es");
        FAIL();
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "unknown encoding 4");
    }
    EXPECT_THROW(decode({0x03, 0xc3}, "es"), uniString::badUnicodeData);                  // cut UTF-8
    EXPECT_THROW(decode({0x01, 0x00, 0xdc, 0x00, 0x00}, "es"), uniString::badUnicodeData); // lone low surrogate
    EXPECT_THROW(decode({0x02, 0xd8, 0x3d}, "es"), uniString::badUnicodeData);             // cut pair
}

// A missing terminator at the end of the payload is consumed only as far as
// bytes remain; the walk then stops instead of running past the payload.
TEST(Id3v2Decoder, MissingTerminatorNeverConsumesPastThePayload)
{
    EXPECT_EQ(decode({0x01, 'A', 0x00, 0x42}, "es+c"), (textVector{"A"}));
    EXPECT_EQ(decode({0x01, 'A', 0x00, 0x00, 0x00, 0x42}, "esc"), (textVector{"A", "66"}));
    EXPECT_EQ(decode({0x00, 'a'}, "esc"), (textVector{"a"}));
}

// Every prefix of real frames, each in a buffer of exactly its size so that
// the sanitizers see any read past the end.
TEST(Id3v2Decoder, EveryPrefixOfAFrameDecodesOrFailsCleanly)
{
    struct frame {
        const char *format;
        bytes payload;
        textVector whole;
    };
    const frame frames[] = {
        // COMM in UTF-16 with byte-order marks: encoding, language, description, text.
        {"elss",
         {0x01, 'e', 'n', 'g', 0xff, 0xfe, 'd', 0x00, 0x00, 0x00, 0xff, 0xfe, 'h', 0x00, 0x3d, 0xd8, 0x00, 0xde, 0x00,
          0x00},
         {"eng", "d", "h\xf0\x9f\x98\x80"}},
        // TXXX in UTF-16BE, then a list of UTF-8 texts.
        {"ess", {0x02, 0x00, 'r', 0x00, 0x00, 0x00, '1', 0x00, '.', 0x00, '5'}, {"r", "1.5"}},
        {"es+", {0x03, 'a', 0xc3, 0xa9, 0x00, 0xe2, 0x82, 0xac, 0x00, 'z'}, {"a\xc3\xa9", "\xe2\x82\xac", "z"}},
        {"eu+lcby", {0x01, 'a', 0x00, 'b', 0x00, 0x00}, {"a", "b"}},
    };
    for (const auto &f : frames) {
        SCOPED_TRACE(f.format);
        EXPECT_EQ(decode(f.payload, f.format), f.whole);
        for (size_t length = 0; length < f.payload.size(); ++length) {
            const bytes prefix(f.payload.begin(), f.payload.begin() + length);
            try {
                const textVector texts = decode(prefix, f.format);
                EXPECT_LE(texts.size(), f.whole.size() + 1) << "prefix " << length;
            } catch (const std::runtime_error &) {
                // a cut code sequence or language code is a clean failure
            }
        }
    }
}

TEST(Id3v2Base64, EncodesAndAppends)
{
    const struct {
        bytes input;
        const char *expected;
    } cases[] = {
        {{0x00, 0x80}, "AIA="}, {{'a', 'b', 'c'}, "YWJj"}, {{}, ""}, {{0xff}, "/w=="}, {{0xfb, 0xff, 0xbf, 0x00}, "+/+/AA=="}};
    for (const auto &c : cases) {
        utf8 out("x");
        ID3V2::base64Encode(c.input.data(), c.input.size(), out);
        EXPECT_EQ(out, utf8("x") + c.expected);
    }
}

} // namespace
