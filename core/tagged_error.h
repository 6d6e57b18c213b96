#pragma once
// The error of the ban and reserved-IP list files. It carries nothing but its
// text, which already names the list ("[BAN] ", "[RIP] "); the lists' public
// load and save catch it and log that text.
#include "platform/utf8.h"

#include <stdexcept>
#include <string>

class tagged_error : public std::runtime_error {
public:
    explicit tagged_error(const std::string &text) : std::runtime_error(text) {}
    explicit tagged_error(const char *text) : std::runtime_error(text) {}
    explicit tagged_error(const uniString::utf8 &text) : std::runtime_error(uniString::toStdString(text)) {}
    ~tagged_error() override = default;
};
