#include "protocols/listener/icyMetadataBlock.h"

#include <algorithm>

using uniString::utf8;

namespace {

const utf8 closing("';");

bool isContinuationByte(unsigned char byte) noexcept
{
    return (byte & 0xC0) == 0x80;
}

// The first `length` bytes, shortened so that no UTF-8 sequence is split:
// a cut that lands inside a sequence drops its leading part as well.
utf8 cutAtCharacter(const utf8 &text, size_t length)
{
    if (length >= text.size())
        return text;
    size_t end = length;
    while (end > 0 && isContinuationByte(text[end]))
        --end;
    return utf8(text.substr(0, end));
}

bool endsWith(const utf8 &text, const utf8 &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

utf8 icySingleFieldText(const utf8 &text)
{
    // The closing "';" of the text itself, when it has one, stays.
    const size_t last = text.size() >= closing.size() ? text.size() - closing.size() : 0;
    utf8 out;
    size_t from = 0;
    for (size_t at; (at = text.find(closing, from)) != utf8::npos && at < last; from = at + closing.size()) {
        out.append(text, from, at - from);
        out += "' ;";
    }
    out.append(text, from, utf8::npos);
    return out;
}

utf8 fitIcyMetadataText(const utf8 &text)
{
    if (text.size() <= icyMetadataTextLimit)
        return text;
    if (!endsWith(text, closing))
        return cutAtCharacter(text, icyMetadataTextLimit);
    return cutAtCharacter(text, icyMetadataTextLimit - closing.size()) + closing;
}

std::vector<uint8_t> icyMetadataBlock(const utf8 &text)
{
    const utf8 fitted = fitIcyMetadataText(text);
    if (fitted.empty())
        return icyUnchangedMetadataBlock();
    // (1 + L) rounded up to whole 16-byte units: at least one zero follows.
    const size_t units = (fitted.size() + 16) / 16;
    std::vector<uint8_t> block(1 + units * 16, 0);
    block[0] = static_cast<uint8_t>(units);
    std::copy(fitted.begin(), fitted.end(), block.begin() + 1);
    return block;
}

std::vector<uint8_t> icyUnchangedMetadataBlock()
{
    return std::vector<uint8_t>(1, 0);
}

utf8 icyTitleOfMetadata(const utf8 &text)
{
    static const utf8 opening("itle='");
    const size_t start = text.find(opening);
    if (start == utf8::npos)
        return utf8();
    const size_t first = start + opening.size();
    const size_t end = text.find(closing, first);
    if (end == utf8::npos)
        return utf8();
    return utf8(text.substr(first, end - first));
}
