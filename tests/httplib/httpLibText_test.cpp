/*
 * Checks the number, clock and text helpers on their own, without sockets. Lengths go through a
 * table that runs each text against a base and an inclusive cap, including values on both sides of
 * INT64_MAX.
 */
#include "httplib/httpLibText.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

struct lengthCase {
    const char *text;
    int base;
    int64_t cap;
    bool ok;
    int64_t value;
};

TEST(HttpLengths, AreWholeNumbersWithinTheirCap)
{
    const lengthCase cases[] = {
        {"0", 10, 10, true, 0},
        {" 10 ", 10, 10, true, 10},
        {"11", 10, 10, false, 0},
        {"5", 16, 4, false, 0},        // a single digit above the cap
        {"", 10, 10, false, 0},
        {"-1", 10, 10, false, 0},
        {"+1", 10, 10, false, 0},
        {"1 2", 10, 100, false, 0},
        {"9223372036854775807", 10, INT64_MAX, true, INT64_MAX},
        {"9223372036854775808", 10, INT64_MAX, false, 0},
        {"1a", 16, 100, true, 26},
        {"FF", 16, 255, true, 255},
        {"1g", 16, 100, false, 0},
        {"ffffffffffffffffff", 16, INT64_MAX, false, 0},
    };
    for (const lengthCase &c : cases) {
        SCOPED_TRACE(c.text);
        // A sentinel no case expects: a refused text must leave the output untouched, so -7 has to
        // survive.
        int64_t value = -7;
        const bool ok = c.base == 10 ? httpLib::parseDecimalLength(c.text, c.cap, value)
                                     : httpLib::parseHexLength(c.text, c.cap, value);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(value, c.ok ? c.value : -7);
    }
}

TEST(HttpClock, DifferencesAreRightAcrossTheWrap)
{
    // Unsigned subtraction wraps modulo 2^32: from 0xFFFFFFF0 it takes 0x10 steps to reach zero
    // and 0x10 more to 0x10, so 0x20.
    EXPECT_EQ(httpLib::msSince(0xFFFFFFF0u, 0x10u), 0x20u);
    EXPECT_EQ(httpLib::msSince(5u, 5u), 0u);
}

TEST(HttpText, RefusesLineBreaksAndNul)
{
    EXPECT_NO_THROW(httpLib::refuseLineBreaks("x", "fine text"));
    EXPECT_THROW(httpLib::refuseLineBreaks("x", "a\rb"), std::invalid_argument);
    EXPECT_THROW(httpLib::refuseLineBreaks("x", "a\nb"), std::invalid_argument);
    EXPECT_THROW(httpLib::refuseLineBreaks("x", std::string("a\0b", 3)), std::invalid_argument);
}

} // namespace
