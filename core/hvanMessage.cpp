/*
 * Frames payloads as messages and deciphers hexadecimal text with XTEA. Each message is laid out
 * by writeMessage in space its caller has already sized: appendOneMessage grows a vector for it,
 * while formMessageIntoBuffer uses the caller's buffer. formMetadataMessages cuts a long payload
 * into numbered parts and passes them one by one to formMessage. On the decipher side, text
 * becomes blocks of two words, xteaDecipherBlock works on each block, and the resulting bytes are
 * joined up.
 */
#include "core/hvanMessage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

// Writes one complete message of n payload bytes at out (n + 7 bytes).
void writeMessage(const void *payload, size_t n, uint16_t type, uint8_t *out) noexcept
{
    out[0] = hvanMessage::syncByte;
    out[1] = 0x00;
    writeBigEndian16(type, out + 2);
    // The callers keep n within 65535; a larger value would be cut off here and the length field
    // would disagree with the payload.
    writeBigEndian16(static_cast<uint16_t>(n), out + 4);
    // An empty payload may come with a null pointer, which memcpy must not be given even for 0
    // bytes.
    if (n > 0)
        std::memcpy(out + hvanMessage::headerSize, payload, n);
    out[hvanMessage::headerSize + n] = 0x00;
}

void appendOneMessage(const void *payload, size_t n, uint16_t type, std::vector<uint8_t> &out)
{
    // An offset is kept because resize may move the storage; for the same reason payload must not
    // point into out. With 10 bytes present and a payload of 5, the message fills bytes 10 to 21.
    const size_t at = out.size();
    out.resize(at + n + hvanMessage::framingSize);
    writeMessage(payload, n, type, out.data() + at);
}

