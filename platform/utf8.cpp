/*
 * Implements the operations of the byte-string type that need a cast between char and unsigned
 * char, plus small helpers for errors and line ends. Texts given as const char * end at their
 * first NUL, while std::string and utf8 operands are taken by size and keep embedded NULs.
 */
#include "platform/utf8.h"

#include <cstring>

namespace uniString {

size_t textLength(const char *text) noexcept
{
    return text ? std::strlen(text) : 0;
}

static const unsigned char *bytesOf(const char *text) noexcept
{
    return reinterpret_cast<const unsigned char *>(text);
}

utf8::utf8(const char *text)
{
    if (!text)
        throw std::logic_error("uniString::utf8 built from a null pointer");
    assign(bytesOf(text), std::strlen(text));
}

utf8 &utf8::operator+=(const char *text)
{
    // A null pointer appends nothing: the length is 0, and "" keeps append from getting a null.
    append(bytesOf(text ? text : ""), textLength(text));
    return *this;
}

utf8 &utf8::operator+=(const std::string &text)
{
    append(bytesOf(text.data()), text.size());
    return *this;
}

std::string toStdString(const utf8 &text)
{
    return std::string(text.charData(), text.size());
}

utf8 operator+(const utf8 &left, const utf8 &right)
{
    utf8 result(left);
    result.append(right);
    return result;
}

utf8 operator+(const utf8 &left, const char *right)
{
    utf8 result(left);
    result += right;
    return result;
}

utf8 operator+(const utf8 &left, const std::string &right)
{
    utf8 result(left);
    result += right;
    return result;
}

utf8 operator+(const std::string &left, const utf8 &right)
{
    utf8 result(left);
    result.append(right);
    return result;
}

// A null left operand throws through the utf8 constructor, whereas a null right operand in the
// mirrored form appends nothing.
utf8 operator+(const char *left, const utf8 &right)
{
    utf8 result(left);
    result.append(right);
    return result;
}

bool operator==(const utf8 &left, const char *right) noexcept
{
    const size_t n = textLength(right);
    // Null equals an empty text; testing n first keeps that null away from memcmp.
    return left.size() == n && (n == 0 || std::memcmp(left.data(), right, n) == 0);
}

void throwRuntimeError(const std::string &text) { throw std::runtime_error(text); }
void throwRuntimeError(const utf8 &text) { throw std::runtime_error(toStdString(text)); }
void throwRuntimeError(const char *text) { throw std::runtime_error(text ? text : ""); }

std::string endOfLine() { return "\n"; }

} // namespace uniString
