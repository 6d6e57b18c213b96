#pragma once
// A map from ID3v2 frame identifier to song values, able to render itself as
// 3901 or 3902 metadata. Nothing in the server fills one yet; it is the
// container a tag reader would use.

#include "metadata/id3v2.h"
#include "platform/utf8.h"

#include <map>
#include <memory>

namespace metadata {

class metaValue_base {
public:
    virtual ~metaValue_base() = default;
    virtual std::unique_ptr<metaValue_base> clone() const = 0;
    // The value as one XML element with the given name.
    virtual uniString::utf8 toXml(const uniString::utf8 &elementName) const = 0;
    virtual uniString::utf8 toText() const = 0;
};

template <typename T>
class metaValue : public metaValue_base {
public:
    explicit metaValue(T value) : m_value(std::move(value)) {}

    const T &value() const { return m_value; }
    std::unique_ptr<metaValue_base> clone() const override { return std::make_unique<metaValue>(m_value); }
    uniString::utf8 toXml(const uniString::utf8 &elementName) const override
    {
        return ID3V2::toXml(elementName, m_value);
    }
    uniString::utf8 toText() const override { return ID3V2::valueText(m_value); }

private:
    T m_value;
};

class metadataMap {
public:
    metadataMap() = default;
    metadataMap(const metadataMap &other);
    metadataMap &operator=(const metadataMap &other);
    metadataMap(metadataMap &&) noexcept = default;
    metadataMap &operator=(metadataMap &&) noexcept = default;

    // The first value of the key, or null.
    const metaValue_base *find(const uniString::utf8 &key) const;
    bool has(const uniString::utf8 &key) const { return find(key) != nullptr; }
    bool hasTitle() const;
    // The plain text of the key's first value; empty when absent.
    uniString::utf8 text(const uniString::utf8 &key) const;

    void insert(const uniString::utf8 &key, std::unique_ptr<metaValue_base> value);
    void erase(const uniString::utf8 &key) { m_values.erase(key); }
    void clear() { m_values.clear(); }

    // The track replay gain from a TXXX user text described as
    // "replaygain_track_gain" or "REPLAYGAIN_TRACK_GAIN"; false when none.
    bool replayGain(double &gain) const;

    uniString::utf8 to3901() const;
    uniString::utf8 to3902() const;

private:
    std::multimap<uniString::utf8, std::unique_ptr<metaValue_base>> m_values;
};

} // namespace metadata
