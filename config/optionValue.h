#pragma once
// Storage of one option value: the text conversions of the five value types,
// a single option and a per-stream option.
//
// Texts and per-stream values hold no lock of their own: the configuration
// object guards them with one reader-writer lock (see config.h). A single
// option of a number type is one atomic value instead, so its getter (a debug
// switch before each debug message, a limit on each request) costs a load and
// no lock.

#include "platform/stringUtil.h"
#include "platform/utf8.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

// Text to value and back for one value type. Numbers are read as atoi and
// atof read them (the one clamping integer conversion), so a word reads as 0.
template <typename T>
struct optionText;

template <>
struct optionText<bool> {
    static bool fromText(const uniString::utf8 &text) { return toInt(text) != 0; }
    static uniString::utf8 toText(bool value) { return value ? "1" : "0"; }
};

template <>
struct optionText<int> {
    static int fromText(const uniString::utf8 &text) { return toInt(text); }
    static uniString::utf8 toText(int value) { return toString(value); }
};

template <>
struct optionText<unsigned> {
    // The 32-bit pattern of the signed reading: -1 becomes 4294967295.
    static unsigned fromText(const uniString::utf8 &text) { return static_cast<unsigned>(toInt(text)); }
    static uniString::utf8 toText(unsigned value) { return toString(value); }
};

template <>
struct optionText<double> {
    static double fromText(const uniString::utf8 &text) { return std::strtod(text.charData(), nullptr); }
    static uniString::utf8 toText(double value) { return toString(value); }
};

template <>
struct optionText<uniString::utf8> {
    static uniString::utf8 fromText(const uniString::utf8 &text) { return text; }
    static uniString::utf8 toText(const uniString::utf8 &value) { return value; }
};

// One stored index of a per-stream option and whether a value was assigned
// for it (a reset keeps the index with the default but clears the flag).
struct storedIndex {
    std::uint32_t index;
    bool isSet;
    bool operator==(const storedIndex &) const = default;
};

// An option with one text value. Never given: every reader sees the default.
template <typename T>
class singleOption {
public:
    using valueType = T;
    static constexpr bool multi = false;
    static constexpr bool lockFree = false;

    explicit singleOption(T fallback) : m_default(std::move(fallback)) {}

    T get() const { return m_value ? *m_value : m_default; }
    const T &defaultValue() const { return m_default; }

    // A single option ignores the index it is given.
    void assign(std::uint32_t, const uniString::utf8 &text) { m_value = optionText<T>::fromText(text); }
    uniString::utf8 toText(std::uint32_t) const { return optionText<T>::toText(get()); }
    uniString::utf8 defaultText() const { return optionText<T>::toText(m_default); }
    std::uint64_t count() const { return 1; }
    std::vector<storedIndex> indices() const { return {}; }
    void clear() { m_value.reset(); }

private:
    const T m_default;
    std::optional<T> m_value;
};

// An option with one number or switch: the value itself is atomic and starts
// as the default, so it may be read without any lock. Whether it was given
// is not kept: nothing reads that of a single option.
template <typename T>
    requires std::is_arithmetic_v<T>
class singleOption<T> {
public:
    using valueType = T;
    static constexpr bool multi = false;
    static constexpr bool lockFree = true;

    explicit singleOption(T fallback) : m_default(fallback), m_value(fallback) {}

    T get() const noexcept { return m_value.load(); }
    const T &defaultValue() const noexcept { return m_default; }

    void assign(std::uint32_t, const uniString::utf8 &text) { m_value.store(optionText<T>::fromText(text)); }
    uniString::utf8 toText(std::uint32_t) const { return optionText<T>::toText(get()); }
    uniString::utf8 defaultText() const { return optionText<T>::toText(m_default); }
    std::uint64_t count() const { return 1; }
    std::vector<storedIndex> indices() const { return {}; }
    void clear() { m_value.store(m_default); }

private:
    const T m_default;
    std::atomic<T> m_value;
};

// An option with one value per stream ID. Values are kept sparsely, keyed by
// ID, so a key given for stream 2000000000 costs one entry; every ID that was
// never stored reads the default, exactly as if the values were padded with it.
template <typename T>
class streamOption {
public:
    using valueType = T;
    static constexpr bool multi = true;

    explicit streamOption(T fallback) : m_default(std::move(fallback)) {}

    T get(std::uint32_t id) const
    {
        const auto found = m_slots.find(id);
        return found == m_slots.end() ? m_default : found->second.value;
    }
    bool isSet(std::uint32_t id) const
    {
        const auto found = m_slots.find(id);
        return found != m_slots.end() && found->second.isSet;
    }
    bool isStored(std::uint32_t id) const { return m_slots.count(id) != 0; }
    const T &defaultValue() const { return m_default; }

    void assign(std::uint32_t id, const uniString::utf8 &text) { store(id, optionText<T>::fromText(text), true); }
    void store(std::uint32_t id, T value, bool isSet) { m_slots[id] = slot{std::move(value), isSet}; }
    uniString::utf8 toText(std::uint32_t id) const { return optionText<T>::toText(get(id)); }
    uniString::utf8 defaultText() const { return optionText<T>::toText(m_default); }

    // The length the values would have if they were padded: the highest
    // stored ID plus one, 0 when nothing was stored.
    std::uint64_t count() const { return m_slots.empty() ? 0 : std::uint64_t(m_slots.rbegin()->first) + 1; }

    // Every stored ID in ascending order with its set flag; IDs between them
    // read the default.
    std::vector<storedIndex> indices() const
    {
        std::vector<storedIndex> result;
        result.reserve(m_slots.size());
        for (const auto &[id, entry] : m_slots)
            result.push_back({id, entry.isSet});
        return result;
    }

    // The stored values in ascending ID order.
    std::vector<std::pair<std::uint32_t, T>> values() const
    {
        std::vector<std::pair<std::uint32_t, T>> result;
        result.reserve(m_slots.size());
        for (const auto &[id, entry] : m_slots)
            result.emplace_back(id, entry.value);
        return result;
    }

    void clear() { m_slots.clear(); }

private:
    struct slot {
        T value;
        bool isSet;
    };

    const T m_default;
    std::map<std::uint32_t, slot> m_slots;
};