int hexDigitValue(char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to 8 leading hexadecimal digits; a half-block that starts with anything
// else reads as 0 (no well-behaved source sends one).
uint32_t readHexWord(const char *eight) noexcept
{
    uint32_t value = 0;
    for (size_t i = 0; i < 8; ++i) {
        const int digit = hexDigitValue(eight[i]);
        if (digit < 0)
            break;
        // Eight digits of 4 bits fill the word exactly, so nothing is shifted out. "1F" followed
        // by a non-digit gives 31.
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    return value;
}

// A password padded with zero bytes comes back without them.
void appendWordUpToZero(uint32_t word, uniString::utf8 &out)
{
    // The word 0x61620000 adds "ab". The stop applies to this word only, and the next word is
    // still appended.
    uint8_t bytes[4];
    writeBigEndian32(word, bytes);
    for (uint8_t byte : bytes) {
        if (byte == 0)
            break;
        out.push_back(byte);
    }
}

} // namespace

uint16_t hvanMessage::type(const uint8_t *message) noexcept
{
    return readBigEndian16(message + 2);
}

uint16_t hvanMessage::payloadLength(const uint8_t *message) noexcept
{
    return readBigEndian16(message + 4);
}

uint16_t readBigEndian16(const uint8_t *bytes) noexcept
{
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

void writeBigEndian16(uint16_t value, uint8_t *bytes) noexcept
{
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

uint32_t readBigEndian32(const uint8_t *bytes) noexcept
{
    // Each byte is widened to unsigned first, since shifting a byte of 0x80 or more by 24 would
    // overflow a signed int.
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
           uint32_t{bytes[3]};
}

void writeBigEndian32(uint32_t value, uint8_t *bytes) noexcept
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

void formMessage(const void *payload, size_t length, uint16_t type, std::vector<uint8_t> &out)
{
    if (length > hvanMessage::maxFormPayload)
        throw std::runtime_error("formMessage message payload " + std::to_string(length) +
                                 " is too big");
    appendOneMessage(payload, length, type, out);
}

size_t appendMessage(const void *payload, size_t length, size_t maxPayload, uint16_t type,
                     std::vector<uint8_t> &out)
{
    if (maxPayload == 0)
        return length;
    // For 70000 bytes and a limit of 100000, the length field caps n at 65535 and 4465 is
    // returned. A length of 0 still appends an empty message.
    const size_t n = std::min({length, maxPayload, hvanMessage::maxPayload});
    appendOneMessage(payload, n, type, out);
    return length - n;
}

size_t formMessageIntoBuffer(const void *payload, size_t length, size_t maxPayload,
                             uint16_t type, uint8_t *buffer, size_t room)
{
    // This test also keeps the subtraction below from wrapping. With room 107, length 250 and a
    // limit of 200, 100 bytes are written and 150 returned.
    if (room <= hvanMessage::framingSize || maxPayload == 0)
        return length;
    const size_t n =
        std::min({length, maxPayload, room - hvanMessage::framingSize, hvanMessage::maxPayload});
    writeMessage(payload, n, type, buffer);
    return length - n;
}

void formMetadataMessages(const void *payload, size_t length, uint16_t type,
                          size_t maxMessagePayload, std::vector<uint8_t> &out,
                          uint16_t payloadId)
{
    if (length == 0)
        return;
    // The limit comes from a source's settings: too small a one would leave no
    // room for a piece, or need more parts than the 16-bit count holds.
    if (maxMessagePayload < hvanMessage::minMetadataPayload)
        throw std::runtime_error("formMetadataMessages maximum message payload " +
                                 std::to_string(maxMessagePayload) + " is below " +
                                 std::to_string(hvanMessage::minMetadataPayload));
    // The check above leaves at least 250 bytes per piece, so this neither wraps nor makes the
    // division below one by zero. At the limit of 256, 600 bytes need 3 parts of 250, 250 and 100.
    const size_t pieceSize = maxMessagePayload - hvanMessage::partHeaderSize;
    const size_t parts = length / pieceSize + (length % pieceSize != 0 ? 1 : 0);
    if (parts > hvanMessage::maxParts)
        throw std::runtime_error("formMetadataMessages payload " + std::to_string(length) +
                                 " needs " + std::to_string(parts) + " parts, more than " +
                                 std::to_string(hvanMessage::maxParts));

    const auto *bytes = static_cast<const uint8_t *>(payload);
    // One buffer serves all parts: ID and count are written once, number and data anew for each
    // part.
    std::vector<uint8_t> part(hvanMessage::partHeaderSize + std::min(pieceSize, length));
    writeBigEndian16(payloadId, part.data());
    writeBigEndian16(static_cast<uint16_t>(parts), part.data() + 2);
    out.reserve(out.size() + length + parts * (hvanMessage::partHeaderSize + hvanMessage::framingSize));
    // The first part is the largest, so a part that formMessage refuses is
    // refused before anything was appended.
    size_t done = 0;
    for (size_t number = 1; done < length; ++number) {
        const size_t take = std::min(pieceSize, length - done);
        writeBigEndian16(static_cast<uint16_t>(number), part.data() + 4);
        std::memcpy(part.data() + hvanMessage::partHeaderSize, bytes + done, take);
        // The length follows take, so a short last part does not carry bytes left over from the
        // part before it.
        formMessage(part.data(), hvanMessage::partHeaderSize + take, type, out);
        done += take;
    }
}

void xteaDecipherBlock(uint32_t block[2], const uint32_t key[4], unsigned cycles) noexcept
{
    constexpr uint32_t delta = 0x9E3779B9;
    uint32_t v0 = block[0];
    uint32_t v1 = block[1];
    // The sum starts where enciphering ended and falls back to 0. The product is meant to wrap at
    // 32 bits: 32 cycles give 0xC6EF3720.
    uint32_t sum = delta * cycles;
    for (unsigned i = 0; i < cycles; ++i) {
        // Enciphering changes v0 before v1, so undoing it has to start with v1.
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= delta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    block[0] = v0;
    block[1] = v1;
}

uniString::utf8 xteaDecipherHex(const char *text, size_t textLength, const char *key,
                                size_t keyLength)
{
    constexpr size_t keyBytes = 16;
    constexpr size_t blockChars = 16;
    uint8_t paddedKey[keyBytes] = {};
    if (keyLength > 0)
        std::memcpy(paddedKey, key, std::min(keyLength, keyBytes));
    uint32_t keyWords[4];
    for (size_t i = 0; i < 4; ++i)
        keyWords[i] = readBigEndian32(paddedKey + 4 * i);

    uniString::utf8 result;
    for (size_t at = 0; at < textLength; at += blockChars) {
        char blockText[blockChars];
        std::fill(std::begin(blockText), std::end(blockText), '0');
        // A text of 20 characters makes two blocks, the second with 4 characters of text and 12 of
        // the '0' filling.
        std::memcpy(blockText, text + at, std::min(blockChars, textLength - at));
        uint32_t block[2] = {readHexWord(blockText), readHexWord(blockText + 8)};
        xteaDecipherBlock(block, keyWords, 32);
        appendWordUpToZero(block[0], result);
        appendWordUpToZero(block[1], result);
    }
    return result;
}

uniString::utf8 xteaDecipherHex(const uniString::utf8 &text, const uniString::utf8 &key)
{
    return xteaDecipherHex(text.charData(), text.size(), key.charData(), key.size());
}
