/*
 * Converts text between UTF-8, UTF-16 and Latin-1, with utf32 code points as the common middle
 * form. The public overloads reduce their arguments to a pointer and a count, or to a target type,
 * and hand them to a few workers in the unnamed namespace. The UTF-8 and UTF-16 decoders build a
 * local result and swap it into the target at the end, so malformed input throws badUnicodeData
 * and leaves the target as it was. Encoders do not reject any code point.
 */
#include "platform/unicode.h"

#include <cstdio>
#include <cstring>

namespace uniString {

namespace {

constexpr char32_t byteOrderMark = 0xFEFF;

std::string hexText(unsigned long value)
{
    // Room for the 16 digits of a 64-bit value and the closing zero.
    char text[24];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
}

[[noreturn]] void throwBadCode(const char *encoding, unsigned long code, size_t position)
{
    // Both the code and the position are written in hexadecimal without a prefix, so "position 1f"
    // means offset 31. The offset counts bytes for UTF-8 and 16-bit units for UTF-16.
    throw badUnicodeData(std::string("Bad ") + encoding + " code (" + hexText(code) +
                         ") at position " + hexText(position));
}

[[noreturn]] void throwIncomplete(const char *encoding)
{
    throw badUnicodeData(std::string("Bad ") + encoding + " data. Ending sequence is incomplete");
}

// Number of continuation bytes after a lead byte, or -1 for a byte that
// cannot start a sequence (a continuation byte or 0xFF).
int continuationCount(unsigned char lead)
{
    // 0xFF has no zero bit to end the count below, so it is refused here together with the
    // continuation bytes.
    if (lead < 0xC0 || lead == 0xFF)
        return -1;
    int count = 0;
    // Counts the one bits after the top bit: 0xE2 is 11100010, which gives 2. The largest answer
    // is 6, for 0xFE.
    for (unsigned char mask = 0x40; lead & mask; mask >>= 1)
        ++count;
    return count;
}

// The one UTF-8 decoder; a null output only validates. Linear in the input.
void decodeUtf8(const unsigned char *bytes, size_t count, bool lenientEnding, utf32 *out)
{
    // U+FEFF is dropped wherever it stands, not only at the start of the text.
    const auto emit = [out](char32_t point) {
        if (out && point != byteOrderMark)
            out->push_back(point);
    };
    size_t at = 0;
    while (at < count) {
        const unsigned char lead = bytes[at];
        if (lead < 0x80) {
            emit(lead);
            ++at;
            continue;
        }
        const int more = continuationCount(lead);
        if (more < 0)
            throwBadCode("UTF-8", lead, at);
        // 32-bit on purpose: bits of a 6-continuation form shifted out are lost.
        uint32_t value = lead & (0x3Fu >> more);
        // The mask above keeps the payload bits of the lead byte, and each continuation byte then
        // adds six. E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
        ++at;
        for (int i = 0; i < more; ++i, ++at) {
            // The input ends inside a sequence. With lenientEnding the bits read so far are
            // emitted as a point, so E2 82 gives 0x82; otherwise it is an error.
            if (at == count) {
                if (!lenientEnding)
                    throwIncomplete("UTF-8");
                emit(value);
                return;
            }
            // The error names the byte that broke the sequence and its own position, not those of
            // the lead byte.
            if ((bytes[at] & 0xC0) != 0x80)
                throwBadCode("UTF-8", bytes[at], at);
            value = (value << 6) | (bytes[at] & 0x3Fu);
        }
        emit(value);
    }
}

void decodeUtf8Into(const unsigned char *bytes, size_t count, utf32 &target, bool lenientEnding)
{
    utf32 result;
    // A byte yields at most one point, so the result never has to grow.
    result.reserve(count);
    decodeUtf8(bytes, count, lenientEnding, &result);
    // Reached only when the whole input decoded; a throw before this leaves target unchanged.
    target.swap(result);
}

const unsigned char *bytesOf(const char *text) { return reinterpret_cast<const unsigned char *>(text); }

template <typename Text>
void encodeUtf8(char32_t point, Text &target)
{
    using unit = typename Text::value_type;
    // Appends to target without clearing it. The unsigned copy gives the shifts and comparisons
    // below a plain 32-bit value.
    uint32_t value = point;
    if (value < 0x80) {
        target.push_back(static_cast<unit>(value));
        return;
    }
    // Six bits leave per step, so even a full 32-bit value needs no more than six tail bytes.
    unsigned char tail[7];
    int tailLength = 0;
    uint32_t limit = 63;
    unsigned marker = 0x80;
    // Peels off the low six bits until the rest fits beside the lead marker; each extra byte
    // halves that space and adds a one bit to the marker. 0x20AC leaves AC, then 82, with 2
    // remaining and the marker at 0xE0, so the lead is E2.
    while (value > limit) {
        tail[tailLength++] = static_cast<unsigned char>(0x80 | (value & 0x3F));
        value >>= 6;
        limit /= 2;
        marker = (marker >> 1) | 0x80;
    }
    target.push_back(static_cast<unit>(value | marker));
    // The tail was collected from the low end, so it is written backwards.
    while (tailLength > 0)
        target.push_back(static_cast<unit>(tail[--tailLength]));
}

template <typename Text>
void encodeAllUtf8(const utf32 &points, Text &target, bool withByteOrderMark)
{
    target.clear();
    // Exact for ASCII only, where each point takes one byte; other text makes the target grow. The
    // mark itself takes three bytes.
    target.reserve(points.size() + (withByteOrderMark ? 3 : 0));
    if (withByteOrderMark)
        encodeUtf8(byteOrderMark, target);
    for (const char32_t point : points)
        encodeUtf8(point, target);
}

char16_t swapBytes(char16_t unit) { return static_cast<char16_t>((unit << 8) | (unit >> 8)); }

void decodeUtf16(const char16_t *units, size_t count, utf32 &target, bool startHostOrder,
                 bool lenientEnding)
{
    utf32 result;
    result.reserve(count);
    bool hostOrder = startHostOrder;
    const auto unitAt = [&](size_t at) { return hostOrder ? units[at] : swapBytes(units[at]); };
    for (size_t at = 0; at < count; ++at) {
        // Marks are compared as raw units, before any swapping: 0xFEFF means the following units
        // are in host order, 0xFFFE that they are swapped. A mark in mid-text switches the order
        // again, and no mark reaches the result.
        if (units[at] == 0xFEFF || units[at] == 0xFFFE) {
            hostOrder = units[at] == 0xFEFF;
            continue;
        }
        const char16_t unit = unitAt(at);
        // Outside the surrogate range a unit is its own code point.
        if (unit < 0xD800 || unit > 0xDFFF) {
            result.push_back(unit);
            continue;
        }
        // A low surrogate may only follow a high one, and that case is consumed below.
        if (unit >= 0xDC00)
            throwBadCode("UTF-16", unit, at);
        // Must be tested before the next unit is read. With lenientEnding the lone high half is
        // dropped.
        if (at + 1 == count) {
            if (!lenientEnding)
                throwIncomplete("UTF-16");
            break;
        }
        // Advancing at here makes the loop step over the whole pair and lets an error report the
        // position of the second unit.
        const char16_t low = unitAt(++at);
        if (low < 0xDC00 || low > 0xDFFF)
            throwBadCode("UTF-16", low, at);
        // Each half carries ten bits above 0x10000: D83D DE00 gives 0x3D and 0x200, which combine
        // to 0xF600 and so to U+1F600.
        result.push_back(0x10000 + (((unit & 0x3FFu) << 10) | (low & 0x3FFu)));
    }
    target.swap(result);
}

size_t zeroEndedLength(const char16_t *units)
{
    size_t length = 0;
    // A null pointer counts as length 0, so the overloads for zero-ended text turn it into an
    // empty result.
    if (units)
        while (units[length] != 0)
            ++length;
    return length;
}

template <typename Text>
std::string latin1Of(const Text &text, bool keepHigh)
{
    std::string out;
    out.reserve(text.size());
    for (const auto c : text) {
        const auto value = static_cast<uint32_t>(c);
        // Without keepHigh everything from 0x80 up is left out. With it only the low byte of a
        // value survives, so 0x20AC becomes 0xAC.
        if (keepHigh || value < 0x80)
            out.push_back(static_cast<char>(value & 0xFF));
    }
    return out;
}

} // namespace

void utf8ToUtf32(const unsigned char *bytes, size_t count, utf32 &target, bool lenientEnding)
{
    decodeUtf8Into(bytes, count, target, lenientEnding);
}

utf32 utf8ToUtf32(const unsigned char *bytes, size_t count, bool lenientEnding)
{
    utf32 result;
    decodeUtf8Into(bytes, count, result, lenientEnding);
    return result;
}

void utf8ToUtf32(const utf8 &text, utf32 &target, bool lenientEnding)
{
    decodeUtf8Into(text.data(), text.size(), target, lenientEnding);
}

utf32 utf8ToUtf32(const utf8 &text, bool lenientEnding)
{
    return utf8ToUtf32(text.data(), text.size(), lenientEnding);
}

void utf8ToUtf32(const std::string &text, utf32 &target, bool lenientEnding)
{
    decodeUtf8Into(bytesOf(text.data()), text.size(), target, lenientEnding);
}

utf32 utf8ToUtf32(const std::string &text, bool lenientEnding)
{
    return utf8ToUtf32(bytesOf(text.data()), text.size(), lenientEnding);
}

void utf8ToUtf32(const char *text, utf32 &target, bool lenientEnding)
{
    decodeUtf8Into(bytesOf(text), textLength(text), target, lenientEnding);
}

utf32 utf8ToUtf32(const char *text, bool lenientEnding)
{
    return utf8ToUtf32(bytesOf(text), textLength(text), lenientEnding);
}

void validateUtf8(const utf8 &text, bool lenientEnding)
{
    // The null output makes the decoder run its checks without storing points; bad data shows as
    // the exception.
    decodeUtf8(text.data(), text.size(), lenientEnding, nullptr);
}

// Adds one point at the end of target, so a text can be built up by repeated calls.
void appendUtf8(char32_t point, utf8 &target) { encodeUtf8(point, target); }
void appendUtf8(char32_t point, std::string &target) { encodeUtf8(point, target); }

utf8 utf32ToUtf8(const utf32 &points, bool withByteOrderMark)
{
    utf8 result;
    encodeAllUtf8(points, result, withByteOrderMark);
    return result;
}

void utf32ToUtf8(const utf32 &points, utf8 &target, bool withByteOrderMark)
{
    encodeAllUtf8(points, target, withByteOrderMark);
}

void utf32ToUtf8(const utf32 &points, std::string &target, bool withByteOrderMark)
{
    encodeAllUtf8(points, target, withByteOrderMark);
}

void utf16ToUtf32(const char16_t *units, size_t count, utf32 &target, bool startHostOrder,
                  bool lenientEnding)
{
    decodeUtf16(units, count, target, startHostOrder, lenientEnding);
}

utf32 utf16ToUtf32(const char16_t *units, size_t count, bool startHostOrder, bool lenientEnding)
{
    utf32 result;
    decodeUtf16(units, count, result, startHostOrder, lenientEnding);
    return result;
}

void utf16ToUtf32(const utf16 &units, utf32 &target, bool startHostOrder, bool lenientEnding)
{
    decodeUtf16(units.data(), units.size(), target, startHostOrder, lenientEnding);
}

utf32 utf16ToUtf32(const utf16 &units, bool startHostOrder, bool lenientEnding)
{
    return utf16ToUtf32(units.data(), units.size(), startHostOrder, lenientEnding);
}

void utf16ToUtf32(const char16_t *units, utf32 &target, bool startHostOrder, bool lenientEnding)
{
    decodeUtf16(units, zeroEndedLength(units), target, startHostOrder, lenientEnding);
}

utf32 utf16ToUtf32(const char16_t *units, bool startHostOrder, bool lenientEnding)
{
    return utf16ToUtf32(units, zeroEndedLength(units), startHostOrder, lenientEnding);
}

void utf32ToUtf16(const utf32 &points, utf16 &target, bool withByteOrderMark, bool hostOrder)
{
    target.clear();
    // One unit per point plus the mark; surrogate pairs make the target grow.
    target.reserve(points.size() + 1);
    // The mark passes through here as well, so swapped output starts with 0xFFFE and decodeUtf16
    // recognises the order from it.
    const auto put = [&](char16_t unit) { target.push_back(hostOrder ? unit : swapBytes(unit)); };
    if (withByteOrderMark)
        put(0xFEFF);
    for (const char32_t point : points) {
        const uint32_t value = point;
        // Points from 0x10000 need two units. Taking 0x40 off after the shift equals taking
        // 0x10000 off before it: 0x1F600 >> 10 is 0x7D, less 0x40 is 0x3D, giving D83D and then
        // DE00.
        if (value >= 0x10000) {
            // No range check: values above U+10FFFF wrap within the ten bits.
            put(static_cast<char16_t>(0xD800 | (((value >> 10) - 0x40) & 0x3FF)));
            put(static_cast<char16_t>(0xDC00 | (value & 0x3FF)));
        } else {
            put(static_cast<char16_t>(value));
        }
    }
}

utf16 utf32ToUtf16(const utf32 &points, bool withByteOrderMark, bool hostOrder)
{
    utf16 result;
    utf32ToUtf16(points, result, withByteOrderMark, hostOrder);
    return result;
}

void latin1ToUtf32(const unsigned char *bytes, size_t count, utf32 &target)
{
    // Latin-1 bytes equal the first 256 code points, so widening each byte is the whole
    // conversion.
    target.assign(bytes, bytes + count);
}

void latin1ToUtf32(const unsigned char *text, utf32 &target)
{
    // strlen must not see a null pointer; null is taken as empty text and empties target.
    latin1ToUtf32(text, text ? std::strlen(reinterpret_cast<const char *>(text)) : 0, target);
}

void latin1ToUtf32(const std::string &text, utf32 &target)
{
    latin1ToUtf32(bytesOf(text.data()), text.size(), target);
}

void latin1ToUtf32(const char *text, utf32 &target)
{
    const size_t count = textLength(text);
    target.append(bytesOf(text), bytesOf(text) + count);
}

std::string utf8ToLatin1(const utf8 &text, bool keepHigh)
{
    try {
        // Decoding is strict on purpose: a cut-off sequence has to throw for the fallback below to
        // be taken.
        return latin1Of(utf8ToUtf32(text, false), keepHigh);
    } catch (const badUnicodeData &) {
        // Text that is not valid UTF-8 is treated as Latin-1 already, byte by byte. A lone 0xE9
        // comes back as 0xE9 with keepHigh and is dropped without it.
        return latin1Of(text, keepHigh);
    }
}

} // namespace uniString
