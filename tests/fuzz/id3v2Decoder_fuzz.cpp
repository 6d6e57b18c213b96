// The ID3v2 frame decoder on any format and payload: the first byte gives
// the format's length (up to 15), then come the format and the payload. What
// it decodes goes on through the records that can fail (timestamp, genre
// list) and those that split their items, and out as XML.
#include "metadata/id3v2.h"

#include <cstddef>
#include <cstdint>
#include <exception>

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
    try {
        ID3V2::timestamp_t when;
        ID3V2::fromStringList(texts, when);
        (void)ID3V2::toXml("TDRC", when);
        (void)ID3V2::valueText(when);
    } catch (const std::exception &) {
    }
    try {
        ID3V2::genreList_t genres;
        ID3V2::fromStringList(texts, genres);
        (void)ID3V2::toXml("TCON", genres);
        (void)ID3V2::valueText(genres);
    } catch (const std::exception &) {
    }
    ID3V2::numberPair_t track;
    ID3V2::fromStringList(texts, track);
    (void)ID3V2::toXml("TRCK", track);
    ID3V2::languageText_t comment;
    ID3V2::fromStringList(texts, comment);
    (void)ID3V2::toXml("COMM", comment);
    ID3V2::popularity_t popularity;
    ID3V2::fromStringList(texts, popularity);
    (void)ID3V2::toXml("POPM", popularity);
    return 0;
}
