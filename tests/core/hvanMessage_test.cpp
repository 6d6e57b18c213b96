/*
 * Checks the framing of binary messages and the deciphering of XTEA passwords. Framed output goes
 * through splitMessages, which tests the fixed bytes and hands back types and payloads, so that a
 * test can join the payloads and compare them with what went in. The functions that append to a
 * vector are expected to add behind the bytes already there and to leave the vector as it was when
 * they throw. For the passwords, encipherToHex plays the sender and xteaDecipherHex has to undo
 * its work.
 */
#include "core/hvanMessage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// The values step by 7 modulo 256 (index 36 gives 255, index 37 gives 6) and repeat only after 256
// bytes, so a payload that is shifted by a few bytes or lacks some does not compare equal.
bytes patterned(size_t length)
{
    bytes payload(length);
    for (size_t i = 0; i < length; ++i)
        payload[i] = static_cast<uint8_t>(i * 7 + 3);
    return payload;
}

// Returns a text in either case, so a missing exception shows up as a readable mismatch. Only
// std::runtime_error is caught; another type leaves the helper and fails the test.
std::string thrownText(const std::function<void()> &body)
{
    try {
        body();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

// Splits a buffer of consecutive messages, checking each one's framing.
struct parsedMessage {
    uint16_t type;
    bytes payload;
};

// A message is 0x5A, 0x00, a 16-bit type, a 16-bit payload length, the payload and a closing 0x00,
// the numbers with their high byte first. That is 7 bytes around n bytes of payload, with the
// payload starting at offset 6.
std::vector<parsedMessage> splitMessages(const bytes &stream)
{
    std::vector<parsedMessage> messages;
    size_t at = 0;
    while (at < stream.size()) {
        EXPECT_GE(stream.size() - at, hvanMessage::framingSize);
        EXPECT_EQ(stream[at], 0x5A);
        EXPECT_EQ(stream[at + 1], 0x00);
        const size_t n = hvanMessage::payloadLength(&stream[at]);
        EXPECT_LE(at + n + 7, stream.size());
        // EXPECT_LE only records a failure, and the ASSERT forms cannot be used in a function that
        // returns a value. The break is what keeps the reads of the closing byte and the payload
        // inside the buffer.
        if (at + n + 7 > stream.size())
            break;
        EXPECT_EQ(stream[at + 6 + n], 0x00);
        messages.push_back({hvanMessage::type(&stream[at]),
                            bytes(stream.begin() + static_cast<long>(at + 6),
                                  stream.begin() + static_cast<long>(at + 6 + n))});
        at += n + 7;
    }
    return messages;
}

TEST(HvanMessage, FormMessageExactBytes)
{
    bytes out;
    // The length 4 takes in the NUL of "2.1", so two zero bytes end the result: the last byte of
    // the payload and the closing byte of the frame.
    formMessage("2.1", 4, 0x1009, out);
    EXPECT_EQ(out, (bytes{0x5A, 0x00, 0x10, 0x09, 0x00, 0x04, 0x32, 0x2E, 0x31, 0x00, 0x00}));

    out.clear();
    // A null pointer goes with length 0 and still gives a whole message of 7 bytes.
    formMessage(nullptr, 0, 0x1005, out);
    EXPECT_EQ(out, (bytes{0x5A, 0x00, 0x10, 0x05, 0x00, 0x00, 0x00}));

    // Appends behind what is there.
    formMessage("\xFF", 1, 0xABCD, out);
    EXPECT_EQ(out, (bytes{0x5A, 0x00, 0x10, 0x05, 0x00, 0x00, 0x00,
                          0x5A, 0x00, 0xAB, 0xCD, 0x00, 0x01, 0xFF, 0x00}));
}

TEST(HvanMessage, FormMessageLimitIs16377)
{
    // One byte more than the limit, so the same buffer serves the largest accepted call and the
    // first refused one.
    const bytes payload = patterned(16378);
    bytes out;
    formMessage(payload.data(), 16377, 0x7000, out);
    // 16377 bytes of payload and 7 of framing make exactly 16384. The length field holds 0x3FF9,
    // which is 16377.
    ASSERT_EQ(out.size(), 16384u);
    EXPECT_EQ(out[4], 0x3F);
    EXPECT_EQ(out[5], 0xF9);
    const auto messages = splitMessages(out);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].payload, bytes(payload.begin(), payload.end() - 1));

    bytes untouched = {1, 2, 3};
    EXPECT_EQ(thrownText([&] { formMessage(payload.data(), 16378, 0x7000, untouched); }),
              "formMessage message payload 16378 is too big");
    // The size has to be checked before the first byte is appended, or a refused message would
    // leave a broken start behind.
    EXPECT_EQ(untouched, (bytes{1, 2, 3}));
}

