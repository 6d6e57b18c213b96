/*
 * Escapes text one unit at a time through a lookup table, and checks links for a web scheme. The
 * public escape functions differ in character type and table but share escapeWith, which drops
 * control characters, replaces units found in the table and hands the rest to copyOther.
 * entityTable builds each table from one set of rows, so the variants cannot disagree about the
 * entities.
 */
#include "platform/escape.h"

#include <cctype>

namespace {

template <typename Unit>
bool isDroppedControl(Unit unit)
{
    // Where char is signed, a byte such as 0xC3 is negative and becomes 0xFFFFFFC3 here, far above
    // 0x20, so UTF-8 bytes are not taken for control characters.
    const auto value = static_cast<uint32_t>(unit);
    return value < 0x20 && value != '\t' && value != '\n' && value != '\r';
}

// Builds one entity table for any character type from the five rows.
template <typename Table>
Table entityTable()
{
    using Key = typename Table::key_type;
    using Text = typename Table::mapped_type;
    static const struct { char character; const char *entity; } rows[] = {
        {'<', "&lt;"}, {'>', "&gt;"}, {'&', "&amp;"}, {'\'', "&apos;"}, {'"', "&quot;"},
    };
    Table table;
    for (const auto &row : rows) {
        Text entity;
        for (const char *c = row.entity; *c; ++c)
            entity.push_back(static_cast<typename Text::value_type>(*c));
        table.emplace(static_cast<Key>(row.character), entity);
    }
    return table;
}

// copyOther writes a unit that is neither dropped nor in the table.
template <typename Text, typename Table, typename CopyOther>
Text escapeWith(const Text &text, const Table &table, CopyOther copyOther)
{
    Text out;
    out.reserve(text.size());
    // Each input unit is looked up once and inserted entities are not scanned again, so "<&"
    // becomes "&lt;&amp;" whatever the order of the rows.
    for (const auto unit : text) {
        if (isDroppedControl(unit))
            continue;
        const auto found = table.find(static_cast<typename Table::key_type>(unit));
        if (found == table.end())
            copyOther(out, unit);
        else
            out += found->second;
    }
    return out;
}

template <typename Text, typename Table>
Text escapeWith(const Text &text, const Table &table)
{
    return escapeWith(text, table, [](Text &out, auto unit) { out.push_back(unit); });
}

const xmlEntityMap &stdStringTable()
{
    static const xmlEntityMap table = [] {
        xmlEntityMap filled;
        initXmlEntityMap(filled);
        return filled;
    }();
    return table;
}

} // namespace

namespace uniString {

utf8 xmlEscape(const utf8 &text)
{
    static const auto table = entityTable<std::map<unsigned char, utf8>>();
    return escapeWith(text, table);
}

utf16 xmlEscape(const utf16 &text)
{
    static const auto table = entityTable<std::map<char16_t, utf16>>();
    return escapeWith(text, table);
}

utf32 xmlEscape(const utf32 &text)
{
    static const auto table = entityTable<std::map<char32_t, utf32>>();
    return escapeWith(text, table);
}

} // namespace uniString

void initXmlEntityMap(xmlEntityMap &map)
{
    // insert leaves a key that the map already holds untouched, so a caller's own text for a
    // character wins.
    for (const auto &row : entityTable<xmlEntityMap>())
        map.insert(row);
}

uniString::utf8 escapeEntities(const uniString::utf8 &text)
{
    return escapeWith(text, stdStringTable());
}

std::string escapeEntitiesNumeric(const std::string &text)
{
    return escapeWith(text, stdStringTable(), [](std::string &out, char c) {
        const auto byte = static_cast<unsigned char>(c);
        // One reference is written per byte, not per character: the UTF-8 pair 0xC3 0xA9 becomes
        // "&#195;&#169;".
        if (byte >= 0x80)
            out += "&#" + std::to_string(byte) + ";";
        else
            out.push_back(c);
    });
}

bool isWebLink(const uniString::utf8 &url)
{
    static const char *const schemes[] = {"http://", "https://"};
    for (const char *scheme : schemes) {
        size_t i = 0;
        while (scheme[i] != '\0' && i < url.size()
               && static_cast<char>(std::tolower(url[i])) == scheme[i])
            ++i;
        if (scheme[i] == '\0')
            return true;
    }
    return false;
}
