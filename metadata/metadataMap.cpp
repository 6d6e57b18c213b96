/*
 * Stores metadata values under frame names and writes them out as 3901 or 3902 XML. Each value is
 * an owned object behind metaValue_base, so copying clones the values and the writers ask each one
 * for its own XML. Lookups go through find, whose null result means the key is absent.
 */
#include "metadata/metadataMap.h"

#include "metadata/frameIdentifiers.h"

#include <cstdlib>
#include <utility>

namespace metadata {

metadataMap::metadataMap(const metadataMap &other)
{
    // clone() gives this map its own objects; the owning pointers cannot be shared between two
    // maps.
    for (const auto &[key, value] : other.m_values)
        m_values.emplace(key, value->clone());
}

metadataMap &metadataMap::operator=(const metadataMap &other)
{
    if (this != &other) {
        // The copy is built first, so if a clone throws, the old values are still in place.
        metadataMap copy(other);
        m_values = std::move(copy.m_values);
    }
    return *this;
}

const metaValue_base *metadataMap::find(const uniString::utf8 &key) const
{
    const auto found = m_values.find(key);
    // The map keeps ownership; callers must not delete the result.
    return found == m_values.end() ? nullptr : found->second.get();
}

bool metadataMap::hasTitle() const { return has(TIT2()); }

uniString::utf8 metadataMap::text(const uniString::utf8 &key) const
{
    const metaValue_base *value = find(key);
    return value ? value->toText() : uniString::utf8();
}

void metadataMap::insert(const uniString::utf8 &key, std::unique_ptr<metaValue_base> value)
{
    // A null is dropped because the copy constructor, text() and the XML writers use stored
    // pointers without a check.
    if (value)
        m_values.emplace(key, std::move(value));
}

bool metadataMap::replayGain(double &gain) const
{
    // Goes through the TXXX entries until one has a matching description; gain is left untouched
    // when none does.
    const auto [first, last] = m_values.equal_range("TXXX");
    for (auto entry = first; entry != last; ++entry) {
        const auto *userText = dynamic_cast<const metaValue<ID3V2::userText_t> *>(entry->second.get());
        if (!userText)
            continue;
        const uniString::utf8 &description = userText->value().id;
        // Only these two spellings match, not mixed case.
        if (description == "replaygain_track_gain" || description == "REPLAYGAIN_TRACK_GAIN") {
            // atof reads the leading number, so "-6.5 dB" gives -6.5. Text without a number gives
            // 0 and still counts as found.
            gain = std::atof(userText->value().value.charData());
            return true;
        }
    }
    return false;
}

uniString::utf8 metadataMap::to3901() const
{
    // Sets both the order of the lines and the 3901 tag each value is written under.
    static const std::pair<const uniString::utf8 &, const char *> fields[] = {
        {TIT2(), "name"}, {TPE1(), "artist"}, {TALB(), "album"},
        {COMM(), "comment"}, {TCON(), "genre"}, {TYER(), "year"}};
    const std::string eol = uniString::endOfLine();

    uniString::utf8 out = "<metadata>" + eol + "\t<length>0</length>" + eol + "\t<song>" + eol;
    for (const auto &[key, tag] : fields) {
        const metaValue_base *value = find(key);
        // An absent field still gets its indented, empty line.
        out += "\t\t" + (value ? value->toXml(tag) : uniString::utf8()) + eol;
    }
    return out + "\t</song>" + eol + "</metadata>" + eol;
}

uniString::utf8 metadataMap::to3902() const
{
    const std::string eol = uniString::endOfLine();
    uniString::utf8 out = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>" + eol + "<metadata>" + eol;
    // Writes every entry under its own key; a value with no XML still leaves an empty line.
    for (const auto &[key, value] : m_values)
        out += value->toXml(key) + eol;
    return out + "</metadata>" + eol;
}

} // namespace metadata