TEST(HvanMessage, FormMessageIntoBufferTable)
{
    struct row {
        size_t length, maxPayload, room;
        size_t carried;   // SIZE_MAX: nothing written
        size_t left;
    };
    constexpr size_t none = SIZE_MAX;
    // The payload carried is the smallest of length, maxPayload, room - 7 and 65535, and left is
    // what remains of length. With 100 bytes and room for 50 that is 43 carried and 57 left.
    // Nothing is written when maxPayload is 0 or room is 7 or less, even for an empty payload
    // whose frame would take just 7 bytes.
    const row rows[] = {
        {100, 60, 16384, 60, 40},
        {40, 60, 16384, 40, 0},
        {100, 16377, 50, 43, 57},         // room - 7
        {100, 16377, 8, 1, 99},
        {100, 16377, 7, none, 100},
        {100, 16377, 0, none, 100},
        {100, 0, 16384, none, 100},
        {0, 60, 8, 0, 0},                 // an empty payload is a 7-byte message
        {0, 60, 7, none, 0},
        {16378, 16377, 16384, 16377, 1},  // the store's audio split
        {16377, 16377, 16384, 16377, 0},
        {16378, 100000, 16384, 16377, 1}, // the buffer bounds it
        {70000, 100000, 80000, 65535, 4465}, // never past the 16-bit length
    };
    const bytes payload = patterned(70000);
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + "/" + std::to_string(r.maxPayload) + "/" +
                     std::to_string(r.room));
        // A sentinel byte behind the room shows nothing is written past it.
        bytes buffer(r.room + 1, 0xEE);
        EXPECT_EQ(formMessageIntoBuffer(payload.data(), r.length, r.maxPayload, 0x7000,
                                        buffer.data(), r.room),
                  r.left);
        EXPECT_EQ(buffer[r.room], 0xEE);
        // The return value alone cannot tell this case from a written empty message, since both
        // leave 0 in the rows with length 0. The untouched filler bytes decide it.
        if (r.carried == none) {
            EXPECT_EQ(buffer, bytes(r.room + 1, 0xEE));
            continue;
        }
        const bytes written(buffer.begin(), buffer.begin() + static_cast<long>(r.carried + 7));
        const auto messages = splitMessages(written);
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].type, 0x7000);
        EXPECT_EQ(messages[0].payload,
                  bytes(payload.begin(), payload.begin() + static_cast<long>(r.carried)));
    }
}

TEST(HvanMessage, AppendMessageLoopCarriesEveryByteInOrder)
{
    bytes out;
    const char ten[] = "0123456789";
    // The result is the number of bytes still to be sent: 4 of the 10 are taken, 6 remain, and out
    // grows by 4 + 7 = 11.
    EXPECT_EQ(appendMessage(ten, 10, 4, 0x8003, out), 6u);
    EXPECT_EQ(out.size(), 11u);
    // A limit of 0 appends nothing and returns the full length, so a loop that runs until nothing
    // is left needs a limit of at least 1.
    EXPECT_EQ(appendMessage(ten, 10, 0, 0x8003, out), 10u);
    EXPECT_EQ(out.size(), 11u);

    // The intro and backup holders build their framed copy this way.
    const bytes payload = patterned(100000);
    // The limit 200000 is above what the length field can hold, so the payload goes out as 65535
    // and then 34465 bytes.
    for (size_t maxPayload : {size_t{1}, size_t{4}, size_t{16377}, size_t{200000}}) {
        SCOPED_TRACE(maxPayload);
        bytes framed;
        size_t left = payload.size();
        // payload.size() - left is the number of bytes already framed, and so the offset at which
        // the next message starts.
        while (left > 0)
            left = appendMessage(payload.data() + payload.size() - left, left, maxPayload,
                                 0x7000, framed);
        bytes joined;
        for (const auto &message : splitMessages(framed)) {
            EXPECT_LE(message.payload.size(), std::min<size_t>(maxPayload, 65535));
            joined.insert(joined.end(), message.payload.begin(), message.payload.end());
        }
        EXPECT_EQ(joined, payload);
    }
}

