#include "platform/secretMask.h"

namespace {

constexpr char maskText[] = "****";
constexpr size_t maskLength = sizeof(maskText) - 1;

// Replaces the value that starts at `from` and ends before the first byte
// in `ends` (or the text's end); the position after the mask.
size_t maskValue(std::string &text, size_t from, const char *ends)
{
    size_t to = text.find_first_of(ends, from);
    if (to == std::string::npos)
        to = text.size();
    text.replace(from, to - from, maskText);
    return from + maskLength;
}

} // namespace

void maskXmlElements(std::string &text, const std::string &name)
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        const size_t from = at + open.size();
        const size_t end = text.find(close, from);
        if (end == std::string::npos)
            return;
        text.replace(from, end - from, maskText);
        at = from + maskLength + close.size();
    }
}

void maskFormFields(std::string &text, const std::string &name)
{
    const std::string needle = name + "=";
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        if (at != 0 && std::string("&?\n ").find(text[at - 1]) == std::string::npos)
            continue;
        at = maskValue(text, at + needle.size(), "& \r\n") - 1;
    }
}
