#pragma once
// Text rules shared by the HTTP client and server: refusing caller text that
// would break the framing of a message, strict length numbers, header line
// splitting, which responses carry a body, and the 32-bit millisecond clock.
#include <cstddef>
#include <cstdint>
#include <string>

namespace httpLib {

// Throws std::invalid_argument "<what> holds CR, LF or NUL" when text has
// one: such text in a request line or header would end it early and let the
// rest pass as further lines.
void refuseLineBreaks(const char *what, const std::string &text);

// A whole trimmed text of decimal (or hexadecimal) digits, no sign, at most
// cap. Anything else is false: an empty text, a sign, other bytes, overflow.
bool parseDecimalLength(const std::string &text, int64_t cap, int64_t &out);
bool parseHexLength(const std::string &text, int64_t cap, int64_t &out);

// The size text of a chunk-size line [begin, end): up to the first ";"
// (extensions are ignored), trimmed.
std::string chunkSizeText(const std::string &buffer, size_t begin, size_t end);

// Drops the parsed front [0, parsePos) of a receive buffer once it
// outweighs the rest, so a chunked body holds about one receive beyond its
// current chunk whatever its framing; the copy this costs is paid for by the
// bytes it drops. Returns how many bytes went (0: none), for other positions
// into the buffer.
size_t discardParsed(std::string &buffer, size_t &parsePos);

// Splits the header line [begin, end) at its first ":" into a trimmed name
// and value; false when the line has no ":".
bool splitHeaderLine(const std::string &buffer, size_t begin, size_t end, std::string &name,
                     std::string &value);

// False for the responses that never carry a body whatever their headers
// say: the answer to HEAD and the statuses 1xx, 204 and 304.
bool responseHasBody(const std::string &requestMethod, int statusCode);

// A millisecond clock that wraps at 2^32 and never goes back: differences of
// two readings, taken modulo 2^32, are right across a wrap.
uint32_t msClock() noexcept;
inline uint32_t msSince(uint32_t start, uint32_t now) noexcept
{
    return static_cast<uint32_t>(now - start);
}

} // namespace httpLib
