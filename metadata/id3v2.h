#pragma once
// The contents of ID3v2 tag frames as small records of UTF-8 texts, and their
// three conversions: raw frame bytes -> list of texts (a decoder driven by a
// format string), list of texts -> record (fromStringList), record -> XML
// fragment named after the frame (toXml). valueText gives a record's main
// text. Nothing keeps state; everything may run on any thread.

#include "platform/utf8.h"

#include <cstddef>
#include <vector>

namespace ID3V2 {

using textVector = std::vector<uniString::utf8>;

struct timestamp_t {
    uniString::utf8 year, month, day, hour, minute, second; // digit texts, each may be empty
};
struct userText_t {
    uniString::utf8 id, value; // id: the description
};
struct object_t {
    uniString::utf8 mime, filename, id, data;
};
struct numberPair_t {
    uniString::utf8 value, total;
};
struct userValue_t {
    uniString::utf8 id, value;
};
struct text_t {
    uniString::utf8 value;
};
struct typedObject_t {
    uniString::utf8 mime, type, id, data;
};
struct languageText_t {
    uniString::utf8 language, id, value;
};
struct popularity_t {
    uniString::utf8 email, rating, counter;
};
struct optionalText_t {
    uniString::utf8 id, value;
};
struct optionalValue_t {
    uniString::utf8 id, value;
};
struct languageValue_t {
    uniString::utf8 language, id, value;
};
struct textList_t {
    textVector texts;
};
struct genre_t {
    uniString::utf8 genreCode; // the ID3v1 genre number as text
    uniString::utf8 text;
};
struct genreList_t {
    std::vector<genre_t> genres;
};

// Walks the format one letter at a time over the payload:
//   e  one byte, the text encoding of the strings that follow (starts at 0)
//   s  a string in that encoding and its terminator, as UTF-8
//      (0 ISO-8859-1, 1 UTF-16 with optional byte-order mark, 2 UTF-16BE, 3 UTF-8)
//   u  an ISO-8859-1 string and its terminator
//   l  a three-letter language code (empty when not "0".."z")
//   c  one byte as a decimal number
//   b  all remaining bytes in base64
//   y  all remaining bytes as a big-endian unsigned number (the last eight count)
//   +  repeat from the letter before it while bytes remain
// It stops at the end of the format or of the payload and never reads past
// the payload. Empty texts at the end are dropped. Throws std::runtime_error
// ("not enough data", "unknown encoding N") and uniString::badUnicodeData.
textVector decodeFrameData(const unsigned char *data, size_t length, const uniString::utf8 &format);

// Fill a record from a list of texts; a field whose item is missing keeps its
// content. Only the timestamp and genre forms fail (std::runtime_error for
// bad input), leaving the fields completed before the failure.
void fromStringList(const textVector &items, timestamp_t &record);
void fromStringList(const textVector &items, userText_t &record);
void fromStringList(const textVector &items, object_t &record);
void fromStringList(const textVector &items, numberPair_t &record);
void fromStringList(const textVector &items, userValue_t &record);
void fromStringList(const textVector &items, text_t &record);
void fromStringList(const textVector &items, typedObject_t &record);
void fromStringList(const textVector &items, languageText_t &record);
void fromStringList(const textVector &items, popularity_t &record);
void fromStringList(const textVector &items, optionalText_t &record);
void fromStringList(const textVector &items, optionalValue_t &record);
void fromStringList(const textVector &items, languageValue_t &record);
void fromStringList(const textVector &items, textList_t &record);
void fromStringList(const textVector &items, genreList_t &record);

// XML fragments without line breaks; attribute values and texts escaped, the
// element name used as given. An attribute is written only when not empty.
uniString::utf8 toXml(const uniString::utf8 &name, const timestamp_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const userText_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const object_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const numberPair_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const userValue_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const text_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const typedObject_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const languageText_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const popularity_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const optionalText_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const optionalValue_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const languageValue_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const textList_t &record);
uniString::utf8 toXml(const uniString::utf8 &name, const genreList_t &record);

// The main text of a record. A timestamp gives its text form
// "YYYY-MM-DDTHH:MM:SS", stopping before the first empty field.
uniString::utf8 valueText(const timestamp_t &record);
uniString::utf8 valueText(const userText_t &record);
uniString::utf8 valueText(const object_t &record);
uniString::utf8 valueText(const numberPair_t &record);
uniString::utf8 valueText(const userValue_t &record);
uniString::utf8 valueText(const text_t &record);
uniString::utf8 valueText(const typedObject_t &record);
uniString::utf8 valueText(const languageText_t &record);
uniString::utf8 valueText(const popularity_t &record); // the rating
uniString::utf8 valueText(const optionalText_t &record);
uniString::utf8 valueText(const optionalValue_t &record);
uniString::utf8 valueText(const languageValue_t &record);
uniString::utf8 valueText(const textList_t &record);  // the first text
uniString::utf8 valueText(const genreList_t &record); // the first non-empty genre code

// Appends the RFC 4648 base64 form (standard alphabet, "=" padding, no line
// breaks) of the bytes to out.
void base64Encode(const unsigned char *data, size_t length, uniString::utf8 &out);

} // namespace ID3V2
