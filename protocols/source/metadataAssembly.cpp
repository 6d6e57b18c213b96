#include "protocols/source/metadataAssembly.h"

void metadataAssembly::clear()
{
    for (fragment &f : fragments)
        f.clear();
    received = 0;
}

size_t metadataAssembly::byteCount() const
{
    size_t total = 0;
    for (const fragment &f : fragments)
        total += f.bytes.size();
    return total;
}

bool metadataAssembly::validPart(uint16_t partSpan, uint16_t index) noexcept
{
    return partSpan >= 1 && partSpan <= maxSpan && index >= 1 && index <= partSpan;
}

metadataAssembly::addResult metadataAssembly::add(uint16_t partSpan, uint16_t index, const uint8_t *data,
                                                  size_t length)
{
    addResult result;
    if (!validPart(partSpan, index))
        return result;   // unreachable for callers that checked; never index out of the slots
    if (span != partSpan) {
        clear();
        result.resetForSpan = span != 0;   // a fresh assembly has nothing to throw away
    }
    span = partSpan;
    fragment &slot = fragments[index - 1];
    if (slot.filled) {
        clear();
        result.resetForDuplicate = true;
    }
    slot.filled = true;
    slot.bytes.insert(slot.bytes.end(), data, data + length);
    ++received;
    result.complete = received == span;
    return result;
}

std::vector<uint8_t> metadataAssembly::joined() const
{
    std::vector<uint8_t> out;
    out.reserve(byteCount());
    for (uint16_t i = 0; i < span && i < maxSpan; ++i)
        out.insert(out.end(), fragments[i].bytes.begin(), fragments[i].bytes.end());
    return out;
}
