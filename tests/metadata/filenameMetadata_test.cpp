/*
 * Drives a parser that compiles a filename pattern and then matches text against it, leaving a map
 * from tag names to captured text. One table pairs pattern and data with either the tokens or the
 * exact failure text, and a second covers patterns that must not compile. Other tests look at
 * state: setPattern comes before parse, and captured tokens stay in the parser until a later parse
 * succeeds. The last test feeds seeded random titles through a bare title pattern and compares the
 * result with the trimmed input.
 */
#include "metadata/filenameMetadata.h"

#include "platform/stringUtil.h"
#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>

using uniString::utf8;
using tokens = filenameMetadata::tokenMap_t;

namespace {

struct patternCase {
    const char *pattern;
    const char *data;
    tokens expected;        // when error is null
    const char *error;      // the exact failure text, or null for success
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of patternCase. Without it a failing row would show as raw bytes.
std::ostream &operator<<(std::ostream &out, const patternCase &c)
{
    return out << "pattern \"" << c.pattern << "\" data \"" << c.data << "\"";
}

class PatternTable : public testing::TestWithParam<patternCase> {};

TEST_P(PatternTable, GivesTokensOrError)
{
    const patternCase &c = GetParam();
    filenameMetadata parser;
    // A throw here is not caught, so a row whose pattern fails to compile ends as an unexpected
    // exception, not as a match for its error text. Such patterns belong in the badPattern table.
    parser.setPattern(c.pattern);
    if (c.error) {
        try {
            parser.parse(c.data);
            FAIL() << "parse succeeded";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    } else {
        parser.parse(c.data);
        // The whole map is compared, so a stray token fails the row too, for instance one stored
        // for %# or for a group that was skipped.
        EXPECT_EQ(parser.getTokens(), c.expected);
    }
}

// The rows show matching that settles from the right: %R - %N splits "X - Y - Z" at the last
// separator, giving "X - Y" and "Z", and abc against "xxabc" leaves "xx" over at the front.
// Captures are trimmed; a blank one gives neither token nor error, while empty data for %N is an
// error. %# takes a number but stores nothing. Failure texts print tag names in place of pattern
// letters, so %N reads %TIT2, and %Y reads %YEAR although its token is TYER.
INSTANTIATE_TEST_SUITE_P(
    FilenameMetadata, PatternTable,
    testing::Values(
        patternCase{"%N", "  Artist - Song \t", {{"TIT2", "Artist - Song"}}, nullptr},
        patternCase{"%N", " \t ", {}, nullptr},
        patternCase{"%N", "", {}, "Premature end of data (%TIT2)"},
        patternCase{"%R - %N", "Artist - Title", {{"TPE1", "Artist"}, {"TIT2", "Title"}}, nullptr},
        patternCase{"%R - %N", "X - Y - Z", {{"TPE1", "X - Y"}, {"TIT2", "Z"}}, nullptr},
        patternCase{"%R - %N", "Title", {}, "Premature end of data (%TPE1 - )"},
        patternCase{"%N (%Y)", "Song (1999)", {{"TIT2", "Song"}, {"TYER", "1999"}}, nullptr},
        patternCase{"[%# - ]%N", "07 - Title", {{"TIT2", "Title"}}, nullptr},
        patternCase{"[%# - ]%N", "Title", {{"TIT2", "Title"}}, nullptr},
        patternCase{"%N.mp3", "song.ogg", {}, "Parse error, symbol not found (%TIT2.mp3) (song.ogg)"},
        patternCase{"%N.mp3", "song.mp3.bak", {},
                    "Parse error, data skipped to find symbol (%TIT2.mp3) (song.mp3.bak)"},
        patternCase{"abc", "xxabc", {}, "Data extends beyond pattern (xx)"},
        patternCase{"%A%N", "AB", {{"TALB", "A"}, {"TIT2", "B"}}, nullptr},
        patternCase{"", "", {}, nullptr},
        patternCase{"", "abc", {}, "Data extends beyond pattern (abc)"},
        patternCase{"*", "anything at all", {}, nullptr},
        patternCase{"*", "", {}, "Premature end of data (*)"},
        patternCase{"%N[ - %A]", "Song - Album", {{"TIT2", "Song - Albu"}}, nullptr},
        // A five-digit run: the year is its rightmost four digits, so the
        // title keeps the first one.
        patternCase{"%N%Y", "Take 12345", {{"TIT2", "Take 1"}, {"TYER", "2345"}}, nullptr},
        patternCase{"%N %Y", "Song 12a34", {}, "Parse error, symbol not found (%TIT2 %YEAR) (Song 12a34)"},
        patternCase{"%G/%R - %A/%N.mp3", "Jazz/Band - Live/Intro.mp3",
                    {{"TCON", "Jazz"}, {"TPE1", "Band"}, {"TALB", "Live"}, {"TIT2", "Intro"}}, nullptr},
        patternCase{"%# %N", "12 Song", {{"TIT2", "Song"}}, nullptr},
        patternCase{"100%% %N", "100% Pure", {{"TIT2", "Pure"}}, nullptr},
        patternCase{"100%%", "x", {}, "Parse error, symbol not found (100%) (x)"},
        // Literals compare code points exactly: case matters and multi-byte
        // characters are one position each.
        patternCase{"%R – %N", "Sigur Rós – Glósóli", {{"TPE1", "Sigur Rós"}, {"TIT2", "Glósóli"}}, nullptr},
        patternCase{"%N.MP3", "song.mp3", {}, "Parse error, symbol not found (%TIT2.MP3) (song.mp3)"},
        // The later of two elements with the same name wins unless empty.
        patternCase{"%N - %N", "First - Second", {{"TIT2", "Second"}}, nullptr},
        patternCase{"%N -%N", "First - ", {{"TIT2", "First"}}, nullptr},
        patternCase{"[]%N", "Song", {{"TIT2", "Song"}}, nullptr},
        patternCase{"[(%Y) ]%N", "(2001) Odyssey", {{"TYER", "2001"}, {"TIT2", "Odyssey"}}, nullptr},
        patternCase{"[(%Y) ]%N", "Odyssey", {{"TIT2", "Odyssey"}}, nullptr},
        // A group whose children do not line up starts again further left.
        patternCase{"[%Y-]%N", "1999x-Song", {{"TIT2", "1999x-Song"}}, nullptr},
        patternCase{"%N[ab]", "xab_b", {}, "Parse error, data skipped to find symbol (%TIT2[ab]) (xab_b)"}));

struct badPattern {
    const char *pattern;
    const char *error;
};

TEST(FilenameMetadataPattern, BadPatternsFailWithTheirText)
{
    // An unknown symbol is reported after decoding: a letter such as x appears as itself, while
    // the space, the brace and the accented character appear as decimal code points. The two bytes
    // c3 a9 therefore give the single number 233.
    const badPattern cases[] = {
        {"%n", "Unknown symbol %n"},
        {"%", "Bad pattern. Trailing %"},
        {"%N%", "Bad pattern. Trailing %"},
        {"a]", "Unmatched ']' in pattern"},
        {"[a", "Unterminated optional sequence in pattern"},
        {"[[a]]", "Optional sequences cannot be nested in pattern"},
        {"% ", "Unknown symbol %32"},
        {"%x", "Unknown symbol %x"},
        {"%{", "Unknown symbol %123"},
        {"%\xc3\xa9", "Unknown symbol %233"},
    };
    for (const auto &c : cases) {
        filenameMetadata parser;
        try {
            parser.setPattern(c.pattern);
            // Unlike FAIL, this does not return from the test, so the remaining patterns still
            // run.
            ADD_FAILURE() << "pattern \"" << c.pattern << "\" compiled";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << "pattern \"" << c.pattern << "\"";
        }
    }
}

TEST(FilenameMetadataPattern, InvalidUtf8RaisesTheDecoderError)
{
    filenameMetadata parser;
    EXPECT_THROW(parser.setPattern("%N\xff"), uniString::badUnicodeData);
    // A good pattern has to be in place now, so that the next throw can come only from the data:
    // 0xe9 opens a three-byte sequence and the text ends right there.
    parser.setPattern("%N");
    EXPECT_THROW(parser.parse("caf\xe9"), uniString::badUnicodeData);
}

TEST(FilenameMetadataTokens, FailedParseKeepsPreviousTokens)
{
    filenameMetadata parser;
    parser.setPattern("%R - %N");
    parser.parse("Artist - Title");
    EXPECT_THROW(parser.parse("no separator"), std::runtime_error);
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ(parser.getTokens(), (tokens{{"TPE1", "Artist"}, {"TIT2", "Title"}}));

    // A new pattern does not touch the tokens either.
    parser.setPattern("%N");
    EXPECT_EQ(parser.countTokens(), 2u);
    // Blank data matches %N without capturing text. That counts as a success, so the two old
    // tokens are replaced by none.
    parser.parse("   ");
    EXPECT_EQ(parser.countTokens(), 0u);
}

TEST(FilenameMetadataTokens, ReadingAMissingTokenAddsIt)
{
    filenameMetadata parser;
    parser.setPattern("%N");
    parser.parse("Song");
    // The read itself inserts TCON with empty text, as std::map does, which takes the count from
    // one to two.
    EXPECT_EQ(parser["TCON"], "");
    EXPECT_EQ(parser.countTokens(), 2u);
    parser["TCON"] = "Jazz";
    EXPECT_EQ(parser.getTokens().at("TCON"), "Jazz");
    parser.deleteToken("TCON");
    // The name is already gone, so this call checks that deleting an absent token changes nothing.
    parser.deleteToken("TCON");
    EXPECT_EQ(parser.getTokens(), (tokens{{"TIT2", "Song"}}));
}

TEST(FilenameMetadataTokens, OptionalGroupCapturesDoNotLeakIntoLaterParses)
{
    filenameMetadata parser;
    parser.setPattern("[%R - ]%N");
    parser.parse("Artist - Title");
    EXPECT_EQ(parser.getTokens(), (tokens{{"TPE1", "Artist"}, {"TIT2", "Title"}}));
    // There is no separator this time, so the group is skipped and TPE1 from the first parse must
    // not show up again.
    parser.parse("Title");
    EXPECT_EQ(parser.getTokens(), (tokens{{"TIT2", "Title"}}));
}

// Random valid UTF-8 (no byte-order mark, which the decoder drops, and no
// surrogates) with white space sprinkled in, especially at both ends.
utf8 randomTitle(std::mt19937 &random)
{
    static const char32_t blanks[] = {' ', '\t', '\n', '\v', '\f', '\r'};
    // Length 0 is drawn about once in 13 titles and supplies the empty input that the test expects
    // to fail.
    std::uniform_int_distribution<int> length(0, 12);
    std::uniform_int_distribution<int> kind(0, 5);
    uniString::utf32 points;
    const int n = length(random);
    for (int k = 0; k < n; ++k) {
        char32_t point = 0;
        // The bounds keep the text encodable: 0xe000 is the first code point after the surrogates,
        // 0xfefe the last before the byte-order mark, and no case yields zero.
        switch (kind(random)) {
        case 0: point = blanks[random() % 6]; break;
        case 1: point = std::uniform_int_distribution<char32_t>(0x20, 0x7e)(random); break;
        case 2: point = std::uniform_int_distribution<char32_t>(0x80, 0x7ff)(random); break;
        case 3: point = std::uniform_int_distribution<char32_t>(0xe000, 0xfefe)(random); break;
        case 4: point = std::uniform_int_distribution<char32_t>(0x10000, 0x10ffff)(random); break;
        default: point = std::uniform_int_distribution<char32_t>(0x1, 0x1f)(random); break;
        }
        points.push_back(point);
    }
    return uniString::utf32ToUtf8(points, false);
}

TEST(FilenameMetadataTitle, TitlePatternGivesTheTrimmedInputForAnyUtf8)
{
    // With a fixed seed the engine gives the same sequence on each run, so a failing round can be
    // repeated.
    std::mt19937 random(20240305);
    for (int round = 0; round < 2000; ++round) {
        const utf8 title = randomTitle(random);
        filenameMetadata parser;
        parser.setPattern("%N");
        // Empty and blank titles part ways here: "" makes parse throw, whereas a title of white
        // space alone parses and ends with no tokens.
        if (title.empty()) {
            EXPECT_THROW(parser.parse(title), std::runtime_error);
            continue;
        }
        parser.parse(title);
        // The library's own trimming serves as the reference, so the parser and trimWhitespace
        // must agree on which characters are white space.
        const utf8 trimmed = trimWhitespace(title);
        if (trimmed.empty())
            EXPECT_EQ(parser.countTokens(), 0u);
        else
            EXPECT_EQ(parser.getTokens(), (tokens{{"TIT2", trimmed}})) << toStdString(title);
    }
}

} // namespace