TEST(HvanMessage, MetadataPartsAreNumberedAndComplete)
{
    struct row {
        size_t length, maxPayload, parts;
    };
    // Each part spends 6 bytes of its payload on a header, so a limit of 256 leaves 250 for data:
    // 250 bytes fit one part, 251 need two and 1000 fill exactly four. With 16377 the data share
    // is 16371, and 100000 bytes need seven parts.
    const row rows[] = {
        {1, 256, 1},
        {250, 256, 1},
        {251, 256, 2},
        {1000, 256, 4},
        {16371, 16377, 1},
        {16372, 16377, 2},
        {100000, 16377, 7},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.length) + "/" + std::to_string(r.maxPayload));
        const bytes payload = patterned(r.length);
        // The byte 9 stands for earlier content. It has to survive, and it is skipped before the
        // messages are split.
        bytes out = {9};
        formMetadataMessages(payload.data(), r.length, 0x3902, r.maxPayload, out, 0x0102);
        ASSERT_EQ(out.front(), 9);
        const auto messages = splitMessages(bytes(out.begin() + 1, out.end()));
        ASSERT_EQ(messages.size(), r.parts);
        bytes joined;
        for (size_t i = 0; i < messages.size(); ++i) {
            const bytes &p = messages[i].payload;
            // Six header bytes and at least one data byte: a length that divides evenly must not
            // bring an empty part at the end.
            ASSERT_GE(p.size(), 7u);
            EXPECT_EQ(messages[i].type, 0x3902);
            // The header is three 16-bit numbers: the identifier passed in, the count of parts,
            // and the number of this part counted from 1.
            EXPECT_EQ(readBigEndian16(&p[0]), 0x0102);
            EXPECT_EQ(readBigEndian16(&p[2]), r.parts);
            EXPECT_EQ(readBigEndian16(&p[4]), i + 1);
            if (i + 1 < messages.size()) {
                EXPECT_EQ(p.size(), r.maxPayload);   // every part but the last is full
            }
            joined.insert(joined.end(), p.begin() + 6, p.end());
        }
        EXPECT_EQ(joined, payload);
    }

    bytes out;
    // Empty metadata gives no message at all, unlike formMessage, which frames an empty payload.
    formMetadataMessages(nullptr, 0, 0x3901, 256, out, 1);
    EXPECT_TRUE(out.empty());
}

TEST(HvanMessage, MetadataRefusesLimitsAndPartCountsItCannotExpress)
{
    // At the smallest limit a part carries 250 bytes, so this is one byte more than 65535 parts
    // can hold. The 16-bit count could not express the 65536th.
    const bytes payload = patterned(250 * 65535 + 1);
    bytes out = {7};
    const bytes before = out;

    EXPECT_EQ(thrownText([&] { formMetadataMessages(payload.data(), 25, 0x3901, 255, out, 1); }),
              "formMetadataMessages maximum message payload 255 is below 256");
    // Limits up to 6 would leave no room for data behind the header; they are refused by the same
    // lower bound of 256.
    for (size_t tiny : {size_t{0}, size_t{6}, size_t{16}})
        EXPECT_THROW(formMetadataMessages(payload.data(), 25, 0x3901, tiny, out, 1),
                     std::runtime_error);
    EXPECT_EQ(out, before);

    EXPECT_EQ(thrownText([&] {
                  formMetadataMessages(payload.data(), payload.size(), 0x3901, 256, out, 1);
              }),
              "formMetadataMessages payload 16383751 needs 65536 parts, more than 65535");
    EXPECT_EQ(out, before);

    // Exactly 65535 parts still fit the count.
    formMetadataMessages(payload.data(), payload.size() - 1, 0x3901, 256, out, 1);
    EXPECT_EQ(out.size(), 1 + 65535 * (256 + 7));
    // The offset skips the earlier byte, the 6 bytes in front of the payload and the 2 bytes of
    // the identifier, and so reads the count of parts in the first message.
    EXPECT_EQ(readBigEndian16(&out[1 + 6 + 2]), 65535);

    // A limit above formMessage's is refused by formMessage, before anything is appended.
    bytes big = before;
    EXPECT_EQ(thrownText([&] {
                  formMetadataMessages(payload.data(), 20000, 0x3901, 16378, big, 1);
              }),
              "formMessage message payload 16378 is too big");
    EXPECT_EQ(big, before);
    // What counts is the size of a part and not the limit itself: 100 bytes and the header make a
    // payload of 106, which formMessage accepts although 20000 is above its own bound.
    formMetadataMessages(payload.data(), 100, 0x3901, 20000, big, 1);
    EXPECT_EQ(big.size(), 1 + 106 + 7u);
}

