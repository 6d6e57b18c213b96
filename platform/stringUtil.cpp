/*
 * Splits, trims, lower-cases, cuts up and converts text one byte at a time, without consulting the
 * C locale for character classes. Templates in the unnamed namespace hold each algorithm once, and
 * the public overloads only choose the text type. Splitting, case and file-name helpers return new
 * values and leave their input alone. The one piece of shared state touched is errno, which toInt
 * puts back after its conversion.
 */
#include "platform/stringUtil.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

using uniString::byteString;
using uniString::utf8;

namespace {

// One splitter for every text type; pieces are built from iterator ranges so
// the same code serves strings and byte vectors.
template <typename Text, typename Byte>
std::vector<Text> splitPieces(const Text &text, Byte delimiter)
{
    // A piece is stored only when it has at least one byte, so "a,,b," split at ',' gives "a" and
    // "b", and a text of delimiters alone gives an empty vector.
    std::vector<Text> pieces;
    auto start = text.begin();
    for (auto at = text.begin(); at != text.end(); ++at) {
        if (*at != delimiter)
            continue;
        if (at != start)
            pieces.emplace_back(start, at);
        start = at + 1;
    }
    // The last piece has no delimiter after it, so the loop never stores it.
    if (start != text.end())
        pieces.emplace_back(start, text.end());
    return pieces;
}

template <typename Text>
Text lowered(const Text &text)
{
    Text result(text);
    for (auto &c : result) {
        // Plain char may be signed; the cast keeps bytes from 0x80 up out of the letter ranges.
        const auto byte = static_cast<unsigned char>(c);
        if (isAlphaByte(byte))
            c = static_cast<typename Text::value_type>(toLowerByte(byte));
    }
    return result;
}

template <typename Text>
Text beforeLastOf(const Text &text, const Text &separator)
{
    // Only the last separator counts: "a.b.c" cut at "." gives "a.b".
    const auto at = text.rfind(separator);
    return at == Text::npos ? text : Text(text.substr(0, at));
}

template <typename Text, typename Byte>
Text afterLastOf(const Text &text, Byte separator)
{
    const auto at = text.rfind(separator);
    return at == Text::npos ? text : Text(text.substr(at + 1));
}

template <typename Text>
Text extensionOf(const Text &text)
{
    // "x.tar.gz" gives "gz". A name ending in a dot gives the empty text, the same result as a
    // name without one.
    const auto at = text.rfind('.');
    return at == Text::npos ? Text() : Text(text.substr(at + 1));
}

} // namespace

std::vector<utf8> splitAt(const utf8 &text, unsigned char delimiter)
{
    std::vector<utf8> pieces;
    // The split runs on the byteString view of the text, so each piece has to be turned back into
    // a utf8 here.
    for (auto &piece : splitPieces(static_cast<const byteString &>(text), delimiter))
        pieces.emplace_back(std::move(piece));
    return pieces;
}

std::vector<std::string> splitAt(const std::string &text, char delimiter)
{
    return splitPieces(text, delimiter);
}

std::vector<std::vector<unsigned char>> splitAt(const std::vector<unsigned char> &bytes,
                                                unsigned char delimiter)
{
    return splitPieces(bytes, delimiter);
}

bool isSpaceByte(unsigned char byte) noexcept
{
    // The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage
    // return.
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

bool isAlphaByte(unsigned char byte) noexcept
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z');
}

