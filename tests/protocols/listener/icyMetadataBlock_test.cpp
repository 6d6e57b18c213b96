/*
 * Checks how metadata text is turned into a block for the stream: one length byte, the text, then
 * zeros up to a multiple of 16 bytes. A table covers the sizes around each step and around the
 * longest text that fits, and single tests look at where a longer text is cut. The last two tests
 * work on the text alone, reading the title out of it and breaking up closing sequences inside it.
 * The tests share only the small text builder and can run in any order.
 */
#include "protocols/listener/icyMetadataBlock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uniString::utf8;

namespace {

// "StreamTitle='" + title + "';" of exactly `length` bytes.
utf8 metadataOfLength(size_t length)
{
    // The frame takes 15 bytes, so length must be at least 15; a smaller one would wrap around in
    // the unsigned subtraction below.
    const std::string frame = "StreamTitle='';";
    return utf8("StreamTitle='" + std::string(length - frame.size(), 'x') + "';");
}

struct blockCase {
    size_t textLength;
    // Counts units of 16 bytes, and the rows follow text / 16 + 1: 15 gives 1, 16 gives 2 and 4079
    // gives 255. At least one zero thus follows the text. 4080 would need 256, which no byte can
    // hold, so such a text is cut to 4079.
    unsigned lengthByte;
    size_t blockSize;       // length byte included
    size_t carriedText;     // text bytes in the block
};

class IcyMetadataBlockSizes : public testing::TestWithParam<blockCase> {};

} // namespace

TEST_P(IcyMetadataBlockSizes, LengthBytePaddingAndText)
{
    const blockCase c = GetParam();
    const utf8 text = metadataOfLength(c.textLength);
    const std::vector<uint8_t> block = icyMetadataBlock(text);

    // Fatal on a mismatch, because the reads below index into the block by the expected sizes.
    ASSERT_EQ(block.size(), c.blockSize);
    EXPECT_EQ(block[0], c.lengthByte);
    EXPECT_EQ(block.size(), 1 + 16u * block[0]);
    const utf8 carried(block.data() + 1, c.carriedText);
    EXPECT_EQ(carried, fitIcyMetadataText(text));
    for (size_t i = 1 + c.carriedText; i < block.size(); ++i)
        ASSERT_EQ(block[i], 0) << "padding byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, IcyMetadataBlockSizes,
                         testing::Values(blockCase{15, 1, 17, 15},       // text + one zero
                                         blockCase{16, 2, 33, 16},       // text + 16 zeros
                                         blockCase{28, 2, 33, 28},
                                         blockCase{4079, 255, 4081, 4079},
                                         blockCase{4080, 255, 4081, 4079},
                                         blockCase{10000, 255, 4081, 4079}));

TEST(IcyMetadataBlock, TooLongTextKeepsItsClosingQuote)
{
    const utf8 fitted = fitIcyMetadataText(metadataOfLength(4080));
    // One byte too many costs one byte of the title, not of the closing, which moves up to offsets
    // 4077 and 4078.
    ASSERT_EQ(fitted.size(), 4079u);
    EXPECT_EQ(fitted.substr(0, 13), utf8("StreamTitle='"));
    EXPECT_EQ(fitted.substr(4077), utf8("';"));
}

TEST(IcyMetadataBlock, TooLongTextIsNotCutInsideACharacter)
{
    // Two-byte characters straddle the cut point at every parity.
    for (size_t lead : {0u, 1u}) {
        std::string title(lead, 'a');
        while (title.size() < 5000)
            title += "\xC3\xA9";
        const utf8 fitted = fitIcyMetadataText(utf8("StreamTitle='" + title + "';"));
        ASSERT_LE(fitted.size(), icyMetadataTextLimit);
        // The frame leaves 4064 bytes for the title. With no lead, 2032 two-byte characters fill
        // them; with a lead of one byte only 2031 fit, and the text ends one byte short of the
        // limit.
        ASSERT_GE(fitted.size(), icyMetadataTextLimit - 1);
        // The closing quote and semicolon are the last two bytes, so this is the title's end. 0xC3
        // there would be the first half of a character.
        const size_t lastTitleByte = fitted.size() - 3;
        EXPECT_NE(static_cast<unsigned char>(fitted[lastTitleByte]), 0xC3) << "lead " << lead;
    }
}

TEST(IcyMetadataBlock, TextWithoutClosingIsCutPlainly)
{
    const utf8 text(std::string(5000, 'y'));
    EXPECT_EQ(fitIcyMetadataText(text), utf8(std::string(4079, 'y')));
}

TEST(IcyMetadataBlock, UnchangedAndEmptyGiveTheSingleZero)
{
    EXPECT_EQ(icyUnchangedMetadataBlock(), std::vector<uint8_t>{0});
    EXPECT_EQ(icyMetadataBlock(utf8()), std::vector<uint8_t>{0});
}

TEST(IcyMetadataBlock, IntroAndBackupBlock)
{
    const std::vector<uint8_t> block = icyMetadataBlock(icyEmptyTitleText);
    // The explicit 17 keeps the final zero: 1 length byte, 15 of text and 1 of padding.
    const std::string expected("\x01StreamTitle='';\0", 17);
    EXPECT_EQ(std::string(block.begin(), block.end()), expected);
}

TEST(IcyMetadataBlock, TitleOfMetadata)
{
    // The title ends at the first quote followed by a semicolon, and without such a pair it is
    // empty, even if it was opened.
    struct { const char *text; const char *title; } cases[] = {
        {"StreamTitle='Artist - Song';", "Artist - Song"},
        {"StreamTitle='';", ""},
        {"StreamTitle='a';b';StreamUrl='x';", "a"},
        {"StreamTitle='open", ""},
        {"no title here", ""},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(icyTitleOfMetadata(utf8(c.text)), utf8(c.title)) << c.text;
}

// A title cannot end the StreamTitle field early and add fields of its own.
TEST(IcyMetadataBlock, OnlyTheTextsOwnClosingSequenceStays)
{
    // A space goes between quote and semicolon wherever the pair occurs except at the very end of
    // the text. Position alone decides, so a pair in the middle is broken up even in text without
    // a field, and quotes without a semicolon stay.
    const struct {
        const char *text, *expected;
    } cases[] = {
        {"StreamTitle='A3 - T3';StreamUrl='http://evil.example/';X='';",
         "StreamTitle='A3 - T3' ;StreamUrl='http://evil.example/' ;X='';"},
        {"StreamTitle='Rock';';", "StreamTitle='Rock' ;';"},
        {"StreamTitle='Guns N'' Roses';", "StreamTitle='Guns N'' Roses';"},
        {"StreamTitle='';", "StreamTitle='';"},
        {"';';", "' ;';"},
        {"';", "';"},
        {"", ""},
        {"no closing ';' here", "no closing ' ;' here"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(icySingleFieldText(utf8(c.text)), utf8(c.expected)) << c.text;
}
