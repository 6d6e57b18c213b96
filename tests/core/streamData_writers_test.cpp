// What each write puts into the three rings of a stream, whom it wakes, and
// where a new reader starts near the 2^32 wrap.
#include "storeTestSupport.h"

#include "core/hvanMessage.h"

#include <stdexcept>

namespace {

using namespace storetest;

// Reads the positions from `from` up to but not including `to`. Positions are running 32-bit
// totals and only the mask turns them into indexes, so the loop stops on equality, not on
// less-than: a range that crosses the 2^32 wrap still works, while a `from` beyond `to` would run
// almost the whole way round.
bytes ringBytes(const streamData::ringBuffer &ring, uint32_t from, uint32_t to)
{
    bytes out;
    for (uint32_t p = from; p != to; ++p)
        out.push_back(ring.data[p & ring.mask]);
    return out;
}

// Builds the expected bytes with formMessage, so the tests compare whole messages, framing
// included, with what a ring holds.
bytes dataMessage(const bytes &payload, uint16_t type = 0x7000)
{
    bytes message;
    formMessage(payload.data(), payload.size(), type, message);
    return message;
}

class writersTest : public storeTest {};

TEST_F(writersTest, RawAudioIsCutIntoDataMessagesEachAFrameStart)
{
    streamData *s = icySource(1);
    bytes audio(40000);
    // The pattern repeats every 256 bytes, which does not divide 16377: the second piece starts
    // with 249 and the third with 242, so a piece that is swapped or cut elsewhere fails the
    // comparison.
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = static_cast<uint8_t>(i);
    s->writeRawData(audio.data(), audio.size());

    const streamData::ringBuffer raw = s->getRawRingBuffer();
    EXPECT_EQ(raw.total, 40000u);
    EXPECT_EQ(ringBytes(raw, 0, raw.total), audio);
    const streamData::ringBuffer framed = s->getRingBuffer3901();
    // 16377 + 16377 + 7246 payload bytes, 7 framing bytes each.
    EXPECT_EQ(framed.total, 40000u + 3 * hvanMessage::framingSize);
    const bytes expected = [&] {
        bytes all = dataMessage(bytes(audio.begin(), audio.begin() + 16377));
        const bytes second = dataMessage(bytes(audio.begin() + 16377, audio.begin() + 32754));
        const bytes third = dataMessage(bytes(audio.begin() + 32754, audio.end()));
        all.insert(all.end(), second.begin(), second.end());
        all.insert(all.end(), third.begin(), third.end());
        return all;
    }();
    EXPECT_EQ(ringBytes(framed, 0, framed.total), expected);
    EXPECT_EQ(ringBytes(s->getRingBuffer3902(), 0, framed.total), expected);
    // A new reader starts on a message: here the oldest of the three.
    EXPECT_EQ(s->getClientStartPosition3902(), 0u);
    EXPECT_EQ(s->getClientStartPositionRaw(), 0u);
}

TEST_F(writersTest, FramedDataMessageGoesWholeToTheFramedRingsAndItsPayloadToTheRawRing)
{
    streamData *s = framedSource(1, mp3Setup());
    const bytes payload{1, 2, 3, 4, 5};
    const bytes message = dataMessage(payload);
    s->writeHvanPacket(message);
    EXPECT_EQ(ringBytes(s->getRawRingBuffer(), 0, s->getRawRingBuffer().total), payload);
    EXPECT_EQ(ringBytes(s->getRingBuffer3901(), 0, s->getRingBuffer3901().total), message);
    EXPECT_EQ(ringBytes(s->getRingBuffer3902(), 0, s->getRingBuffer3902().total), message);

    // An empty payload adds nothing to the raw ring.
    s->writeHvanPacket(dataMessage(bytes()));
    EXPECT_EQ(s->getRawRingBuffer().total, 5u);
    EXPECT_EQ(s->getRingBuffer3902().total, message.size() + hvanMessage::framingSize);

    // A message shorter than its header says is refused before anything is written.
    bytes cut = dataMessage(bytes(100, 9));
    // The full message is 107 bytes, 100 of payload and 7 of framing. Cutting it to 50 leaves the
    // header in place, still announcing 100.
    cut.resize(50);
    EXPECT_THROW(s->writeHvanPacket(cut), std::runtime_error);
    // Two bytes are fewer than the framing alone takes, so this is refused as well.
    EXPECT_THROW(s->writeHvanPacket(bytes{0x5A, 0}), std::runtime_error);
    EXPECT_EQ(s->getRawRingBuffer().total, 5u);
}

TEST_F(writersTest, PassedThroughMessagesSkipTheRawRingAndTheDirectory)
{
    streamData *s = icySource(1, {{"icy-pub", "1"}});
    // Drops whatever calls came from setting up the source, so that the check below sees only
    // those of the write.
    directory.calls.clear();
    g_now += 1000;
    const bytes message = dataMessage(bytes{7, 7}, 0x3901);
    s->writeFramedPacket(message);
    EXPECT_EQ(s->getRawRingBuffer().total, 0u);
    EXPECT_EQ(s->getRingBuffer3901().total, message.size());
    EXPECT_EQ(s->getRingBuffer3902().total, message.size());
    EXPECT_TRUE(directory.calls.empty());
    // An empty packet is accepted here without an exception and leaves the totals alone, whereas
    // writeHvanPacket throws on input that is too short.
    s->writeFramedPacket(bytes());
    EXPECT_EQ(s->getRingBuffer3902().total, message.size());
}

TEST_F(writersTest, EveryWriteWakesTheWaitersOfTheRingsItWrote)
{
    streamData *s = icySource(1);
    // One signal for each ring, so that a wake-up can be told apart by ring. All three wait from
    // position 0 while the rings are still empty.
    streamData::signal raw, r3901, r3902;
    s->waitForDataRaw(raw, 0);
    s->waitForData3901(r3901, 0);
    s->waitForData3902(r3902, 0);
    s->writeFramedPacket(dataMessage(bytes{1}, 0x3901));
    EXPECT_FALSE(isSignalled(raw));
    EXPECT_TRUE(isSignalled(r3901));
    EXPECT_TRUE(isSignalled(r3902));
    // Clearing resets the signal but not its registration: neither is registered again, yet the
    // raw write below must signal both. The raw signal has not fired so far and needs no clearing.
    r3901.clear();
    r3902.clear();
    const uint8_t audio[3] = {1, 2, 3};
    s->writeRawData(audio, 0);   // nothing written: nobody woken
    EXPECT_FALSE(isSignalled(raw));
    EXPECT_FALSE(isSignalled(r3902));
    s->writeRawData(audio, sizeof audio);
    EXPECT_TRUE(isSignalled(raw));
    EXPECT_TRUE(isSignalled(r3901));
    EXPECT_TRUE(isSignalled(r3902));
    s->stopWaitingRaw(raw);
    s->stopWaiting3901(r3901);
    s->stopWaiting3902(r3902);
    s->stopWaitingRTMP(raw);   // not registered there: no effect
}

TEST_F(writersTest, StartPositionNearTheWrapComesFromTheTestHook)
{
    // Set before the source is created, because the new stream's rings take their first total from
    // it. The value lies 2501 below 2^32, so the third chunk of 1000 crosses the wrap.
    streamData::setRingStartTotal(0xFFFFFFFFu - 2500);
    set("fixedbuffersize", "65536");
    streamData *s = icySource(1);
    EXPECT_EQ(s->getClientStartPositionRaw(), 0xFFFFFFFFu - 2500);   // nothing written yet
    const bytes chunk(1000, 1);
    for (int i = 0; i < 5; ++i)
        s->writeRawData(chunk.data(), chunk.size());
    // Five starts 1000 apart across the wrap: span 4000, a = 16384 * 6 / 4000,
    // capped at 5: the oldest start.
    EXPECT_EQ(s->getClientStartPositionRaw(), 0xFFFFFFFFu - 2500);
    // 5000 bytes from 2501 below the wrap end at 5000 - 2501 = 2499.
    EXPECT_EQ(s->getRawRingBuffer().total, 2499u);
    const streamData::ringBuffer raw = s->getRawRingBuffer();
    // As plain numbers the position is far above the total. Only the difference modulo 2^32 gives
    // the true distance of 5000, well within the 65536 byte ring.
    EXPECT_FALSE(raw.hasFallenBehind(0xFFFFFFFFu - 2500));
    EXPECT_EQ(raw.available(0xFFFFFFFFu - 2500), 5000u);
}

} // namespace