TEST(HvanMessage, BigEndianHelpers)
{
    uint8_t four[4];
    writeBigEndian32(0x01A2B3C4, four);
    EXPECT_EQ(bytes(four, four + 4), (bytes{0x01, 0xA2, 0xB3, 0xC4}));
    EXPECT_EQ(readBigEndian32(four), 0x01A2B3C4u);
    writeBigEndian32(0xFFFFFFFF, four);
    EXPECT_EQ(readBigEndian32(four), 0xFFFFFFFFu);
}

// The source side: the published XTEA encipher, written independently here.
void xteaEncipher(uint32_t v[2], const uint32_t key[4], unsigned cycles)
{
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        // The sum picks the key word, before the constant is added for v0 and after it for v1. In
        // the first cycle that is key[0], then key[3]. The additions rely on unsigned wrap-around
        // at 32 bits, and swapping these steps would give a different cipher.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += 0x9E3779B9;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

// What an encoder sends: the password padded with zero bytes to a multiple of
// 8, each block enciphered and written as 16 lower-case hexadecimal digits.
std::string encipherToHex(const std::string &password, const std::string &keyText)
{
    // Zero-filled first, so a key shorter than 16 bytes is padded with zeros; the copy below cuts
    // a longer one.
    uint8_t keyBytes[16] = {};
    std::memcpy(keyBytes, keyText.data(), std::min<size_t>(keyText.size(), 16));
    uint32_t key[4];
    for (int i = 0; i < 4; ++i)
        key[i] = readBigEndian32(keyBytes + 4 * i);
    std::string padded = password;
    // Rounds up to whole blocks: 3 bytes become 8, while 8 stay 8 and gain no extra block.
    padded.resize((password.size() + 7) / 8 * 8, '\0');
    std::string hex;
    for (size_t at = 0; at < padded.size(); at += 8) {
        uint32_t block[2] = {readBigEndian32(reinterpret_cast<const uint8_t *>(&padded[at])),
                             readBigEndian32(reinterpret_cast<const uint8_t *>(&padded[at + 4]))};
        xteaEncipher(block, key, 32);
        // Two words of 8 digits and the NUL. The leading zeros of %08x matter, because the reader
        // expects 16 digits for a block.
        char digits[17];
        std::snprintf(digits, sizeof digits, "%08x%08x", block[0], block[1]);
        hex += digits;
    }
    return hex;
}

TEST(HvanXtea, DecipherBlockMatchesPublishedVectors)
{
    struct row {
        uint32_t key[4];
        uint32_t plain[2];
        uint32_t cipher[2];
    };
    const row rows[] = {
        {{0x00010203, 0x04050607, 0x08090A0B, 0x0C0D0E0F}, {0x41424344, 0x45464748},
         {0x497DF3D0, 0x72612CB5}},
        {{0, 0, 0, 0}, {0x41424344, 0x45464748}, {0xA0390589, 0xF8B8EFA5}},
    };
    for (const row &r : rows) {
        // A copy, since the block is deciphered in place. These fixed vectors tie the function to
        // the standard cipher; the random round trips below only show that it undoes the encipher
        // above.
        uint32_t block[2] = {r.cipher[0], r.cipher[1]};
        xteaDecipherBlock(block, r.key, 32);
        EXPECT_EQ(block[0], r.plain[0]);
        EXPECT_EQ(block[1], r.plain[1]);
    }

    // The fixed seed gives the same keys and blocks on each run, so a failure can be repeated.
    std::mt19937 engine(12345);
    auto random = [&engine] { return static_cast<uint32_t>(engine()); };
    for (int i = 0; i < 200; ++i) {
        const uint32_t key[4] = {random(), random(), random(), random()};
        const uint32_t plain[2] = {random(), random()};
        uint32_t block[2] = {plain[0], plain[1]};
        xteaEncipher(block, key, 32);
        xteaDecipherBlock(block, key, 32);
        ASSERT_EQ(block[0], plain[0]);
        ASSERT_EQ(block[1], plain[1]);
    }
}

TEST(HvanXtea, DecipherHexRecoversPasswords)
{
    struct row {
        std::string password;
        std::string key;
    };
    const row rows[] = {
        {"secretpw", "plumbo"},
        {"abc", "plumbo"},                                   // zero padding comes off
        {"a much longer password, 3 blocks", "plumbo"},
        {"p\xC3\xA4ss", "k"},
        {"x", ""},                                           // four zero key words
        {"exactly16bytes!!", "0123456789abcdef"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.password + " / " + r.key);
        const std::string hex = encipherToHex(r.password, r.key);
        EXPECT_EQ(xteaDecipherHex(uniString::utf8(hex), uniString::utf8(r.key)),
                  uniString::utf8(r.password));
        // Upper-case digits read the same.
        std::string upper = hex;
        for (char &c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Also goes through the overload that takes pointers and lengths, while the check before
        // used the one for strings.
        EXPECT_EQ(xteaDecipherHex(upper.data(), upper.size(), r.key.data(), r.key.size()),
                  uniString::utf8(r.password));
    }
}

TEST(HvanXtea, KeyIsPaddedWithZerosAndCutAt16)
{
    const std::string hex = encipherToHex("password", "plumbo");
    // The explicit 16 is needed: without it the string would end at the first NUL and hold only
    // the six letters.
    const std::string padded("plumbo\0\0\0\0\0\0\0\0\0\0", 16);
    EXPECT_EQ(xteaDecipherHex(hex.data(), hex.size(), padded.data(), padded.size()), "password");
    const std::string longer = padded + "ignored beyond sixteen";
    EXPECT_EQ(xteaDecipherHex(hex.data(), hex.size(), longer.data(), longer.size()), "password");
    EXPECT_EQ(xteaDecipherHex(hex.data(), hex.size(), nullptr, 0),
              xteaDecipherHex(hex.data(), hex.size(), padded.data(), 0));
    // Shows that the key takes part at all: the last letter alone differs, and the password no
    // longer comes out.
    EXPECT_NE(xteaDecipherHex(hex.data(), hex.size(), "plumbp", 6), "password");
}

TEST(HvanXtea, OddAndOddlyFormedHex)
{
    const std::string key = "plumbo";
    EXPECT_EQ(xteaDecipherHex("", 0, key.data(), key.size()), "");
    EXPECT_EQ(xteaDecipherHex(nullptr, 0, key.data(), key.size()), "");

    // A short text is padded with '0' to a whole block.
    const std::string ten = "1a2b3c4d5e";
    const std::string sixteen = "1a2b3c4d5e000000";
    EXPECT_EQ(xteaDecipherHex(ten.data(), ten.size(), key.data(), key.size()),
              xteaDecipherHex(sixteen.data(), sixteen.size(), key.data(), key.size()));
    // The seventeenth digit starts a second block, which is filled up with zeros and deciphers to
    // bytes of no interest here. Only the first 8 bytes are compared.
    const std::string hex = encipherToHex("12345678", key) + "7";
    EXPECT_EQ(xteaDecipherHex(hex.data(), hex.size(), key.data(), key.size()).substr(0, 8),
              uniString::utf8("12345678"));

    // Hex digits stop at the first other character; a half without any reads as 0.
    const std::string stopped = "12zzzzzzzzzzzzzz";
    // The digits of a half are read as a number, so "12zzzzzz" is 0x12, written 00000012 and not
    // 12000000. That differs from a short text, which is filled up on the right.
    const std::string asZeros = "0000001200000000";
    EXPECT_EQ(xteaDecipherHex(stopped.data(), stopped.size(), key.data(), key.size()),
              xteaDecipherHex(asZeros.data(), asZeros.size(), key.data(), key.size()));
}

TEST(HvanXtea, EachWordStopsAtItsFirstZeroByte)
{
    // Encipher a block whose words are "a\0bc" and "defg": the first word
    // adds only "a", the second adds all of its bytes.
    const uint32_t key[4] = {0, 0, 0, 0};
    uint32_t block[2] = {0x61006263, 0x64656667};
    xteaEncipher(block, key, 32);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%08x%08x", block[0], block[1]);
    EXPECT_EQ(xteaDecipherHex(hex, 16, nullptr, 0), "adefg");

    // A word that begins with a zero byte adds nothing, yet the next word is still read: "de"
    // comes from 0x64650066, whose "f" lies behind the zero.
    block[0] = 0x00616263;
    block[1] = 0x64650066;
    xteaEncipher(block, key, 32);
    std::snprintf(hex, sizeof hex, "%08x%08x", block[0], block[1]);
    EXPECT_EQ(xteaDecipherHex(hex, 16, nullptr, 0), "de");
}

} // namespace
