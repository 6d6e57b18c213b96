/*
 * Encodes and decodes RTMP chunk headers byte by byte and cuts whole messages into chunks. The
 * header accessors build on one another and keep no state: chunkFmt and basicHeaderSize look at
 * the first byte, and the field readers add the basic header's size to find their offset. On the
 * way out both writeMessage forms end in writeChunks, which appends to the caller's vector and
 * leaves what it already holds. describeMessage and hexDump turn a message into log text, where an
 * AMF payload that fails to decode yields an exception line.
 */
#include "protocols/listener/rtmpChunk.h"

#include "config/config.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"
#include "protocols/listener/AMFEncoding.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

using uniString::utf8;

namespace {

// The value 3 in the top two bits, where chunkFmt reads it back; fmt 0 needs no constant, as its
// bits are zero.
constexpr uint8_t fmt3Bits = 0xC0;
// The longer forms store the ID minus 64, so one extra byte reaches 64 + 255 = 319 and the
// three-byte form starts at 320.
constexpr uint32_t oneByteIdLimit = 64;
constexpr uint32_t twoByteIdLimit = 320;

// Picks the shortest form that holds the ID. The caller passes 2 or more, because 0 and 1 in the
// low six bits announce the longer forms.
void appendBasicHeader(std::vector<uint8_t> &out, uint8_t fmtBits, uint32_t chunkStreamId)
{
    if (chunkStreamId < oneByteIdLimit) {
        out.push_back(static_cast<uint8_t>(fmtBits | chunkStreamId));
    } else if (chunkStreamId < twoByteIdLimit) {
        out.push_back(fmtBits);
        out.push_back(static_cast<uint8_t>(chunkStreamId - oneByteIdLimit));
    } else {
        // ID 1000 becomes 936 = 0x3A8 and is written as A8 03; chunkStreamId gets back 168 + 256 *
        // 3 + 64 = 1000.
        const uint32_t id = chunkStreamId - oneByteIdLimit;
        out.push_back(static_cast<uint8_t>(fmtBits | 1));
        out.push_back(static_cast<uint8_t>(id));
        out.push_back(static_cast<uint8_t>(id >> 8));
    }
}

void appendUInt24BE(std::vector<uint8_t> &out, uint32_t value)
{
    uint8_t bytes[3];
    writeUInt24BE(bytes, value);
    out.insert(out.end(), bytes, bytes + 3);
}

void appendUInt32BE(std::vector<uint8_t> &out, uint32_t value)
{
    uint8_t bytes[4];
    writeUInt32BE(bytes, value);
    out.insert(out.end(), bytes, bytes + 4);
}

// One line "name" + the 32-bit number at offset, when the payload holds it.
void describeNumber(utf8 &text, const rtmpMessage &message, size_t offset, const char *name)
{
    // A payload that is too short adds nothing, so a cut-off control message is still described by
    // its type line.
    if (message.payload.size() >= offset + 4)
        text += name + toString(readUInt32BE(message.payload.data() + offset)) + "\n";
}

// Decodes the payload with the given AMF version for the log. A payload that does not parse must
// not stop the caller, so both handlers turn the exception into a line of text.
void describeAmf(utf8 &text, const rtmpMessage &message, int encoding)
{
    try {
        AMFEncoding values(encoding);
        values.load(message.payload.data(), message.payload.size(), utf8());
        // Reached only when load did not throw, so the text gets either the decoded values or the
        // exception line, not a mix.
        text += values.toString();
    } catch (const std::exception &e) {
        text += utf8("Exception: ") + e.what() + "\n";
        if (g_config.rtmpClientDebug())
            Qel_logger::postDebug(hexDump(message));
    } catch (...) {
        text += "Exception: <unknown>\n";
        if (g_config.rtmpClientDebug())
            Qel_logger::postDebug(hexDump(message));
    }
}

} // namespace

uint32_t readUInt24BE(const uint8_t *p)
{
    // The bytes are widened before the shift: 01 02 03 gives 0x010203 = 66051.
    return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
}

uint32_t readUInt32BE(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | readUInt24BE(p + 1);
}

void writeUInt24BE(uint8_t *p, uint32_t value)
{
    // The casts keep the low eight bits, so bits 24 and up of value are dropped silently;
    // writeUInt32BE relies on that, having stored the top byte itself.
    p[0] = static_cast<uint8_t>(value >> 16);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value);
}

