// The RTMP listener's audio file as its ADTS reader cuts it: the file in
// reads of the size the first byte picks; every frame is bounded, keeps the
// configuration of the first, and gives a valid AudioSpecificConfig; a fault
// is named and final.
#include "protocols/listener/protocol_RTMPClient_adts.h"
#include "tests/fuzz/fuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

constexpr size_t longestFrame = 8191;   // 13 bits of frame length

void check(bool holds)
{
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t readSize = static_cast<size_t>(data[0]) * 32 + 1;
    adtsReader reader;
    adtsReader::audioConfig first;
    uint64_t frames = 0;
    for (size_t at = 1; at < size;) {
        const size_t length = std::min(readSize, size - at);
        size_t used = 0;
        while (used < length) {
            size_t consumed = 0;
            const auto status = reader.read(data + at + used, length - used, consumed);
            used += consumed;
            check(used <= length);
            if (status == adtsReader::status::bad) {
                check(!reader.error().empty());
                check(reader.read(data, size, consumed) == adtsReader::status::bad && consumed == 0);
                return 0;
            }
            if (status == adtsReader::status::needMore) {
                check(used == length);
                continue;
            }
            check(!reader.frame().empty() && reader.frame().size() <= longestFrame - adtsReader::headerSize);
            check(reader.framesRead() == ++frames);
            if (frames == 1)
                first = reader.config();
            check(reader.config() == first);
            check(adtsReader::sampleRate(first.sampleRateIndex) != 0);
            check(first.channels >= 1 && first.channels <= 7 && first.objectType >= 1 && first.objectType <= 4);
            const auto config = adtsReader::audioSpecificConfig(first);
            check(config.size() == 2 && (config[0] >> 3) == first.objectType);
            check(((config[0] & 7) << 1 | config[1] >> 7) == first.sampleRateIndex);
        }
        at += length;
    }
    check(reader.partBytes() <= longestFrame);
    return 0;
}
