#pragma once
// Cuts the RTMP listener's ADTS AAC file into its frames. An RTMP player
// wants the AAC configuration once (an AudioSpecificConfig, made here from
// the first header) and then each frame's raw data without its ADTS header,
// one audio message per frame.
//
// ADTS header, 7 bytes (9 when protection_absent is 0: a CRC follows):
//   sync word FFF (12 bits), ID 1, layer 2 (always 0), protection_absent 1,
//   profile 2, sampling frequency index 4, private 1, channel
//   configuration 3, original 1, home 1, copyright bits 2, frame length 13
//   (header included), buffer fullness 11, raw data blocks minus one 2.
//
// Resumable: it takes bytes as they are read from the file and keeps a part
// header or part frame in its own state. Memory is bounded by the longest
// frame a header can describe (8191 bytes). Every frame must keep the
// configuration of the first, since players are told it once.
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class adtsReader {
public:
    enum class status {
        frameReady,   // frame() holds the raw data of the next frame
        needMore,     // every byte given was taken
        bad,          // not ADTS AAC, or not one this reader can cut; see error()
    };

    struct audioConfig {
        int objectType = 0;        // AAC object type: the header's profile + 1
        int sampleRateIndex = 0;
        int channels = 0;          // channel configuration, 1 to 7
        bool operator==(const audioConfig &) const = default;
    };

    static constexpr size_t headerSize = 7;
    static constexpr size_t crcSize = 2;
    static constexpr uint32_t samplesPerFrame = 1024;

    // Takes bytes from data until one frame is complete or the bytes run out;
    // consumed tells how many it took. After bad the reader stays bad.
    status read(const uint8_t *data, size_t length, size_t &consumed);

    // The raw data of the frame just handed out (valid until the next read).
    const std::vector<uint8_t> &frame() const noexcept { return m_frame; }
    // Of the first frame; valid once a frame was handed out.
    const audioConfig &config() const noexcept { return m_config; }
    uint64_t framesRead() const noexcept { return m_frames; }
    // Bytes taken since the last whole frame: a file that ends here was cut
    // short.
    size_t partBytes() const noexcept { return m_frameOut ? 0 : m_headerFill + m_frame.size(); }
    const uniString::utf8 &error() const noexcept { return m_error; }

    // Samples per second of a sampling frequency index; 0 for the reserved ones.
    static uint32_t sampleRate(int index) noexcept;
    // The two-byte AudioSpecificConfig: object type (5 bits), sampling
    // frequency index (4), channel configuration (4), three zero flags.
    static std::vector<uint8_t> audioSpecificConfig(const audioConfig &config);

private:
    // Checks the complete fixed header; sets m_error and returns false when
    // it does not describe a frame this reader can cut.
    bool takeHeader();
    // Names the fault, with the offset of the header in the file; false.
    bool reject(const uniString::utf8 &text);
    // The whole header is in (the CRC too, when the fixed part says one
    // follows): the bytes now are the frame's raw data.
    bool inPayload() const noexcept { return m_headerFill == m_headerWant; }

    uint8_t m_header[headerSize + crcSize] = {};
    size_t m_headerFill = 0;
    size_t m_headerWant = headerSize;   // 9 once a header says a CRC follows
    size_t m_payloadLeft = 0;           // raw data bytes of the frame still to come
    bool m_frameOut = false;            // m_frame holds the frame handed out last
    std::vector<uint8_t> m_frame;
    audioConfig m_config;
    uint64_t m_frames = 0;
    uint64_t m_offset = 0;              // of the current header in the file
    uniString::utf8 m_error;
};