void writeUInt32BE(uint8_t *p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 24);
    writeUInt24BE(p + 1, value);
}

int chunkFmt(const uint8_t *chunk)
{
    return chunk[0] >> 6;
}

// The low six bits 0 and 1 are markers for one or two more ID bytes; other values are the ID
// itself. chunkStreamId chooses its decoding by this size.
size_t basicHeaderSize(const uint8_t *chunk)
{
    switch (chunk[0] & 0x3F) {
    case 0:
        return 2;
    case 1:
        return 3;
    default:
        return 1;
    }
}

size_t messageHeaderSize(const uint8_t *chunk)
{
    static const size_t sizes[4] = {11, 7, 3, 0};
    // chunkFmt shifts an unsigned byte right by six, so the index is 0 to 3 and stays inside the
    // table.
    return sizes[chunkFmt(chunk)];
}

size_t chunkHeaderSize(const uint8_t *chunk)
{
    return basicHeaderSize(chunk) + messageHeaderSize(chunk);
}

// An fmt-3 chunk has no timestamp field, so the answer is false for it even when four extended
// bytes follow; a reader has to remember that from the stream's last full header.
bool hasExtendedTimestamp(const uint8_t *chunk)
{
    return chunkFmt(chunk) != 3 && chunkTimestamp(chunk) == rtmpExtendedTimestampMark;
}

uint32_t chunkStreamId(const uint8_t *chunk)
{
    switch (basicHeaderSize(chunk)) {
    case 2:
        return chunk[1] + oneByteIdLimit;
    case 3:
        // Low byte first, unlike the timestamp and length fields. The largest ID is 255 + 256 *
        // 255 + 64 = 65599.
        return chunk[1] + 256u * chunk[2] + oneByteIdLimit;
    default:
        return chunk[0] & 0x3F;
    }
}

// Gives the raw field: an absolute time for fmt 0, a delta for fmt 1 and 2, and just the mark when
// an extended timestamp follows.
uint32_t chunkTimestamp(const uint8_t *chunk)
{
    return chunkFmt(chunk) == 3 ? 0 : readUInt24BE(chunk + basicHeaderSize(chunk));
}

int64_t chunkMessageLength(const uint8_t *chunk)
{
    if (chunkFmt(chunk) > 1)
        return -1;
    return readUInt24BE(chunk + basicHeaderSize(chunk) + 3);
}

int chunkMessageTypeId(const uint8_t *chunk)
{
    // The type byte follows three bytes of timestamp and three of length.
    return chunkFmt(chunk) > 1 ? -1 : chunk[basicHeaderSize(chunk) + 6];
}

