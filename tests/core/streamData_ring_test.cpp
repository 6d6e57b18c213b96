// The ring of a stream on its own: positions across the 2^32 wrap, frame
// starts and the new reader's start position, the fallen-behind test and the
// wake-up protocol.
#include "core/streamRing.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <cstdint>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

bool isSignalled(streamRing::signal &s)
{
    pollfd p{s.getReadFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

uint8_t patternAt(uint32_t position)
{
    return static_cast<uint8_t>(position * 2654435761u >> 24);
}

// Writes `count` frames of `length` bytes, each a frame start, carrying the
// pattern of their positions.
void writeFrames(streamRing &ring, unsigned count, size_t length)
{
    for (unsigned i = 0; i < count; ++i) {
        const uint32_t at = ring.getDescriptor().total;
        bytes frame(length);
        for (size_t k = 0; k < length; ++k)
            frame[k] = patternAt(at + static_cast<uint32_t>(k));
        ring.write(frame.data(), frame.size(), true);
    }
}

TEST(streamRingTest, WritePieceIsAQuarterOfTheRingWithinBounds)
{
    EXPECT_EQ(streamRing::writePiece(2), 1u);
    EXPECT_EQ(streamRing::writePiece(4), 1u);
    EXPECT_EQ(streamRing::writePiece(16384), 4096u);
    EXPECT_EQ(streamRing::writePiece(65536), 16384u);
    EXPECT_EQ(streamRing::writePiece(1u << 31), 16384u);
}

struct startCase {
    const char *name;
    uint32_t ringSize;
    uint32_t startTotal;
    unsigned frames;
    size_t frameLength;
    unsigned expectedFramesBehind;   // 0: the total (no usable frame start)
};

class streamRingStartTest : public ::testing::TestWithParam<startCase> {};

TEST_P(streamRingStartTest, NewReaderStartsOnAFrameAQuarterBehind)
{
    const startCase &c = GetParam();
    streamRing ring(c.ringSize, c.startTotal);
    writeFrames(ring, c.frames, c.frameLength);
    const uint32_t total = ring.getDescriptor().total;
    const uint32_t expected =
        total - static_cast<uint32_t>(c.expectedFramesBehind * c.frameLength);
    EXPECT_EQ(ring.clientStartPosition(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    table, streamRingStartTest,
    ::testing::Values(
        startCase{"empty", 65536, 0, 0, 1000, 0},
        startCase{"emptyNearWrap", 65536, 0xFFFFFF00u, 0, 1000, 0},
        // The piece of 16384 bytes leaves 49152 readable bytes: of the 100
        // starts the 49 newest are usable (the oldest 49000 behind the
        // total), span = 48000, a = 16384 * 50 / 48000 = 17 frames behind.
        startCase{"evenSpacing", 65536, 0, 100, 1000, 17},
        startCase{"evenSpacingAcrossWrap", 65536, 0xFFFFFFFFu - 30000, 100, 1000, 17},
        // 16 MiB ring with 2000 starts: 4194304 * 2001 exceeds 32 bits.
        // span = 1999 * 1000, a = floor(4194304 * 2001 / 1999000) = 4198
        // capped at n = 2000: the oldest start, 2000 frames behind.
        startCase{"productAbove32Bits", 1u << 24, 0, 2000, 1000, 2000},
        // One frame start only: span 0, the newest (and only) start.
        startCase{"singleFrame", 65536, 0xFFFFFFF0u, 1, 100, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(streamRingTest, FrameStartsOnBothSidesOfTheWrapStayWhileReadable)
{
    streamRing ring(4096, 0xFFFFFFFFu - 1500);   // piece 1024, readable 3072
    writeFrames(ring, 3, 1000);                   // starts at -1501, -501, +499
    const std::deque<uint32_t> starts = ring.frameStarts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0], 0xFFFFFFFFu - 1500);
    EXPECT_EQ(starts[2], 499u);
    EXPECT_EQ(ring.clientStartPosition(), 0xFFFFFFFFu - 500);   // span 2000, a = 2
    // The total is now 1499 past the wrap; one more frame puts the first
    // start 4000 behind, outside the readable 3072 bytes.
    writeFrames(ring, 1, 1000);
    ring.clientStartPosition();
    const std::deque<uint32_t> after = ring.frameStarts();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after.front(), 0xFFFFFFFFu - 500);
}

TEST(streamRingTest, BytesReadBackAcrossTheWrap)
{
    streamRing ring(1024, 0xFFFFFFFFu - 299);   // piece 256, readable 768
    const uint32_t first = ring.getDescriptor().total;
    writeFrames(ring, 3, 200);   // the total passes 2^32 in the second frame
    streamRing::descriptor d = ring.getDescriptor();
    EXPECT_EQ(d.total, 300u);
    ASSERT_FALSE(d.hasFallenBehind(first));
    EXPECT_EQ(d.available(first), 600u);
    for (uint32_t p = first; p != d.total; ++p)
        ASSERT_EQ(d.data[p & d.mask], patternAt(p)) << "position " << p;

    writeFrames(ring, 3, 200);
    d = ring.getDescriptor();
    EXPECT_TRUE(d.hasFallenBehind(first));
    // Usable starts 300, 500, 700: span 400, a = 256 * 4 / 400 = 2.
    const uint32_t start = ring.clientStartPosition();
    EXPECT_EQ(start, 500u);
    for (uint32_t p = start; p != d.total; ++p)
        ASSERT_EQ(d.data[p & d.mask], patternAt(p)) << "position " << p;
}

TEST(streamRingTest, FallenBehindCountsTheWriterPieceAndPositionsAhead)
{
    streamRing::descriptor d{nullptr, 5, 65535, 65536};   // piece 16384
    EXPECT_FALSE(d.hasFallenBehind(5));
    EXPECT_FALSE(d.hasFallenBehind(5 - 49152u));          // exactly size - piece behind
    EXPECT_TRUE(d.hasFallenBehind(5 - 49153u));
    EXPECT_TRUE(d.hasFallenBehind(6));                    // ahead of the total
    EXPECT_EQ(d.available(0xFFFFFFFBu), 10u);             // across the wrap
}

TEST(streamRingTest, LargeWriteIsPublishedInPiecesAndSkipsFrameStartsItOverwrote)
{
    streamRing ring(64, 0);   // piece 16, readable 48
    writeFrames(ring, 4, 10);
    writeFrames(ring, 1, 200);   // longer than the ring
    EXPECT_EQ(ring.getDescriptor().total, 240u);
    // The last frame began 200 bytes back: not readable any more.
    EXPECT_EQ(ring.clientStartPosition(), 240u);
}

// A reader copies before it sends; the total read after the copy decides
// whether the writer could have reached the copied bytes meanwhile.
TEST(streamRingTest, ACopyIsIntactUntilTheWriterCouldReachItsStart)
{
    streamRing ring(1024, 0xFFFFFFFFu - 100);   // piece 256, readable 768
    writeFrames(ring, 4, 200);                   // across the wrap
    const uint32_t total = ring.getDescriptor().total;
    const uint32_t from = total - 768;
    bytes out(768);
    ring.copy(from, out.data(), out.size());     // across the end of the storage too
    for (uint32_t i = 0; i < out.size(); ++i)
        ASSERT_EQ(out[i], patternAt(from + i)) << "offset " << i;
    EXPECT_TRUE(ring.intactFrom(from));
    writeFrames(ring, 1, 1);
    EXPECT_FALSE(ring.intactFrom(from));
    EXPECT_TRUE(ring.intactFrom(from + 1));
}

TEST(streamRingTest, AWaitAsksForBytesBeyondTheReadersPositionAcrossTheWrap)
{
    streamRing ring(4096, 0xFFFFFF00u);
    const uint32_t position = ring.getDescriptor().total;
    const dataWait wait = ring.waitFor(position, 0x200);
    EXPECT_EQ(wait.source, &ring.wakeSource());
    EXPECT_EQ(wait.threshold, ring.total() + 0x200);
    writeFrames(ring, 1, 0x200);   // the visible total wraps past 0
    EXPECT_EQ(ring.total(), wait.threshold);
    EXPECT_LT(ring.getDescriptor().total, position);
}

class streamRingWaitTest : public ::testing::Test {
protected:
    streamRing ring{4096, 0xFFFFFFF0u};
    streamRing::signal signal;

    void writeOne()
    {
        const uint8_t b = 1;
        ring.write(&b, 1, true);
    }
};

TEST_F(streamRingWaitTest, ReaderAtTheLiveEdgeIsRegisteredAndWokenByTheNextWrite)
{
    ring.waitForData(signal, ring.getDescriptor().total);
    EXPECT_FALSE(isSignalled(signal));
    EXPECT_EQ(ring.waiterCount(), 1u);
    writeOne();
    EXPECT_EQ(ring.wakeWaiters(), 1u);
    EXPECT_TRUE(isSignalled(signal));
    // The signal stays registered for later writes until the reader leaves.
    signal.clear();
    EXPECT_EQ(ring.wakeWaiters(), 1u);
    EXPECT_TRUE(isSignalled(signal));
    ring.stopWaiting(signal);
    EXPECT_EQ(ring.waiterCount(), 0u);
    ring.stopWaiting(signal);   // absent: no effect
}

TEST_F(streamRingWaitTest, ReaderBehindIsSignalledAtOnceAndNotRegistered)
{
    const uint32_t before = ring.getDescriptor().total;
    for (int i = 0; i < 32; ++i)
        writeOne();   // the total wraps past 0
    ASSERT_LT(ring.getDescriptor().total, before);
    ring.waitForData(signal, before);
    EXPECT_TRUE(isSignalled(signal));
    EXPECT_EQ(ring.waiterCount(), 0u);
}

TEST_F(streamRingWaitTest, EmptyWriteChangesNothing)
{
    const uint32_t before = ring.getDescriptor().total;
    ring.write(nullptr, 0, true);
    EXPECT_EQ(ring.getDescriptor().total, before);
    EXPECT_TRUE(ring.frameStarts().empty());
}

TEST(streamRingTest, WidenNamesPositionsNearTheTotalOnBothSidesOfTheWrap)
{
    const uint64_t total = (uint64_t(1) << 32) + 10;   // visible total 10
    EXPECT_EQ(streamRing::widen(10, total), total);
    EXPECT_EQ(streamRing::widen(0xFFFFFFF6u, total), total - 20);
    EXPECT_EQ(streamRing::widen(30, total), total + 20);
}

} // namespace
