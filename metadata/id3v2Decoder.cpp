// The format-driven decoder of ID3v2 frame payloads.

#include "metadata/id3v2.h"

#include "platform/stringUtil.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ID3V2 {

namespace {

// The part of the payload not consumed yet. skip() never goes past the end.
class payloadCursor {
public:
    payloadCursor(const unsigned char *data, size_t length) : m_data(data), m_left(length) {}

    const unsigned char *at() const { return m_data; }
    size_t left() const { return m_left; }
    void skip(size_t count)
    {
        count = std::min(count, m_left);
        m_data += count;
        m_left -= count;
    }

private:
    const unsigned char *m_data;
    size_t m_left;
};

// A string ends at its terminator or at the end of the payload. A missing
// terminator at the end counts as consumed only as far as bytes remain.
uniString::utf32 readNarrowString(payloadCursor &in, bool isUtf8)
{
    const void *zero = std::memchr(in.at(), 0, in.left());
    const size_t count = zero ? static_cast<const unsigned char *>(zero) - in.at() : in.left();
    uniString::utf32 text;
    if (isUtf8)
        uniString::utf8ToUtf32(in.at(), count, text, false);
    else
        uniString::latin1ToUtf32(in.at(), count, text);
    in.skip(count + 1);
    return text;
}

// Units are assembled in the encoding's own byte order, so a byte-order mark
// read the same way tells the decoder whether to swap from there on.
uniString::utf32 readWideString(payloadCursor &in, bool bigEndian)
{
    std::u16string units;
    const unsigned char *bytes = in.at();
    for (size_t k = 0; k + 1 < in.left(); k += 2) {
        const unsigned char first = bytes[k];
        const unsigned char second = bytes[k + 1];
        if (first == 0 && second == 0)
            break;
        units.push_back(bigEndian ? static_cast<char16_t>(first << 8 | second)
                                  : static_cast<char16_t>(second << 8 | first));
    }
    uniString::utf32 text = uniString::utf16ToUtf32(units.data(), units.size(), true, false);
    in.skip(units.size() * 2 + 2);
    return text;
}

uniString::utf8 readString(payloadCursor &in, unsigned encoding)
{
    switch (encoding) {
    case 0: return uniString::utf32ToUtf8(readNarrowString(in, false), false);
    case 1: return uniString::utf32ToUtf8(readWideString(in, false), false);
    case 2: return uniString::utf32ToUtf8(readWideString(in, true), false);
    case 3: return uniString::utf32ToUtf8(readNarrowString(in, true), false);
    default: throw std::runtime_error("unknown encoding " + toString(encoding));
    }
}

uniString::utf8 readLanguage(payloadCursor &in)
{
    if (in.left() < 3)
        throw std::runtime_error("not enough data");
    const unsigned char *code = in.at();
    const bool printable = std::all_of(code, code + 3, [](unsigned char c) { return c >= '0' && c <= 'z'; });
    uniString::utf8 text = printable ? uniString::utf8(code, 3) : uniString::utf8();
    in.skip(3);
    return text;
}

uniString::utf8 readNumber(payloadCursor &in)
{
    uint64_t value = 0; // bytes before the last eight are shifted out
    for (size_t k = 0; k < in.left(); ++k)
        value = value << 8 | in.at()[k];
    in.skip(in.left());
    return toString(static_cast<unsigned long long>(value));
}

// One letter of the format; appends what it yields to the result.
void decodeLetter(unsigned char letter, payloadCursor &in, unsigned &encoding, textVector &result)
{
    switch (letter) {
    case 'e':
        encoding = in.at()[0];
        in.skip(1);
        break;
    case 's': result.push_back(readString(in, encoding)); break;
    case 'u': result.push_back(readString(in, 0)); break;
    case 'l': result.push_back(readLanguage(in)); break;
    case 'c':
        result.push_back(toString(static_cast<unsigned>(in.at()[0])));
        in.skip(1);
        break;
    case 'b': {
        uniString::utf8 text;
        base64Encode(in.at(), in.left(), text);
        in.skip(in.left());
        result.push_back(text);
        break;
    }
    case 'y': result.push_back(readNumber(in)); break;
    default: break;
    }
}

// The letter a "+" at position plus repeats: the nearest one before it that
// is neither "+" nor a blank; npos when there is none.
size_t repeatedLetter(const uniString::utf8 &format, size_t plus)
{
    while (plus > 0) {
        --plus;
        if (format[plus] != '+' && format[plus] != ' ')
            return plus;
    }
    return uniString::utf8::npos;
}

} // namespace

textVector decodeFrameData(const unsigned char *data, size_t length, const uniString::utf8 &format)
{
    textVector result;
    payloadCursor in(data, length);
    unsigned encoding = 0;
    // What each letter consumed the last time it ran: a repeat of a letter
    // that took nothing would never end.
    std::vector<size_t> consumed(format.size(), 0);
    size_t f = 0;
    while (f < format.size() && in.left() > 0) {
        if (format[f] == '+') {
            const size_t back = repeatedLetter(format, f);
            if (back == uniString::utf8::npos || consumed[back] == 0)
                break;
            f = back;
            continue;
        }
        const size_t before = in.left();
        decodeLetter(format[f], in, encoding, result);
        consumed[f] = before - in.left();
        ++f;
    }
    while (!result.empty() && result.back().empty())
        result.pop_back();
    return result;
}

void base64Encode(const unsigned char *data, size_t length, uniString::utf8 &out)
{
    if (length > 0)
        out += ::base64Encode(uniString::utf8(data, length));
}

} // namespace ID3V2
