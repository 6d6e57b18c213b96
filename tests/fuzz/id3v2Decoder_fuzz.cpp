// The ID3v2 frame decoder on any format and payload: the first byte gives
// the format's length (up to 15), then come the format and the payload. What
// it decodes goes on through the records that can fail (timestamp, genre
// list) and those that split their items, and out as XML.
#include "metadata/id3v2.h"

#include <cstddef>
#include <cstdint>
#include <exception>

namespace {

// One record from the decoded texts, out as XML and as its value text. The
// records that can fail (timestamp, genre list) name their fault.
template <typename record>
void convert(const ID3V2::textVector &texts, const char *frameId)
{
    try {
        record value;
        ID3V2::fromStringList(texts, value);
        (void)ID3V2::toXml(frameId, value);
        (void)ID3V2::valueText(value);
    } catch (const std::exception &) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t formatLength = data[0] % 16;
    if (size < 1 + formatLength)
        return 0;
    const uniString::utf8 format(data + 1, formatLength);
    ID3V2::textVector texts;
    try {
        texts = ID3V2::decodeFrameData(data + 1 + formatLength, size - 1 - formatLength, format);
    } catch (const std::exception &) {
        return 0;   // "not enough data", "unknown encoding N", bad UTF-8 or UTF-16
    }
    convert<ID3V2::timestamp_t>(texts, "TDRC");
    convert<ID3V2::genreList_t>(texts, "TCON");
    convert<ID3V2::numberPair_t>(texts, "TRCK");
    convert<ID3V2::languageText_t>(texts, "COMM");
    convert<ID3V2::popularity_t>(texts, "POPM");
    return 0;
}
