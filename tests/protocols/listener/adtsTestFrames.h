#pragma once
// ADTS frames written bit by bit for the tests of the RTMP listener's audio.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace adtstest {

using bytes = std::vector<uint8_t>;

// One frame around raw: MPEG-4, the given sampling frequency index and
// channel configuration, AAC LC (profile 1) unless told; a CRC when asked.
inline bytes adtsFrame(const bytes &raw, int rateIndex = 4, int channels = 2, bool withCrc = false, int profile = 1)
{
    const size_t length = raw.size() + (withCrc ? 9 : 7);
    bytes out;
    out.reserve(length);
    out.push_back(0xFF);
    out.push_back(withCrc ? 0xF0 : 0xF1);
    out.push_back(static_cast<uint8_t>(profile << 6 | rateIndex << 2 | channels >> 2));
    out.push_back(static_cast<uint8_t>((channels & 3) << 6 | (length >> 11 & 3)));
    out.push_back(static_cast<uint8_t>(length >> 3));
    out.push_back(static_cast<uint8_t>((length & 7) << 5 | 0x1F));
    out.push_back(0xFC);
    if (withCrc)
        out.resize(9, 0x12);   // the CRC is not checked
    for (uint8_t b : raw)
        out.push_back(b);
    return out;
}

inline bytes rawData(size_t size, uint8_t seed)
{
    bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(i * 31 + seed);
    return out;
}

inline void append(bytes &out, const bytes &more)
{
    out.insert(out.end(), more.begin(), more.end());
}

} // namespace adtstest
