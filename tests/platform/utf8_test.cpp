/*
 * Checks how the utf8 string type is built, compared and joined with std::string and C text, above
 * all where zero bytes, null pointers or high bytes are involved.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

using uniString::utf8;

TEST(Utf8, KeepsNulFromStdStringButStopsAtNulOfCText)
{
    const std::string withNul("ab\0cd", 5);
    EXPECT_EQ(utf8(withNul).size(), 5u);
    EXPECT_EQ(utf8("ab\0cd").size(), 2u);
}

TEST(Utf8, NullPointerRules)
{
    const utf8 abc("abc");
    const char *none = nullptr;
    // A null pointer on the right adds nothing, but on the left it throws.
    EXPECT_EQ(abc + none, abc);
    utf8 grown(abc);
    grown += none;
    EXPECT_EQ(grown, abc);
    EXPECT_THROW(none + abc, std::logic_error);
    EXPECT_TRUE(utf8() == none);
    EXPECT_TRUE(utf8() == "");
}

TEST(Utf8, EqualityWithCText)
{
    const utf8 abc("abc");
    EXPECT_TRUE(abc == "abc");
    EXPECT_FALSE(abc == "ab");
    EXPECT_FALSE(abc == "abcd");
}

TEST(Utf8, HighBytesPassUnchanged)
{
    std::string raw;
    // Covers the whole upper half, including bytes that form no valid sequence, so joining must
    // not validate.
    for (int b = 0x80; b <= 0xFF; ++b)
        raw.push_back(static_cast<char>(b));
    const utf8 text = std::string("x") + utf8(raw);
    EXPECT_EQ(uniString::toStdString(text), "x" + raw);
}

TEST(Utf8, MixedConcatenationOrder)
{
    EXPECT_EQ(uniString::toStdString(std::string("a") + utf8("b") + "c" + std::string("d")), "abcd");
    EXPECT_EQ(uniString::endOfLine(), std::string(1, '\x0A'));
    EXPECT_THROW(uniString::throwRuntimeError(utf8("boom")), std::runtime_error);
}
