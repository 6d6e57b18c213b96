// The framed message collector fed from a byte string: whole, byte by byte
// and cut at every offset, with garbage before a sync byte, never asking for
// a byte past the end of its message, and refusing one past the limit.
#include "protocols/source/hvanMessageCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string framed(uint16_t type, const std::string &payload)
{
    std::vector<uint8_t> out;
    formMessage(payload.data(), payload.size(), type, out);
    return std::string(out.begin(), out.end());
}

// Hands out the input up to a limit that the test moves on, and records
// how far the collector has read.
struct feed {
    std::string input;
    size_t at = 0;
    size_t available = 0;

    size_t operator()(uint8_t *into, size_t wanted)
    {
        const size_t n = std::min(wanted, available - at);
        std::memcpy(into, input.data() + at, n);
        at += n;
        return n;
    }
};

std::string text(const std::vector<uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

using status = hvanMessageCollector::status;

TEST(HvanMessageCollector, MessagesCutAtEveryOffsetAfterGarbage)
{
    const std::string first = framed(0x7000, "audio bytes"), second = framed(0x3902, std::string(300, 'm'));
    const std::string input = std::string("\x01\x02\x00\x5B", 4) + first + "zz" + second;
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        feed source{input, 0, cut};
        hvanMessageCollector collector;
        std::vector<std::string> got;
        for (int step = 0; step < 2; ++step) {
            for (;;) {
                const status s = collector.fill(std::ref(source));
                ASSERT_NE(s, status::tooLarge) << "cut " << cut;
                if (s == status::needMore)
                    break;
                got.push_back(text(collector.message()));
                // Nothing of the next message was taken with this one.
                EXPECT_EQ(source.at, got.size() == 1 ? 4 + first.size() : input.size()) << "cut " << cut;
                collector.clear();
            }
            source.available = input.size();
        }
        EXPECT_EQ(got, std::vector<std::string>({first, second})) << "cut " << cut;
    }
}

TEST(HvanMessageCollector, ByteByByte)
{
    const std::string input = "garbage" + framed(0x5001, "pass") + framed(0x7000, "");
    feed source{input, 0, 0};
    hvanMessageCollector collector;
    std::vector<std::string> got;
    while (source.available < input.size()) {
        ++source.available;
        if (collector.fill(std::ref(source)) == status::complete) {
            got.push_back(text(collector.message()));
            collector.clear();
        }
    }
    EXPECT_EQ(got, std::vector<std::string>({framed(0x5001, "pass"), framed(0x7000, "")}));
}

TEST(HvanMessageCollector, AMessagePastTheLimitIsRefusedOneBytePastIt)
{
    hvanMessageCollector collector(256);
    const std::string atLimit = framed(0x7000, std::string(256, 'a'));
    feed fits{atLimit, 0, atLimit.size()};
    EXPECT_EQ(collector.fill(std::ref(fits)), status::complete);
    collector.clear();

    const std::string over = framed(0x7000, std::string(300, 'a'));
    feed source{over, 0, over.size()};
    EXPECT_EQ(collector.fill(std::ref(source)), status::tooLarge);
    EXPECT_EQ(collector.message().size(), 256u + 7u + 1u);
    EXPECT_EQ(source.at, 256u + 7u + 1u);
}

} // namespace