unsigned char toLowerByte(unsigned char byte) noexcept
{
    return (byte >= 'A' && byte <= 'Z') ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

utf8 trimWhitespace(const utf8 &text) { return trimIf(text, isSpaceByte, true, true); }
byteString trimWhitespace(const byteString &text) { return trimIf(text, isSpaceByte, true, true); }
std::string trimWhitespace(const std::string &text) { return trimIf(text, isSpaceByte, true, true); }

utf8 toLower(const utf8 &text) { return lowered(text); }
std::string toLower(const std::string &text) { return lowered(text); }
byteString toLowerBytes(const utf8 &text) { return lowered(static_cast<const byteString &>(text)); }

bool equalsIgnoreCase(const utf8 &left, const utf8 &right)
{
    // Lower-casing never changes the length, so differing sizes settle the answer before two
    // copies are made.
    return left.size() == right.size() && toLowerBytes(left) == toLowerBytes(right);
}

utf8 beforeLast(const utf8 &text, const utf8 &separator) { return beforeLastOf(text, separator); }
std::string beforeLast(const std::string &text, const std::string &separator)
{
    return beforeLastOf(text, separator);
}

utf8 afterLast(const utf8 &text, unsigned char separator) { return afterLastOf(text, separator); }
std::string afterLast(const std::string &text, char separator) { return afterLastOf(text, separator); }

utf8 stripExtension(const utf8 &text) { return beforeLast(text, utf8(".")); }
std::string stripExtension(const std::string &text) { return beforeLast(text, std::string(".")); }
utf8 getFileExtension(const utf8 &text) { return extensionOf(text); }
std::string getFileExtension(const std::string &text) { return extensionOf(text); }

bool textToBool(const utf8 &text)
{
    // The empty text must be handled before text[0] is looked at. After that only the first byte
    // decides: "none" is false, while " 0" with its leading space is true.
    if (text.empty())
        return false;
    switch (text[0]) {
    case 'F': case 'f': case 'N': case 'n': case '0':
        return false;
    default:
        return true;
    }
}

int toInt(const char *text)
{
    if (!text)
        return 0;
    // strtoll reports overflow through errno; callers may be about to format
    // their own errno, so leave it as it was.
    const int savedErrno = errno;
    // strtoll stops at the first byte that is not a digit, so "12abc" gives 12. Beyond its own
    // range it returns the nearest long long limit, so the clamps below also hold for numbers of
    // any length: "99999999999" becomes INT_MAX.
    const long long value = std::strtoll(text, nullptr, 10);
    errno = savedErrno;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

int toInt(const utf8 &text) { return toInt(text.charData()); }

utf8 base64Encode(const utf8 &bytes)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    utf8 out;
    // Each started group of three bytes becomes four characters: 4 input bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t at = 0;
    // Written as at + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; at + 3 <= bytes.size(); at += 3) {
        // Three bytes form one 24-bit number, read out as four 6-bit indexes from the top: "Man"
        // is 0x4D616E and gives "TWFu".
        const unsigned group = (bytes[at] << 16) | (bytes[at + 1] << 8) | bytes[at + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            out.push_back(static_cast<unsigned char>(alphabet[(group >> shift) & 0x3F]));
    }
    const size_t rest = bytes.size() - at;
    // One or two bytes are left over. The missing low bits stay zero and "=" fills the group up to
    // four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
    if (rest > 0) {
        unsigned group = bytes[at] << 16;
        if (rest == 2)
            group |= bytes[at + 1] << 8;
        out.push_back(static_cast<unsigned char>(alphabet[(group >> 18) & 0x3F]));
        out.push_back(static_cast<unsigned char>(alphabet[(group >> 12) & 0x3F]));
        out.push_back(rest == 2 ? static_cast<unsigned char>(alphabet[(group >> 6) & 0x3F])
                                : static_cast<unsigned char>('='));
        out.push_back('=');
    }
    return out;
}

namespace {

template <typename Text>
utf8 latin1Bytes(const Text &text)
{
    utf8 out;
    // Two bytes per input byte is the largest possible result.
    out.reserve(text.size() * 2);
    for (const auto c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out.push_back(byte);
        } else {
            // The top two bits go into the lead byte and the low six into the continuation byte:
            // 0xE9 becomes 0xC3 0xA9.
            out.push_back(static_cast<unsigned char>(0xC0 | (byte >> 6)));
            out.push_back(static_cast<unsigned char>(0x80 | (byte & 0x3F)));
        }
    }
    return out;
}

} // namespace

utf8 latin1ToUtf8(const std::string &text) { return latin1Bytes(text); }
utf8 latin1ToUtf8(const byteString &text) { return latin1Bytes(text); }
