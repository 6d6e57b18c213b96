#pragma once
// Writers of the framed Halvane message and the XTEA decipher of a source's
// password. Every function is pure; any thread may call them.
//
// Message layout, numbers big-endian:
//   0x5A | 0x00 | type (16) | payload length N (16) | N payload bytes | 0x00
// A long payload travels as several messages of one type whose payloads each
// start with a part header: payload ID (16) | part count (16) | part number
// (16, from 1).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/utf8.h"

struct hvanMessage {
    static constexpr uint8_t syncByte = 0x5A;
    static constexpr size_t headerSize = 6;
    static constexpr size_t framingSize = headerSize + 1;
    // The most formMessage carries, so that a whole message fits 16384 bytes.
    static constexpr size_t maxFormPayload = 0x3FF9;
    static constexpr size_t maxFormSize = maxFormPayload + framingSize;
    // What the 16-bit length field can express.
    static constexpr size_t maxPayload = 0xFFFF;
    static constexpr size_t partHeaderSize = 6;
    // formMetadataMessages refuses smaller limits.
    static constexpr size_t minMetadataPayload = 256;
    static constexpr size_t maxParts = 0xFFFF;

    // Header fields of a message whose first headerSize bytes are given.
    static uint16_t type(const uint8_t *message) noexcept;
    static uint16_t payloadLength(const uint8_t *message) noexcept;
};

uint16_t readBigEndian16(const uint8_t *bytes) noexcept;
void writeBigEndian16(uint16_t value, uint8_t *bytes) noexcept;
uint32_t readBigEndian32(const uint8_t *bytes) noexcept;
void writeBigEndian32(uint32_t value, uint8_t *bytes) noexcept;

// Appends one message with the whole payload. Above maxFormPayload bytes it
// throws std::runtime_error "formMessage message payload <n> is too big" and
// appends nothing.
void formMessage(const void *payload, size_t length, uint16_t type, std::vector<uint8_t> &out);

// Appends one message carrying min(length, maxPayload) bytes (never more than
// the length field holds) and returns the bytes left over. A maxPayload of 0
// appends nothing, so a caller looping until 0 must not pass it.
size_t appendMessage(const void *payload, size_t length, size_t maxPayload, uint16_t type,
                     std::vector<uint8_t> &out);

// Writes one message at the start of buffer carrying min(length, maxPayload,
// room - 7) bytes and returns the bytes left over. With room <= 7 or a
// maxPayload of 0 it writes nothing and returns the length.
size_t formMessageIntoBuffer(const void *payload, size_t length, size_t maxPayload,
                             uint16_t type, uint8_t *buffer, size_t room);

// Appends the numbered parts that carry the payload, each a message of at most
// maxMessagePayload payload bytes; nothing for an empty payload. Throws
// std::runtime_error, appending nothing, for a limit below minMetadataPayload,
// for a payload that needs more than maxParts parts, and (from formMessage) for
// a part above maxFormPayload.
void formMetadataMessages(const void *payload, size_t length, uint16_t type,
                          size_t maxMessagePayload, std::vector<uint8_t> &out,
                          uint16_t payloadId);

// XTEA (Needham and Wheeler) decipher of one 64-bit block in place.
void xteaDecipherBlock(uint32_t block[2], const uint32_t key[4], unsigned cycles) noexcept;

// Deciphers the hexadecimal text a version 2.1 source sends as its password:
// the key is padded with zero bytes to 16 (bytes beyond are ignored), the text
// with '0' to a multiple of 16 characters; each 8-character half is read as up
// to 8 leading hexadecimal digits (0 when there are none). Each deciphered word
// contributes its big-endian bytes up to its first zero byte.
uniString::utf8 xteaDecipherHex(const char *text, size_t textLength, const char *key,
                                size_t keyLength);
uniString::utf8 xteaDecipherHex(const uniString::utf8 &text, const uniString::utf8 &key);
