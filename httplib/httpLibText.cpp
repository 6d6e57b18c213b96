/*
 * Checks and takes apart the text of HTTP messages. The two public number parsers share
 * parseLength, which differs only by base. The buffer functions work on offsets into a receive
 * buffer, so a caller must adjust its own offsets after discardParsed has moved the bytes.
 */
#include "httplib/httpLibText.h"

#include "platform/stringUtil.h"

#include <ctime>
#include <stdexcept>
#include <utility>

namespace httpLib {

namespace {

int digitValue(unsigned char c, int base)
{
    int value = -1;
    if (c >= '0' && c <= '9')
        value = c - '0';
    else if (c >= 'a' && c <= 'f')
        value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        value = c - 'A' + 10;
    // A hex letter in base 10 falls out here: "a" has the value 10, which is not below 10.
    return value < base ? value : -1;
}

bool parseLength(const std::string &text, int base, int64_t cap, int64_t &out)
{
    const std::string digits = trimWhitespace(text);
    if (digits.empty())
        return false;
    int64_t value = 0;
    for (const char c : digits) {
        // With a cap of 100, "101" fails at its last digit, as 10 > (100 - 1) / 10 = 9. The test
        // digit > cap is needed for small caps: with 5, (5 - 7) / 10 rounds to 0 and "7" would
        // pass.
        const int digit = digitValue(static_cast<unsigned char>(c), base);
        // Checked before the multiplication, so the value never overflows.
        if (digit < 0 || digit > cap || value > (cap - digit) / base)
            return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

} // namespace

void refuseLineBreaks(const char *what, const std::string &text)
{
    // The length 3 is given because the literal would otherwise end at its NUL.
    if (text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
        throw std::invalid_argument(std::string(what) + " holds CR, LF or NUL");
}

bool parseDecimalLength(const std::string &text, int64_t cap, int64_t &out)
{
    return parseLength(text, 10, cap, out);
}

bool parseHexLength(const std::string &text, int64_t cap, int64_t &out)
{
    return parseLength(text, 16, cap, out);
}

std::string chunkSizeText(const std::string &buffer, size_t begin, size_t end)
{
    const size_t semicolon = buffer.find(';', begin);
    // The search can run past this line, so a ";" at or after end does not count.
    const size_t stop = (semicolon != std::string::npos && semicolon < end) ? semicolon : end;
    return trimWhitespace(buffer.substr(begin, stop - begin));
}

size_t discardParsed(std::string &buffer, size_t &parsePos)
{
    constexpr size_t minimumDiscard = 16384;
    // parsePos must not exceed the buffer's size, or the subtraction wraps. With 20000 bytes
    // parsed, a buffer of 50000 stays and one of 30000 shrinks to 10000.
    if (parsePos < minimumDiscard || parsePos < buffer.size() - parsePos)
        return 0;
    buffer.erase(0, parsePos);
    return std::exchange(parsePos, 0);
}

bool splitHeaderLine(const std::string &buffer, size_t begin, size_t end, std::string &name,
                     std::string &value)
{
    const size_t colon = buffer.find(':', begin);
    if (colon == std::string::npos || colon >= end)
        return false;
    name = trimWhitespace(buffer.substr(begin, colon - begin));
    value = trimWhitespace(buffer.substr(colon + 1, end - colon - 1));
    return true;
}

bool responseHasBody(const std::string &requestMethod, int statusCode)
{
    if (requestMethod == "HEAD")
        return false;
    return !((statusCode >= 100 && statusCode < 200) || statusCode == 204 || statusCode == 304);
}

uint32_t msClock() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

} // namespace httpLib
