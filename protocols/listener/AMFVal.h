#pragma once
// One value of the Action Message Format, the encoding of RTMP's command and
// data messages. AMF0 is read and written for numbers, booleans, strings,
// objects, ECMA arrays, null and undefined; AMF3 only for doubles. Every
// other marker is refused with a named error, never skipped, since its
// length could not be known.
//
// A value owns the values of its properties; copying copies them deeply.
// Property maps are ordered by the bytes of the name, so an object is always
// written in name order whatever order it was built in.
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class AMFVal;

using AMFPropertyMap = std::map<uniString::utf8, std::unique_ptr<AMFVal>>;

// The marker bytes this codec knows by name.
namespace amf0Marker {
constexpr int number = 0;
constexpr int boolean = 1;
constexpr int string = 2;
constexpr int object = 3;
constexpr int null = 5;
constexpr int undefined = 6;
constexpr int ecmaArray = 8;
constexpr int objectEnd = 9;
constexpr int lastKnown = 17;   // the switch to AMF3
} // namespace amf0Marker

namespace amf3Marker {
constexpr int undefined = 0;
constexpr int falseValue = 2;
constexpr int trueValue = 3;
constexpr int integer = 4;
constexpr int doubleValue = 5;
constexpr int string = 6;
constexpr int object = 10;
constexpr int lastKnown = 12;   // byte array
} // namespace amf3Marker

constexpr int amfEncoding0 = 0;
constexpr int amfEncoding3 = 3;

class AMFVal {
public:
    // Objects nest no deeper than this when decoding; a command needs two
    // levels, and a limit keeps a hostile payload from exhausting the stack.
    static constexpr int maxDepth = 32;
    // Values one decoding may make, properties at every level included. A
    // command holds a dozen or two; without a bound a payload of one-byte
    // null markers would cost a value (160 bytes, and a map node and a heap
    // copy as a property) for every byte. At the bound a command costs some
    // 70 KB at most while it is handled.
    static constexpr size_t maxValues = 256;

    AMFVal() = default;   // AMF0 null
    AMFVal(const uniString::utf8 &text);
    AMFVal(const char *text);
    AMFVal(double number);
    static AMFVal object(const AMFPropertyMap &properties);
    static AMFVal ecmaArray(const AMFPropertyMap &properties);

    AMFVal(const AMFVal &other);
    AMFVal(AMFVal &&other) noexcept = default;
    AMFVal &operator=(const AMFVal &other);
    AMFVal &operator=(AMFVal &&other) noexcept = default;
    ~AMFVal() = default;

    int amf0Type() const noexcept { return m_amf0Type; }
    int amf3Type() const noexcept { return m_amf3Type; }
    const AMFPropertyMap &ecmaProperties() const noexcept { return m_ecmaProperties; }

    // Each throws "AMFVal type error. Wanted <kind> but type is <type>" when
    // the value is of another type.
    const AMFPropertyMap &getObject() const;
    bool getBool() const;
    double getNumber() const;
    int getInteger() const;
    const uniString::utf8 &getString() const;

    // Decodes one value at cursor, advancing it and lowering remaining by the
    // bytes used. On an error (prefix + its text) the value is unchanged;
    // the cursor may have moved. Every value made, the value's properties
    // too, takes one of valuesLeft; when none is left the decoding fails
    // with " AMF data holds more than <maxValues> values". The first form
    // gives the value a budget of its own.
    void load(const uint8_t *&cursor, size_t &remaining, int encoding, const uniString::utf8 &prefix);
    void load(const uint8_t *&cursor, size_t &remaining, int encoding, const uniString::utf8 &prefix,
              size_t &valuesLeft);
    // Appends the value's bytes.
    void serialize(std::vector<uint8_t> &out, int encoding, const uniString::utf8 &prefix) const;
    // Readable text for debug logs.
    uniString::utf8 toString(int encoding, const uniString::utf8 &indent) const;

private:
    // How deep the decoding stands and the values it may still make.
    struct decodeBounds {
        int depth;
        size_t &valuesLeft;
    };
    void decode(const uint8_t *&cursor, size_t &remaining, int encoding, const uniString::utf8 &prefix,
                decodeBounds bounds);
    void decodeAmf0(const uint8_t *&cursor, size_t &remaining, const uniString::utf8 &prefix,
                    decodeBounds bounds);
    static AMFPropertyMap decodeProperties(const uint8_t *&cursor, size_t &remaining,
                                           const uniString::utf8 &prefix, bool ecma, decodeBounds bounds);

    int m_amf0Type = amf0Marker::null;
    int m_amf3Type = amf3Marker::undefined;
    int m_integer = 0;
    double m_number = 0;
    bool m_boolean = false;
    uniString::utf8 m_string;
    AMFPropertyMap m_objectProperties;
    AMFPropertyMap m_ecmaProperties;
};

// Adds a property and takes ownership of its value. Throws when the name is
// already there ("addProperty property <name> already exists") or the value
// is null ("addProperty value is null.").
void addProperty(AMFPropertyMap &properties, const uniString::utf8 &name, std::unique_ptr<AMFVal> value);
void addProperty(AMFPropertyMap &properties, const uniString::utf8 &name, const AMFVal &value);
// The property's value, or null when the name is absent.
const AMFVal *findProperty(const AMFPropertyMap &properties, const uniString::utf8 &name);
// A deep copy.
AMFPropertyMap copyProperties(const AMFPropertyMap &properties);