// Uses the full 32 bits, so the result needs a wider signed type for -1 to stay distinct from
// every ID.
int64_t chunkMessageStreamId(const uint8_t *chunk)
{
    if (chunkFmt(chunk) != 0)
        return -1;
    const uint8_t *p = chunk + basicHeaderSize(chunk) + 7;
    // Without the unsigned cast, a top byte of 0x80 or more would reach the sign bit of an int and
    // the ID could come out negative.
    return static_cast<int64_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Needs a chunkSize of at least 1, or the loop would make no progress, and a length that fits the
// header's 24 bits. With chunk size 128, a 300-byte message becomes an fmt-0 chunk of 128 bytes
// and fmt-3 chunks of 128 and 44.
void writeChunks(uint32_t chunkStreamId, uint32_t messageStreamId, uint8_t type, uint32_t timestamp,
                 uint32_t chunkSize, const uint8_t *payload, size_t length, std::vector<uint8_t> &out)
{
    // A timestamp equal to the mark must be sent extended too, because the plain field would be
    // read as the mark.
    const bool extended = timestamp >= rtmpExtendedTimestampMark;
    size_t offset = 0;
    // Runs at least once, so that an empty message still sends its header.
    do {
        if (offset == 0) {
            appendBasicHeader(out, 0, chunkStreamId);
            appendUInt24BE(out, extended ? rtmpExtendedTimestampMark : timestamp);
            appendUInt24BE(out, static_cast<uint32_t>(length));
            out.push_back(type);
            // The message stream ID goes out low byte first: 1 becomes 01 00 00 00.
            for (int shift = 0; shift < 32; shift += 8)
                out.push_back(static_cast<uint8_t>(messageStreamId >> shift));
        } else {
            appendBasicHeader(out, fmt3Bits, chunkStreamId);
        }
        // Peers read the extended timestamp on every chunk of such a message.
        if (extended)
            appendUInt32BE(out, timestamp);
        const size_t take = std::min<size_t>(length - offset, chunkSize);
        out.insert(out.end(), payload + offset, payload + offset + take);
        offset += take;
    } while (offset < length);
}

// Sends the timestamp parameter and not message.timestamp, so one message can go out at different
// times without being changed.
void writeMessage(const rtmpMessage &message, uint32_t timestamp, uint32_t chunkSize, std::vector<uint8_t> &out)
{
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug(utf8(" send \n CSID=") + toString(message.chunkStreamId) + "\n MSID=" +
                              toString(message.messageStreamId) + "\n Time=" + toString(timestamp) +
                              "\n MTYPE=" + toString(+message.type) + "\nMLEN=" +
                              toString(message.payload.size()) + "\n" + describeMessage(message));
    writeChunks(message.chunkStreamId, message.messageStreamId, message.type, timestamp, chunkSize,
                message.payload.data(), message.payload.size(), out);
}

void writeMessage(uint8_t type, uint32_t timestamp, uint32_t chunkSize, const uint8_t *payload, size_t length,
                  std::vector<uint8_t> &out, uint32_t chunkStreamId, uint32_t messageStreamId)
{
    // The copy lets raw bytes take the same logged path as a whole message.
    rtmpMessage message;
    message.chunkStreamId = chunkStreamId;
    message.messageStreamId = messageStreamId;
    message.type = type;
    message.timestamp = timestamp;
    message.payload.assign(payload, payload + length);
    writeMessage(message, timestamp, chunkSize, out);
}

utf8 describeMessage(const rtmpMessage &message)
{
    // The unary plus promotes the uint8_t to int, so that it is formatted as a number and not as a
    // character.
    utf8 text = "msg type=" + toString(+message.type) + "\n";
    switch (message.type) {
    case rtmpType::setChunkSize:
        describeNumber(text, message, 0, "chunk size=");
        break;
    case rtmpType::abortMessage:
        describeNumber(text, message, 0, "chunk stream id=");
        break;
    case rtmpType::acknowledgement:
        describeNumber(text, message, 0, "sequence number=");
        break;
    case rtmpType::windowAckSize:
        describeNumber(text, message, 0, "acknowledgement window size=");
        break;
    case rtmpType::setPeerBandwidth:
        describeNumber(text, message, 0, "acknowledgement window size=");
        // The limit type is a fifth byte after the 32-bit size, so it needs its own length check.
        if (message.payload.size() > 4)
            text += "limit type=" + toString(+message.payload[4]) + "\n";
        break;
    case rtmpType::amf3Data:
    case rtmpType::amf3Command:
        describeAmf(text, message, amfEncoding3);
        break;
    case rtmpType::amf0Data:
    case rtmpType::amf0Command:
        describeAmf(text, message, amfEncoding0);
        break;
    default:
        break;
    }
    return text;
}

utf8 hexDump(const rtmpMessage &message)
{
    utf8 text;
    for (size_t i = 0; i < message.payload.size(); ++i) {
        if (i % 16 == 0)
            text += "\n";
        // Two digits, a space and the terminating zero fill the four bytes exactly. The width pads
        // with a space, so 10 shows as a blank and then a.
        char cell[4];
        std::snprintf(cell, sizeof(cell), "%2x ", message.payload[i]);
        text += cell;
    }
    return text;
}

uint32_t nowMilliseconds()
{
    // A steady clock: a step of the time of day must not send a session's
    // timestamps backwards (they would wrap to about 49 days).
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The sum is made in 64 bits and cut to 32 last, so it wraps cleanly instead of overflowing in
    // the multiplication.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

// Needs fill <= want and consumed <= length, as both differences are unsigned. With want 11, fill
// 4 and 5 bytes left it copies 5, and fill becomes 9; the next call asks for the last 2.
void takeUpTo(uint8_t *buffer, size_t &fill, size_t want, const uint8_t *data, size_t length, size_t &consumed)
{
    const size_t take = std::min(want - fill, length - consumed);
    std::memcpy(buffer + fill, data + consumed, take);
    fill += take;
    consumed += take;
}
