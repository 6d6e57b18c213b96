#pragma once
// The system's text type: a byte string meant to hold UTF-8. It never checks
// or converts; lengths and positions count bytes.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace uniString {

using byteString = std::basic_string<unsigned char>;

// Number of bytes before the first NUL; 0 for a null pointer.
size_t textLength(const char *text) noexcept;

class utf8 : public byteString {
public:
    utf8() = default;
    utf8(const utf8 &) = default;
    utf8(utf8 &&) noexcept = default;
    utf8 &operator=(const utf8 &) = default;
    utf8 &operator=(utf8 &&) noexcept = default;

    utf8(const byteString &bytes) : byteString(bytes) {}
    utf8(byteString &&bytes) noexcept : byteString(std::move(bytes)) {}
    utf8(const std::string &text)
        : byteString(reinterpret_cast<const unsigned char *>(text.data()), text.size()) {}
    // A null pointer is a caller's mistake, not an empty text.
    utf8(const char *text);
    utf8(size_type count, unsigned char byte) : byteString(count, byte) {}
    utf8(const unsigned char *bytes, size_type count) : byteString(bytes, count) {}

    utf8 &operator+=(const char *text);
    utf8 &operator+=(const std::string &text);
    utf8 &operator+=(const utf8 &text) { append(text); return *this; }
    utf8 &operator+=(unsigned char byte) { push_back(byte); return *this; }

    // A view of the bytes as characters, for the standard library's interfaces.
    const char *charData() const noexcept { return reinterpret_cast<const char *>(c_str()); }
};

std::string toStdString(const utf8 &text);

utf8 operator+(const utf8 &left, const utf8 &right);
utf8 operator+(const utf8 &left, const char *right);
utf8 operator+(const utf8 &left, const std::string &right);
utf8 operator+(const std::string &left, const utf8 &right);
utf8 operator+(const char *left, const utf8 &right);
bool operator==(const utf8 &left, const char *right) noexcept;

[[noreturn]] void throwRuntimeError(const std::string &text);
[[noreturn]] void throwRuntimeError(const utf8 &text);
[[noreturn]] void throwRuntimeError(const char *text);

// The single line feed that ends log lines, list files and generated texts.
std::string endOfLine();

} // namespace uniString
