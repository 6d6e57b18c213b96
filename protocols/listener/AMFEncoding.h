#pragma once
// The values of one command or data message, in order, with the encoding
// (AMF0 or AMF3) they are read and written in.
#include "protocols/listener/AMFVal.h"
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class AMFEncoding {
public:
    explicit AMFEncoding(int encoding = amfEncoding0) : m_encoding(encoding) {}

    int encoding() const noexcept { return m_encoding; }
    size_t size() const noexcept { return m_values.size(); }
    void append(const AMFVal &value) { m_values.push_back(value); }
    // Throws "AMFEncoding::getValue(<index>) out of range" past the end.
    const AMFVal &getValue(size_t index) const;
    void clear() noexcept { m_values.clear(); }

    // Decodes values until every byte is used and replaces the list with
    // them; on an error (the codec's text after prefix) the list is unchanged.
    // The list and all its properties hold at most AMFVal::maxValues values.
    void load(const uint8_t *data, size_t length, const uniString::utf8 &prefix);
    void serialize(std::vector<uint8_t> &out, const uniString::utf8 &prefix) const;
    // Readable text for debug logs: "INVOKE(", one value a line, ")".
    uniString::utf8 toString() const;

private:
    std::vector<AMFVal> m_values;
    int m_encoding;
};
