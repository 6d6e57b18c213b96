// Cutting an ADTS file into frames for the RTMP listener: the same file fed
// whole, byte by byte and split at every offset gives the same frames; the
// configuration a player is told; and every header the reader cannot cut
// refused with its reason and offset.
#include "protocols/listener/protocol_RTMPClient_adts.h"

#include "tests/protocols/listener/adtsTestFrames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace adtstest;

namespace {

struct cutResult {
    std::vector<bytes> frames;
    std::string error;   // empty: no fault
    // Bytes of an unfinished frame the reader still holds when the file ends. It stays 0 when an
    // error ends the cut early, because cut returns before asking for it.
    size_t partBytes = 0;
};

// Feeds the file in pieces of the given sizes (the last one repeated).
cutResult cut(const bytes &file, std::vector<size_t> pieces)
{
    // One reader serves the whole file, so a header or payload split between two pieces has to be
    // carried over inside it. The list of pieces must not be empty, and its last size must not be
    // 0, or offset would stop advancing.
    adtsReader reader;
    cutResult result;
    size_t offset = 0;
    for (size_t i = 0; offset < file.size(); ++i) {
        const size_t piece = std::min(pieces[std::min(i, pieces.size() - 1)], file.size() - offset);
        size_t used = 0;
        // A read stops at the end of a frame and may leave part of the piece unused. The loop
        // hands it the rest, so several frames in one piece all come out.
        while (used < piece) {
            size_t consumed = 0;
            const auto status = reader.read(file.data() + offset + used, piece - used, consumed);
            used += consumed;
            if (status == adtsReader::status::bad) {
                result.error = uniString::toStdString(reader.error());
                return result;
            }
            if (status == adtsReader::status::frameReady)
                result.frames.push_back(reader.frame());
            else
                EXPECT_EQ(used, piece) << "needMore takes every byte";
        }
        offset += piece;
    }
    EXPECT_EQ(reader.framesRead(), result.frames.size());
    result.partBytes = reader.partBytes();
    return result;
}

TEST(AdtsReader, FramesComeOutTheSameHoweverTheFileIsSplit)
{
    // The sizes cover an ordinary frame, the smallest payload of one byte, and one near the top of
    // the 13-bit frame length. With headers of 7 bytes, or 9 with the CRC, the file is 307 + 10 +
    // 8007 = 8324 bytes.
    const bytes first = rawData(300, 1), second = rawData(1, 2), third = rawData(8000, 3);
    bytes file = adtsFrame(first, 3, 1);
    append(file, adtsFrame(second, 3, 1, true));   // with a CRC
    append(file, adtsFrame(third, 3, 1));
    const std::vector<bytes> want = {first, second, third};

    EXPECT_EQ(cut(file, {file.size()}).frames, want);
    EXPECT_EQ(cut(file, {1}).frames, want);
    // The split falls once at each inner offset, so it passes through each header, the CRC and
    // each payload. The second size is larger than what is left, and cut trims it.
    for (size_t split = 1; split < file.size(); ++split) {
        const cutResult result = cut(file, {split, file.size()});
        ASSERT_EQ(result.frames, want) << "split at " << split;
        ASSERT_EQ(result.partBytes, 0u);
    }

    // A file cut short keeps the part frame back and tells its size.
    const bytes shorter(file.begin(), file.end() - 100);
    const cutResult truncated = cut(shorter, {1000});
    EXPECT_EQ(truncated.frames, std::vector<bytes>({first, second}));
    // The held part counts the header as well as the data: 8000 + 7 - 100 = 7907 bytes.
    EXPECT_EQ(truncated.partBytes, third.size() + 7 - 100);
}

TEST(AdtsReader, TheConfigurationComesFromTheFirstHeader)
{
    // The expected bytes pack 5 bits of object type, 4 of rate index, 4 of channels and 3 zero
    // bits. For the first case that is 00010 0100 0010 000, which is 0x12 0x10.
    const struct {
        int profile, rateIndex, channels;
        bytes audioSpecificConfig;
    } cases[] = {
        {1, 4, 2, {0x12, 0x10}},    // AAC LC, 44100 Hz, stereo
        {0, 0, 1, {0x08, 0x08}},    // AAC Main, 96000 Hz, mono
        {3, 12, 7, {0x26, 0x38}},   // AAC LTP, 7350 Hz, 7.1
        {1, 3, 6, {0x11, 0xB0}},    // AAC LC, 48000 Hz, 5.1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rateIndex);
        adtsReader reader;
        const bytes frame = adtsFrame(rawData(10, 0), c.rateIndex, c.channels, false, c.profile);
        size_t consumed = 0;
        ASSERT_EQ(reader.read(frame.data(), frame.size(), consumed), adtsReader::status::frameReady);
        // ADTS stores the profile as the object type less one, so profile 1 (LC) has to come back
        // as object type 2.
        EXPECT_EQ(reader.config().objectType, c.profile + 1);
        EXPECT_EQ(adtsReader::audioSpecificConfig(reader.config()), c.audioSpecificConfig);
    }
    EXPECT_EQ(adtsReader::sampleRate(4), 44100u);
    EXPECT_EQ(adtsReader::sampleRate(12), 7350u);
    // Index 12 is the last one with a rate. A reserved index gives 0 instead of reading past the
    // table.
    EXPECT_EQ(adtsReader::sampleRate(13), 0u);
}

TEST(AdtsReader, HeadersItCannotCutAreRefusedWithTheirReason)
{
    const bytes good = adtsFrame(rawData(20, 1));   // 27 bytes
    // Each case patches a fresh copy of the good frame, so that one header field is wrong and the
    // reason can come from nothing else.
    auto changed = [&](size_t at, uint8_t value) {
        bytes b = good;
        b[at] = value;
        return b;
    };
    auto after = [&](const bytes &second) {
        bytes b = good;
        append(b, second);
        return b;
    };
    const bytes headerOnly = adtsFrame({});
    // Byte 1 ends the sync word and holds the layer, byte 2 holds the profile and rate index, and
    // the top two bits of byte 3 end the channel configuration. The low two bits of byte 6 are the
    // block count less one, so 0xFD means two blocks. Offsets count from the start of the file,
    // hence 27 for a fault in a second frame.
    const struct {
        const char *name;
        bytes file;
        std::string error;
    } cases[] = {
        {"text", {'I', 'D', '3', 4, 0, 0, 0, 0}, "no ADTS sync word at byte 0"},
        {"half a sync word", changed(1, 0x71), "no ADTS sync word at byte 0"},
        {"MPEG audio layer 3", changed(1, 0xFB), "layer 1 is not ADTS (0) at byte 0"},
        {"reserved rate", changed(2, 13 << 2 | 0x40), "reserved sampling frequency index 13 at byte 0"},
        {"explicit rate", changed(2, 15 << 2 | 0x40), "reserved sampling frequency index 15 at byte 0"},
        {"layout in the stream", changed(3, good[3] & 0x3F), "channel configuration 0 is not supported at byte 0"},
        {"two raw data blocks", changed(6, 0xFD), "frames of more than one raw data block are not supported at byte 0"},
        {"no raw data", headerOnly, "frame length 7 leaves no raw data at byte 0"},
        {"no raw data after a CRC", adtsFrame({}, 4, 2, true), "frame length 9 leaves no raw data at byte 0"},
        {"rate changes", after(adtsFrame(rawData(5, 0), 3, 2)), "the AAC configuration changes at byte 27"},
        {"garbage after a frame", after({0, 1, 2, 3, 4, 5, 6, 7}), "no ADTS sync word at byte 27"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut(c.file, {c.file.size()}).error, c.error);
        // Fed byte by byte, the reader must give the same text and offset, so neither may depend
        // on how much was in the buffer when the fault was found.
        EXPECT_EQ(cut(c.file, {1}).error, c.error);
    }

    // Once bad, the reader stays bad.
    adtsReader reader;
    size_t consumed = 0;
    const bytes text = {'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(reader.read(text.data(), text.size(), consumed), adtsReader::status::bad);
    // A good frame after the fault must not bring the reader back into step, and none of its bytes
    // may be taken.
    EXPECT_EQ(reader.read(good.data(), good.size(), consumed), adtsReader::status::bad);
    EXPECT_EQ(consumed, 0u);
}

} // namespace
