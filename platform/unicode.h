#pragma once
// Conversions between UTF-8, UTF-16, code points and ISO-8859-1.
//
// The decoders accept more than RFC 3629 on purpose: overlong forms, surrogate
// values and the old 5- and 6-byte forms decode, and a byte-order mark is
// dropped wherever it occurs. Bad input raises badUnicodeData; a target passed
// by reference is replaced only when decoding succeeded. No state is kept
// between calls, so every function may run on any thread.

#include "platform/utf8.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace uniString {

// One element per code point; no range is enforced.
class utf32 : public std::u32string {
public:
    using std::u32string::u32string;
    utf32() = default;
    utf32(const std::u32string &points) : std::u32string(points) {}
    utf32(std::u32string &&points) noexcept : std::u32string(std::move(points)) {}
};

// One element per UTF-16 unit, in host order or byte-swapped as produced.
class utf16 : public std::u16string {
public:
    using std::u16string::u16string;
    utf16() = default;
    utf16(const std::u16string &units) : std::u16string(units) {}
    utf16(std::u16string &&units) noexcept : std::u16string(std::move(units)) {}
};

class badUnicodeData : public std::runtime_error {
public:
    explicit badUnicodeData(const std::string &message) : std::runtime_error(message) {}
};

// UTF-8 to code points. lenientEnding: an incomplete final sequence ends
// decoding (its bits so far count as one code point) instead of raising.
void utf8ToUtf32(const utf8 &text, utf32 &target, bool lenientEnding);
utf32 utf8ToUtf32(const utf8 &text, bool lenientEnding);
void utf8ToUtf32(const std::string &text, utf32 &target, bool lenientEnding);
utf32 utf8ToUtf32(const std::string &text, bool lenientEnding);
void utf8ToUtf32(const unsigned char *bytes, size_t count, utf32 &target, bool lenientEnding);
utf32 utf8ToUtf32(const unsigned char *bytes, size_t count, bool lenientEnding);
void utf8ToUtf32(const char *text, utf32 &target, bool lenientEnding);
utf32 utf8ToUtf32(const char *text, bool lenientEnding);

// Raises what utf8ToUtf32 would raise, decoding nothing.
void validateUtf8(const utf8 &text, bool lenientEnding);

// Code points to UTF-8 (no range check: large values take up to 7 bytes).
void appendUtf8(char32_t point, utf8 &target);
void appendUtf8(char32_t point, std::string &target);
utf8 utf32ToUtf8(const utf32 &points, bool withByteOrderMark);
void utf32ToUtf8(const utf32 &points, utf8 &target, bool withByteOrderMark);
void utf32ToUtf8(const utf32 &points, std::string &target, bool withByteOrderMark);

// UTF-16 to code points. startHostOrder: units are in host order until a
// byte-order mark says otherwise.
void utf16ToUtf32(const utf16 &units, utf32 &target, bool startHostOrder, bool lenientEnding);
utf32 utf16ToUtf32(const utf16 &units, bool startHostOrder, bool lenientEnding);
void utf16ToUtf32(const char16_t *units, size_t count, utf32 &target, bool startHostOrder,
                  bool lenientEnding);
utf32 utf16ToUtf32(const char16_t *units, size_t count, bool startHostOrder, bool lenientEnding);
// Units up to the first zero unit.
void utf16ToUtf32(const char16_t *units, utf32 &target, bool startHostOrder, bool lenientEnding);
utf32 utf16ToUtf32(const char16_t *units, bool startHostOrder, bool lenientEnding);

// Code points to UTF-16; hostOrder false byte-swaps every unit, the mark too.
utf16 utf32ToUtf16(const utf32 &points, bool withByteOrderMark, bool hostOrder);
void utf32ToUtf16(const utf32 &points, utf16 &target, bool withByteOrderMark, bool hostOrder);

// Each byte becomes the code point of the same value. These three replace
// the target...
void latin1ToUtf32(const unsigned char *bytes, size_t count, utf32 &target);
void latin1ToUtf32(const unsigned char *text, utf32 &target);
void latin1ToUtf32(const std::string &text, utf32 &target);
// ...while this one appends to it.
void latin1ToUtf32(const char *text, utf32 &target);

// Valid UTF-8 becomes one byte per code point (its low 8 bits with keepHigh,
// else only code points below 0x80). Anything else is taken to be Latin-1
// already and copied (without keepHigh only its bytes below 0x80). Never raises.
std::string utf8ToLatin1(const utf8 &text, bool keepHigh);

} // namespace uniString
