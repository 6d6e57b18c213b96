#pragma once
// RTMP chunks: the header layouts, one whole message, and the writer that
// cuts a message into chunks. The reader that reassembles messages is
// rtmpChunkReader.
//
// A chunk is a basic header (fmt in the top two bits of the first byte and
// the chunk stream ID: 2 to 63 in the low six bits; 0 and one more byte for
// 64 to 319; 1 and two more bytes, low byte first, up to 65599), a message
// header by fmt (11, 7, 3 or 0 bytes: timestamp or delta, 3 bytes; length,
// 3 bytes; type, 1 byte; message stream ID, 4 bytes little-endian), an
// extended timestamp of 4 bytes when the timestamp field is FF FF FF (and on
// fmt-3 chunks of a message whose header had one), then at most one chunk
// size of payload.
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rtmpType {
constexpr uint8_t setChunkSize = 1;
constexpr uint8_t abortMessage = 2;
constexpr uint8_t acknowledgement = 3;
constexpr uint8_t userControl = 4;
constexpr uint8_t windowAckSize = 5;
constexpr uint8_t setPeerBandwidth = 6;
constexpr uint8_t audio = 8;
constexpr uint8_t amf3Data = 15;
constexpr uint8_t amf3Command = 17;
constexpr uint8_t amf0Data = 18;
constexpr uint8_t amf0Command = 20;
} // namespace rtmpType

// A timestamp field of FF FF FF means the extended timestamp follows.
constexpr uint32_t rtmpExtendedTimestampMark = 0xFFFFFF;
constexpr uint32_t rtmpDefaultChunkSize = 128;

struct rtmpMessage {
    uint32_t chunkStreamId = 0;
    uint32_t messageStreamId = 0;
    uint8_t type = 0;
    uint32_t timestamp = 0;   // milliseconds, modulo 2^32
    std::vector<uint8_t> payload;
};

uint32_t readUInt24BE(const uint8_t *p);
uint32_t readUInt32BE(const uint8_t *p);
void writeUInt24BE(uint8_t *p, uint32_t value);
void writeUInt32BE(uint8_t *p, uint32_t value);

// On a pointer to the first byte of a chunk; each reads only the bytes its
// answer needs, so the caller checks that those have arrived.
int chunkFmt(const uint8_t *chunk);
size_t basicHeaderSize(const uint8_t *chunk);
size_t messageHeaderSize(const uint8_t *chunk);
size_t chunkHeaderSize(const uint8_t *chunk);
bool hasExtendedTimestamp(const uint8_t *chunk);
uint32_t chunkStreamId(const uint8_t *chunk);
uint32_t chunkTimestamp(const uint8_t *chunk);      // 0 for fmt 3
int64_t chunkMessageLength(const uint8_t *chunk);   // -1 unless fmt 0 or 1
int chunkMessageTypeId(const uint8_t *chunk);       // -1 unless fmt 0 or 1
int64_t chunkMessageStreamId(const uint8_t *chunk); // -1 unless fmt 0

// Appends the chunks of one message: an fmt-0 chunk, then fmt-3 chunks,
// each with the extended timestamp when the timestamp needs one.
void writeChunks(uint32_t chunkStreamId, uint32_t messageStreamId, uint8_t type, uint32_t timestamp,
                 uint32_t chunkSize, const uint8_t *payload, size_t length, std::vector<uint8_t> &out);
// writeChunks for the message, logged first when rtmpclientdebug is on.
void writeMessage(const rtmpMessage &message, uint32_t timestamp, uint32_t chunkSize, std::vector<uint8_t> &out);
void writeMessage(uint8_t type, uint32_t timestamp, uint32_t chunkSize, const uint8_t *payload, size_t length,
                  std::vector<uint8_t> &out, uint32_t chunkStreamId, uint32_t messageStreamId);

// Readable texts for the debug log.
uniString::utf8 describeMessage(const rtmpMessage &message);
uniString::utf8 hexDump(const rtmpMessage &message);

// The resumable readers' header step: copies from data + consumed what the
// buffer still lacks of want bytes, as far as length goes; advances fill and
// consumed.
void takeUpTo(uint8_t *buffer, size_t &fill, size_t want, const uint8_t *data, size_t length, size_t &consumed);

// A steady clock in milliseconds, modulo 2^32: the clock of the timestamps a
// session writes, which are differences and so survive the wrap.
uint32_t nowMilliseconds();
