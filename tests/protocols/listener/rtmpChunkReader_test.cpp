// Reassembly of chunks into messages: the same byte stream fed whole, byte by
// byte and split at every offset gives the same messages, with chunk
// streams interleaved, short headers inheriting per chunk stream, extended
// timestamps on continuation chunks, a Set Chunk Size applied to what
// follows, and every bound and protocol fault refused with its text.
#include "protocols/listener/rtmpChunkReader.h"

#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uniString::utf8;
using bytes = std::vector<uint8_t>;

namespace {

const utf8 prefix("[T]");
// The reader's message length limit in these tests.
constexpr uint32_t limit = 4096;

bytes filled(size_t size, uint8_t seed)
{
    bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 13 + seed);
    return out;
}

void append(bytes &out, const bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

bytes range(const bytes &b, size_t from, size_t count)
{
    return bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

// Headers written by hand, so the reader is not checked against the writer.
bytes fmt0(uint8_t csid, uint32_t timestamp, uint32_t length, uint8_t type, uint32_t msid)
{
    return {csid,
            static_cast<uint8_t>(timestamp >> 16), static_cast<uint8_t>(timestamp >> 8), static_cast<uint8_t>(timestamp),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
            type,
            static_cast<uint8_t>(msid), static_cast<uint8_t>(msid >> 8), static_cast<uint8_t>(msid >> 16),
            static_cast<uint8_t>(msid >> 24)};
}

bytes fmt1(uint8_t csid, uint32_t delta, uint32_t length, uint8_t type)
{
    return {static_cast<uint8_t>(0x40 | csid),
            static_cast<uint8_t>(delta >> 16), static_cast<uint8_t>(delta >> 8), static_cast<uint8_t>(delta),
            static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
            type};
}

bytes fmt2(uint8_t csid, uint32_t delta)
{
    return {static_cast<uint8_t>(0x80 | csid), static_cast<uint8_t>(delta >> 16), static_cast<uint8_t>(delta >> 8),
            static_cast<uint8_t>(delta)};
}

bytes fmt3(uint8_t csid) { return {static_cast<uint8_t>(0xC0 | csid)}; }

bytes be32(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

// Feeds the pieces in order and collects what comes out, applying a Set
// Chunk Size the way the connection does.
std::vector<rtmpMessage> feed(rtmpChunkReader &reader, const std::vector<bytes> &pieces)
{
    std::vector<rtmpMessage> out;
    for (const bytes &piece : pieces) {
        size_t offset = 0;
        while (offset < piece.size()) {
            size_t consumed = 0;
            rtmpMessage message;
            const auto status = reader.read(piece.data() + offset, piece.size() - offset, consumed, message);
            offset += consumed;
            if (status == rtmpChunkReader::status::needMore) {
                EXPECT_EQ(offset, piece.size());
                break;
            }
            if (message.type == rtmpType::setChunkSize)
                reader.setChunkSize(readUInt32BE(message.payload.data()));
            out.push_back(message);
        }
    }
    return out;
}

std::vector<rtmpMessage> feedWhole(const bytes &stream)
{
    rtmpChunkReader reader(prefix, limit);
    return feed(reader, {stream});
}

struct expected {
    uint32_t csid;
    uint32_t msid;
    uint8_t type;
    uint32_t timestamp;
    bytes payload;
};

void expectMessages(const std::vector<rtmpMessage> &got, const std::vector<expected> &want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("message " + std::to_string(i));
        EXPECT_EQ(got[i].chunkStreamId, want[i].csid);
        EXPECT_EQ(got[i].messageStreamId, want[i].msid);
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(got[i].timestamp, want[i].timestamp);
        EXPECT_EQ(got[i].payload, want[i].payload);
    }
}

// Two messages interleaved chunk by chunk on streams 3 and 4, then one that
// inherits everything through a fmt-3 header, a zero-length message, a Set
// Chunk Size of 1000 and a message that then fits one chunk.
struct session {
    bytes stream;
    std::vector<expected> messages;
};

session interleavedSession()
{
    const bytes a = filled(300, 1), b = filled(200, 2), c = filled(300, 3), d = filled(300, 4);
    session s;
    append(s.stream, fmt0(3, 1000, 300, 20, 0));
    append(s.stream, range(a, 0, 128));
    append(s.stream, fmt0(4, 500, 200, 8, 1));
    append(s.stream, range(b, 0, 128));
    append(s.stream, fmt3(3));
    append(s.stream, range(a, 128, 128));
    append(s.stream, fmt3(4));
    append(s.stream, range(b, 128, 72));
    append(s.stream, fmt3(3));
    append(s.stream, range(a, 256, 44));
    // A new message on stream 3 with no header fields: all inherited, and
    // the timestamp advances by the last delta (the fmt-0 time).
    append(s.stream, fmt3(3));
    append(s.stream, range(c, 0, 128));
    append(s.stream, fmt3(3));
    append(s.stream, range(c, 128, 128));
    append(s.stream, fmt3(3));
    append(s.stream, range(c, 256, 44));
    append(s.stream, fmt1(4, 10, 0, 8));
    append(s.stream, fmt0(2, 0, 4, rtmpType::setChunkSize, 0));
    append(s.stream, be32(1000));
    append(s.stream, fmt2(3, 7));
    append(s.stream, d);
    s.messages = {
        {4, 1, 8, 500, b},
        {3, 0, 20, 1000, a},
        {3, 0, 20, 2000, c},
        {4, 1, 8, 510, {}},
        {2, 0, rtmpType::setChunkSize, 0, be32(1000)},
        {3, 0, 20, 2007, d},
    };
    return s;
}

TEST(rtmpChunkReader, WholeByteByByteAndEverySplitGiveTheSameMessages)
{
    const session s = interleavedSession();
    expectMessages(feedWhole(s.stream), s.messages);

    std::vector<bytes> single;
    for (uint8_t byte : s.stream)
        single.push_back({byte});
    rtmpChunkReader byteReader(prefix, limit);
    expectMessages(feed(byteReader, single), s.messages);

    for (size_t cut = 1; cut < s.stream.size(); ++cut) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        rtmpChunkReader reader(prefix, limit);
        expectMessages(feed(reader, {range(s.stream, 0, cut), range(s.stream, cut, s.stream.size() - cut)}),
                       s.messages);
    }
}

TEST(rtmpChunkReader, AMessageIsHandedOutOnlyWithItsLastByte)
{
    const session s = interleavedSession();
    rtmpChunkReader reader(prefix, limit);
    rtmpMessage message;
    size_t consumed = 0;
    // The first message out (stream 4's) ends with byte 12+128+12+128+1+128+1+72.
    const size_t end = 12 + 128 + 12 + 128 + 1 + 128 + 1 + 72;
    EXPECT_EQ(reader.read(s.stream.data(), end - 1, consumed, message), rtmpChunkReader::status::needMore);
    EXPECT_EQ(consumed, end - 1);
    EXPECT_EQ(reader.read(s.stream.data() + end - 1, s.stream.size() - (end - 1), consumed, message),
              rtmpChunkReader::status::messageReady);
    EXPECT_EQ(consumed, 1u);   // the bytes of the next chunk stay with the caller
    EXPECT_EQ(message.chunkStreamId, 4u);
}

TEST(rtmpChunkReader, ExtendedTimestampsAreReadOnContinuationChunks)
{
    const bytes payload = filled(300, 9);
    bytes stream = fmt0(5, 0xFFFFFF, 300, 8, 1);
    append(stream, be32(0xFFFFFFF0));
    append(stream, range(payload, 0, 128));
    append(stream, fmt3(5));
    append(stream, be32(0xFFFFFFF0));
    append(stream, range(payload, 128, 128));
    append(stream, fmt3(5));
    append(stream, be32(0xFFFFFFF0));
    append(stream, range(payload, 256, 44));
    // A delta across the 32-bit wrap.
    append(stream, fmt1(5, 0x20, 1, 8));
    append(stream, {0xAA});
    expectMessages(feedWhole(stream), {{5, 1, 8, 0xFFFFFFF0, payload}, {5, 1, 8, 0x10, {0xAA}}});

    // And what the writer makes reads back the same.
    bytes written;
    writeChunks(70, 3, 8, 20000000, 128, payload.data(), payload.size(), written);
    expectMessages(feedWhole(written), {{70, 3, 8, 20000000, payload}});
}

TEST(rtmpChunkReader, AnAbortDropsThePartMessageOfItsStream)
{
    const bytes payload = filled(200, 5);
    bytes stream = fmt0(3, 0, 200, 20, 0);
    append(stream, range(payload, 0, 128));
    rtmpChunkReader reader(prefix, limit);
    EXPECT_TRUE(feed(reader, {stream}).empty());
    reader.abortMessage(3);
    bytes again = fmt0(3, 0, 2, 20, 0);
    append(again, {7, 8});
    expectMessages(feed(reader, {again}), {{3, 0, 20, 0, {7, 8}}});
}

std::string failure(const bytes &stream)
{
    return coretest::thrownText([&] { feedWhole(stream); });
}

TEST(rtmpChunkReader, ProtocolFaultsAndBoundsAreRefused)
{
    bytes mismatch = fmt0(3, 0, 200, 20, 0);
    append(mismatch, filled(128, 0));
    append(mismatch, fmt1(3, 0, 199, 20));
    bytes typeMismatch = fmt0(3, 0, 200, 20, 0);
    append(typeMismatch, filled(128, 0));
    append(typeMismatch, fmt1(3, 0, 200, 18));
    bytes streamMismatch = fmt0(3, 0, 200, 20, 0);
    append(streamMismatch, filled(128, 0));
    append(streamMismatch, fmt0(3, 0, 200, 20, 2));
    bytes tooManyStreams;
    for (uint8_t id = 2; id < 2 + rtmpChunkReader::maxChunkStreams + 1; ++id)
        append(tooManyStreams, fmt0(id, 0, 0, 20, 0));

    EXPECT_EQ(failure(fmt2(3, 0)), "[T] No message length for chunk with chunk stream ID 3");
    EXPECT_EQ(failure(fmt3(9)), "[T] No message length for chunk with chunk stream ID 9");
    EXPECT_EQ(failure(fmt1(3, 0, 1, 20)), "[T] No message stream ID for chunk with chunk stream ID 3");
    EXPECT_EQ(failure(mismatch),
              "[T] mismatch message length for chunk with chunk stream ID 3 initially got 200 then received 199");
    EXPECT_EQ(failure(typeMismatch),
              "[T] mismatch message type ID for chunk with chunk stream ID 3 initially got 20 then received 18");
    EXPECT_EQ(failure(streamMismatch),
              "[T] mismatch message stream ID for chunk with stream ID 3 initially got 0 then received 2");
    // Refused at the header, before a byte of the payload is held.
    EXPECT_EQ(failure(fmt0(3, 0, limit + 1, 20, 0)),
              "[T] message length 4097 on chunk stream ID 3 is over the limit of 4096 bytes");
    EXPECT_EQ(failure(fmt0(3, 0, 0xFFFFFF, 20, 0)),
              "[T] message length 16777215 on chunk stream ID 3 is over the limit of 4096 bytes");
    EXPECT_EQ(failure(tooManyStreams), "[T] more than 16 chunk streams");

    rtmpChunkReader reader(prefix, limit);
    EXPECT_EQ(coretest::thrownText([&] { reader.setChunkSize(0); }),
              "[T] Set Chunk Size 0 is out of range (1 to 16777215)");
    EXPECT_EQ(coretest::thrownText([&] { reader.setChunkSize(0x80000000u); }),
              "[T] Set Chunk Size 2147483648 is out of range (1 to 16777215)");
    reader.setChunkSize(1);
    bytes tiny = fmt0(3, 0, 3, 20, 0);
    append(tiny, {1});
    append(tiny, fmt3(3));
    append(tiny, {2});
    append(tiny, fmt3(3));
    append(tiny, {3});
    expectMessages(feed(reader, {tiny}), {{3, 0, 20, 0, {1, 2, 3}}});

    // The limit itself is taken, in one chunk of the largest chunk size too.
    reader.setChunkSize(rtmpChunkReader::maxChunkSize);
    bytes longest = fmt0(3, 0, limit, 20, 0);
    append(longest, filled(limit, 6));
    expectMessages(feed(reader, {longest}), {{3, 0, 20, 0, filled(limit, 6)}});
}

} // namespace
