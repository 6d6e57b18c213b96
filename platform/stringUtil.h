#pragma once
// Free functions over the system's text types: value to text, split, trim,
// case, file-name pieces, map lookups with defaults, base64 and Latin-1 input.
//
// Everything works on bytes and only ASCII is special: a byte of 0x80 or above
// is never white space, never a letter and never changes case, so UTF-8 passes
// through unchanged.

#include "platform/utf8.h"

#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

// Value to text exactly as a default output string stream writes it (classic
// locale, precision 6): bool as "1"/"0", unsigned char as the byte itself,
// enumerations as their number, pointers in the stream's hexadecimal form.
template <typename T>
std::string toString(const T &value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if constexpr (std::is_enum_v<T>)
        out << +static_cast<std::underlying_type_t<T>>(value);
    else
        out << value;
    return out.str();
}

// The pieces between occurrences of the delimiter; empty pieces are dropped.
std::vector<uniString::utf8> splitAt(const uniString::utf8 &text, unsigned char delimiter);
std::vector<std::string> splitAt(const std::string &text, char delimiter);
std::vector<std::vector<unsigned char>> splitAt(const std::vector<unsigned char> &bytes,
                                                unsigned char delimiter);

bool isSpaceByte(unsigned char byte) noexcept;
bool isAlphaByte(unsigned char byte) noexcept;
unsigned char toLowerByte(unsigned char byte) noexcept;

// A copy without the leading (front) and trailing (back) bytes for which the
// predicate holds. Works for any string of bytes or characters.
template <typename Text, typename Predicate>
Text trimIf(const Text &text, Predicate predicate, bool front, bool back)
{
    size_t first = 0;
    size_t end = text.size();
    if (front)
        while (first < end && predicate(static_cast<unsigned char>(text[first])))
            ++first;
    if (back)
        while (end > first && predicate(static_cast<unsigned char>(text[end - 1])))
            --end;
    return Text(text.substr(first, end - first));
}

uniString::utf8 trimWhitespace(const uniString::utf8 &text);
uniString::byteString trimWhitespace(const uniString::byteString &text);
std::string trimWhitespace(const std::string &text);

uniString::utf8 toLower(const uniString::utf8 &text);
std::string toLower(const std::string &text);
uniString::byteString toLowerBytes(const uniString::utf8 &text);
bool equalsIgnoreCase(const uniString::utf8 &left, const uniString::utf8 &right);

// File-name pieces. beforeLast and afterLast give the whole text when the
// separator is missing; getFileExtension gives the empty text then.
uniString::utf8 beforeLast(const uniString::utf8 &text, const uniString::utf8 &separator);
std::string beforeLast(const std::string &text, const std::string &separator);
uniString::utf8 afterLast(const uniString::utf8 &text, unsigned char separator);
std::string afterLast(const std::string &text, char separator);
uniString::utf8 stripExtension(const uniString::utf8 &text);
std::string stripExtension(const std::string &text);
uniString::utf8 getFileExtension(const uniString::utf8 &text);
std::string getFileExtension(const std::string &text);

// False for the empty text and a first byte of F, f, N, n or 0; true otherwise.
bool textToBool(const uniString::utf8 &text);

// The leading decimal number as atoi reads it (white space, sign, digits; 0
// without digits), clamped to the int range instead of overflowing. Every
// "read it like atoi" conversion in the system goes through here.
int toInt(const char *text);
int toInt(const uniString::utf8 &text);

// Header fields and query parameters: ordered maps of texts. A key present
// with an empty value is not absent.
using textMap = std::map<uniString::utf8, uniString::utf8>;

template <typename Map>
uniString::utf8 mapGetString(const Map &map, const typename Map::key_type &key,
                             const uniString::utf8 &fallback)
{
    const auto found = map.find(key);
    return found == map.end() ? fallback : uniString::utf8(found->second);
}

template <typename Map>
std::string mapGetStdString(const Map &map, const typename Map::key_type &key,
                            const std::string &fallback)
{
    const auto found = map.find(key);
    return found == map.end() ? fallback : uniString::toStdString(found->second);
}

template <typename Map>
int mapGetInt(const Map &map, const typename Map::key_type &key, int fallback)
{
    const auto found = map.find(key);
    return found == map.end() ? fallback : toInt(found->second);
}

template <typename Map>
bool mapGetBool(const Map &map, const typename Map::key_type &key, bool fallback)
{
    const auto found = map.find(key);
    return found == map.end() ? fallback : textToBool(found->second);
}

// RFC 4648 base64, standard alphabet, "=" padding, no line breaks.
uniString::utf8 base64Encode(const uniString::utf8 &bytes);

// Every byte read as an ISO-8859-1 character, written as UTF-8.
uniString::utf8 latin1ToUtf8(const std::string &text);
uniString::utf8 latin1ToUtf8(const uniString::byteString &text);
