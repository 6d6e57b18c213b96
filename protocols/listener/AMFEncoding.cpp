/*
 * Turns a message body into a list of AMFVal and back, leaving the bytes of each value to AMFVal
 * and passing the one stored encoding to every call.
 */
#include "protocols/listener/AMFEncoding.h"

#include "platform/stringUtil.h"

using uniString::utf8;

const AMFVal &AMFEncoding::getValue(size_t index) const
{
    if (index >= m_values.size())
        uniString::throwRuntimeError("AMFEncoding::getValue(" + ::toString(index) + ") out of range");
    return m_values[index];
}

void AMFEncoding::load(const uint8_t *data, size_t length, const utf8 &prefix)
{
    std::vector<AMFVal> values;
    const uint8_t *cursor = data;
    size_t remaining = length;
    // One budget for the whole list: a command's values and their properties.
    size_t valuesLeft = AMFVal::maxValues;
    // Each load uses up at least the marker byte or throws, so the loop ends; zero length gives an
    // empty list.
    while (remaining > 0) {
        values.emplace_back();
        values.back().load(cursor, remaining, m_encoding, prefix, valuesLeft);
    }
    // Reached only once every value has decoded.
    m_values = std::move(values);
}

void AMFEncoding::serialize(std::vector<uint8_t> &out, const utf8 &prefix) const
{
    for (const AMFVal &value : m_values)
        value.serialize(out, m_encoding, prefix);
}

utf8 AMFEncoding::toString() const
{
    utf8 text("INVOKE(\n");
    for (const AMFVal &value : m_values)
        text += value.toString(m_encoding, "\t") + "\n";
    return text + ")";
}
