// The chunk writer's exact bytes (chunk cutting, the three basic header
// forms, the little-endian message stream ID, extended timestamps), the
// header readers on the same layouts, and the debug descriptions.
#include "protocols/listener/rtmpChunk.h"

#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uniString::utf8;
using bytes = std::vector<uint8_t>;

namespace {

// Starts from an empty vector each time, so the offsets the tests use count from the first header
// byte. Unless a test passes a chunk size, payloads are cut at 128 bytes.
bytes chunks(uint32_t csid, uint32_t msid, uint8_t type, uint32_t timestamp, const bytes &payload,
             uint32_t chunkSize = 128)
{
    bytes out;
    writeChunks(csid, msid, type, timestamp, chunkSize, payload.data(), payload.size(), out);
    return out;
}

// Byte i is i * 7 + 1 modulo 256. As 7 is odd, no value repeats within 256 bytes, so a cut made at
// the wrong offset shows up in a slice comparison.
bytes filled(size_t size)
{
    bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    return out;
}

bytes slice(const bytes &b, size_t from, size_t count)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

TEST(rtmpChunk, ALongMessageIsCutIntoAFullChunkAndContinuations)
{
    const bytes payload = filled(300);
    const bytes out = chunks(3, 1, 20, 0x010203, payload);
    // 300 bytes split as 128 + 128 + 44. The first chunk has a 1-byte basic header plus 11 bytes
    // of message header, and the two continuations have one byte each.
    ASSERT_EQ(out.size(), 12u + 128 + 1 + 128 + 1 + 44);
    // Timestamp and length are big-endian (300 is 0x00012C), while the message stream ID 1 puts
    // its low byte first.
    EXPECT_EQ(slice(out, 0, 12), (bytes{0x03, 0x01, 0x02, 0x03, 0x00, 0x01, 0x2C, 20, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(slice(out, 12, 128), slice(payload, 0, 128));
    // 0xC3 is header form 3 in the top two bits with chunk stream 3 below. It sits at 12 + 128 =
    // 140, and the next one at 141 + 128 = 269.
    EXPECT_EQ(out[140], 0xC3);
    EXPECT_EQ(slice(out, 141, 128), slice(payload, 128, 128));
    EXPECT_EQ(out[269], 0xC3);
    EXPECT_EQ(slice(out, 270, 44), slice(payload, 256, 44));

    // An empty payload still yields a complete header.
    EXPECT_EQ(chunks(2, 0, 4, 0, {}), (bytes{0x02, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0}));
    EXPECT_EQ(chunks(3, 0, 20, 0, filled(128)).size(), 12u + 128);   // exactly one chunk
}

TEST(rtmpChunk, BasicHeadersTakeOneTwoOrThreeBytes)
{
    EXPECT_EQ(slice(chunks(63, 0, 8, 0, filled(1)), 0, 1), (bytes{63}));
    // From 64 on, the low six bits hold a marker and the ID follows less 64: marker 0 with one
    // byte reaches 319 (255 + 64), marker 1 with two bytes, low one first, starts at 320 (256 is
    // 00 01).
    EXPECT_EQ(slice(chunks(64, 0, 8, 0, filled(1)), 0, 2), (bytes{0x00, 0x00}));
    EXPECT_EQ(slice(chunks(319, 0, 8, 0, filled(1)), 0, 2), (bytes{0x00, 0xFF}));
    EXPECT_EQ(slice(chunks(320, 0, 8, 0, filled(1)), 0, 3), (bytes{0x01, 0x00, 0x01}));
    const bytes wide = chunks(65599, 0x04030201, 8, 0, filled(129));
    EXPECT_EQ(slice(wide, 0, 3), (bytes{0x01, 0xFF, 0xFF}));
    EXPECT_EQ(slice(wide, 10, 4), (bytes{0x01, 0x02, 0x03, 0x04}));   // message stream ID, little-endian
    // With 129 payload bytes one is left for a continuation, which repeats the whole three-byte
    // basic header: 0xC1 is form 3 with marker 1.
    EXPECT_EQ(slice(wide, 3 + 11 + 128, 3), (bytes{0xC1, 0xFF, 0xFF}));

    // The IDs lie on both sides of each change of form, so a reader that assumes a fixed basic
    // header length fails here.
    for (const uint32_t id : {2u, 63u, 64u, 319u, 320u, 65599u}) {
        const bytes out = chunks(id, 7, 20, 5, filled(3));
        EXPECT_EQ(chunkStreamId(out.data()), id);
        EXPECT_EQ(chunkHeaderSize(out.data()), basicHeaderSize(out.data()) + 11);
        EXPECT_EQ(chunkMessageStreamId(out.data()), 7);
        EXPECT_EQ(chunkMessageLength(out.data()), 3);
        EXPECT_EQ(chunkMessageTypeId(out.data()), 20);
        EXPECT_EQ(chunkTimestamp(out.data()), 5u);
    }
}

TEST(rtmpChunk, LargeTimestampsGoInTheExtendedFieldOfEveryChunk)
{
    const bytes out = chunks(3, 0, 8, 16777216, filled(200));
    EXPECT_EQ(slice(out, 1, 3), (bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(slice(out, 12, 4), (bytes{0x01, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(hasExtendedTimestamp(out.data()));
    // The continuation repeats it, as readers of extended timestamps expect.
    EXPECT_EQ(slice(out, 16 + 128, 5), (bytes{0xC3, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_EQ(out.size(), 16u + 128 + 5 + 72);
    // One below the mark fits the header itself.
    EXPECT_EQ(slice(chunks(3, 0, 8, 16777214, {}), 1, 3), (bytes{0xFF, 0xFF, 0xFE}));
    // 0xFFFFFF is itself the mark for an extended timestamp, so this value can't stay in the
    // header: 12 + 4 bytes.
    EXPECT_EQ(chunks(3, 0, 8, 16777215, {}).size(), 16u);
}

TEST(rtmpChunk, ShortHeadersLackTheirMissingFields)
{
    // The top two bits give forms 1, 2 and 3. Form 1 lacks the message stream ID, form 2 also
    // lacks length and type, and form 3 has nothing after the basic header. Numeric readers report
    // an absent field as -1, but an absent timestamp as 0.
    const uint8_t fmt1[] = {0x43, 0, 0, 9, 0, 0, 5, 20};
    const uint8_t fmt2[] = {0x83, 0xFF, 0xFF, 0xFF};
    const uint8_t fmt3[] = {0xC3};
    EXPECT_EQ(chunkFmt(fmt1), 1);
    EXPECT_EQ(messageHeaderSize(fmt1), 7u);
    EXPECT_EQ(chunkMessageLength(fmt1), 5);
    EXPECT_EQ(chunkMessageStreamId(fmt1), -1);
    EXPECT_EQ(chunkTimestamp(fmt1), 9u);
    EXPECT_EQ(chunkMessageLength(fmt2), -1);
    EXPECT_EQ(chunkMessageTypeId(fmt2), -1);
    EXPECT_TRUE(hasExtendedTimestamp(fmt2));
    EXPECT_EQ(chunkHeaderSize(fmt3), 1u);
    EXPECT_FALSE(hasExtendedTimestamp(fmt3));
    EXPECT_EQ(chunkTimestamp(fmt3), 0u);
}

TEST(rtmpChunk, DescriptionsShowWhatThePayloadHolds)
{
    rtmpMessage message;
    message.type = 6;
    // The first four bytes are big-endian 0x002625A0 = 2500000, and the fifth is the limit type.
    message.payload = {0x00, 0x26, 0x25, 0xA0, 0x02};
    EXPECT_EQ(describeMessage(message), utf8("msg type=6\nacknowledgement window size=2500000\nlimit type=2\n"));
    message.type = 1;
    message.payload = {0x00, 0x80};   // too short for its number: the type line only
    EXPECT_EQ(describeMessage(message), utf8("msg type=1\n"));
    message.type = 20;
    // An AMF0 string (marker 2, two-byte length, "hi") and then a null (marker 5), which appears
    // as an empty line.
    message.payload = {0x02, 0x00, 0x02, 'h', 'i', 0x05};
    EXPECT_EQ(describeMessage(message), utf8("msg type=20\nINVOKE(\n\thi\n\n)"));
    // The string claims nine bytes and has none, so the error text takes the place of the whole
    // INVOKE block.
    message.payload = {0x02, 0x00, 0x09};
    EXPECT_EQ(describeMessage(message), utf8("msg type=20\nException:  Insufficient data for AMF0 string marker.\n"));
    message.payload = filled(17);
    EXPECT_EQ(hexDump(message).substr(0, 10), utf8("\n 1  8  f "));
    EXPECT_EQ(hexDump(message).size(), 2u + 17 * 3);
}

} // namespace
