/*
 * Decodes, writes and prints single AMF values. load fills a scratch value: decode takes the
 * marker byte, decodeAmf0 the payload, and decodeProperties calls decode again for each property,
 * so nesting runs through these three, bounded by a depth and by one value counter they share.
 * serialize and writeProperties recurse in the same way for output. A value carries an AMF0 and an
 * AMF3 marker side by side, and the encoding argument picks the one that serialize and toString
 * look at.
 */
#include "protocols/listener/AMFVal.h"

#include "config/config.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <cstring>
#include <stdexcept>

using uniString::utf8;

namespace {

// The error texts of one kind of property list; objects and ECMA arrays
// read alike but name themselves differently.
struct propertyListTexts {
    const char *noEnd;        // not even room for the end marker
    const char *noProperty;   // a key length without room for a key and a value
    const char *noKey;        // the key runs past the end
    const char *badEnd;       // two zero bytes not followed by the end marker
};

const propertyListTexts objectTexts = {
    " Insufficient data for AMF0 object marker.",
    " Insufficient data for AMF0 object marker.",
    " Insufficient data for AMF0 object property key.",
    " AMF0 object has null string keyed property",
};

const propertyListTexts ecmaTexts = {
    " Insufficient data for ECMA array type.",
    " Insufficient data for AMF0 ECMA array type.",
    " Insufficient data for AMF0 ECMA array type property key.",
    " AMF0 ECMA array type has null string keyed property",
};

// An ECMA array carries this many count bytes between its marker and its first property.
constexpr size_t ecmaCountSize = 4;
// The largest length that fits the two-byte prefix of a name or string.
constexpr size_t maxShortStringLength = 0xFFFF;

[[noreturn]] void fail(const utf8 &text)
{
    throw std::runtime_error(uniString::toStdString(text));
}

// readUInt16 and readDouble can't tell how many bytes are left, so the caller has to test first,
// here or with a check of its own.
void need(size_t remaining, size_t wanted, const utf8 &prefix, const char *text)
{
    if (remaining < wanted)
        fail(prefix + text);
}

// The high byte comes first: 01 02 gives 1 * 256 + 2 = 258.
uint16_t readUInt16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

double readDouble(const uint8_t *p)
{
    // Shifting the bytes in, highest first, gives the same result on any host byte order; 3F F0
    // and six zero bytes become 1.0.
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i)
        bits = bits << 8 | p[i];
    double value;
    // memcpy reinterprets the bits without the undefined behaviour of reading them through a cast
    // pointer.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void writeDouble(std::vector<uint8_t> &out, double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    // Shifts of 56 down to 0 write the highest byte first, the order readDouble expects.
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(bits >> shift));
}

void writeShortString(std::vector<uint8_t> &out, const utf8 &text, const utf8 &prefix)
{
    // Without this check the length would wrap: 65536 bytes would be announced as 00 00 and the
    // reader would lose its place.
    if (text.size() > maxShortStringLength)
        fail(prefix + "serialize" + " string of " + toString(text.size()) + " bytes is too long for AMF0");
    out.push_back(static_cast<uint8_t>(text.size() >> 8));
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Unchecked: remaining is unsigned and would wrap to a huge number, so count must not exceed it.
void advance(const uint8_t *&cursor, size_t &remaining, size_t count)
{
    cursor += count;
    remaining -= count;
}

utf8 takeBytes(const uint8_t *&cursor, size_t &remaining, size_t count)
{
    utf8 bytes(cursor, count);
    advance(cursor, remaining, count);
    return bytes;
}

void writeProperties(std::vector<uint8_t> &out, const AMFPropertyMap &properties, const utf8 &prefix)
{
    for (const auto &[name, value] : properties) {
        // A name is written as length and bytes with no marker of its own; only the value after it
        // has one.
        writeShortString(out, name, prefix);
        value->serialize(out, amfEncoding0, prefix);
    }
    // A zero-length name followed by the end marker closes the list, which is what
    // decodeProperties stops on.
    out.push_back(0);
    out.push_back(0);
    out.push_back(amf0Marker::objectEnd);
}

// The type is given as the marker number: asking a default value for a string ends in "Wanted
// string but type is 5".
utf8 typeError(const char *wanted, int type)
{
    return utf8("AMFVal type error. Wanted ") + wanted + " but type is " + toString(type);
}

} // namespace

// This and the other constructors set only the AMF0 marker. m_amf3Type changes only in decode or
// by copying or moving, so a value built here can't be serialized as AMF3.
AMFVal::AMFVal(const utf8 &text) : m_amf0Type(amf0Marker::string), m_string(text) {}

// Lets a literal convert to AMFVal implicitly; going through utf8 would take two user-defined
// conversions, which C++ doesn't chain.
AMFVal::AMFVal(const char *text) : AMFVal(utf8(text)) {}

AMFVal::AMFVal(double number) : m_amf0Type(amf0Marker::number), m_number(number) {}

AMFVal AMFVal::object(const AMFPropertyMap &properties)
{
    AMFVal value;
    value.m_amf0Type = amf0Marker::object;
    // The caller's map is cloned, so later changes to it don't reach this value.
    value.m_objectProperties = copyProperties(properties);
    return value;
}

AMFVal AMFVal::ecmaArray(const AMFPropertyMap &properties)
{
    AMFVal value;
    value.m_amf0Type = amf0Marker::ecmaArray;
    value.m_ecmaProperties = copyProperties(properties);
    return value;
}

// Written out because maps of unique_ptr can't be copied by default. copyProperties calls this
// constructor for each property, so the copy reaches every level.
AMFVal::AMFVal(const AMFVal &other)
    : m_amf0Type(other.m_amf0Type), m_amf3Type(other.m_amf3Type), m_integer(other.m_integer),
      m_number(other.m_number), m_boolean(other.m_boolean), m_string(other.m_string),
      m_objectProperties(copyProperties(other.m_objectProperties)),
      m_ecmaProperties(copyProperties(other.m_ecmaProperties))
{
}

AMFVal &AMFVal::operator=(const AMFVal &other)
{
    // The copy is complete before anything here is replaced. A throw while copying leaves this
    // value as it was, and other may even be a property inside this value's own maps.
    if (this != &other)
        *this = AMFVal(other);
    return *this;
}

const AMFPropertyMap &AMFVal::getObject() const
{
    // Either marker is enough. An ECMA array is refused here; its properties are reached through
    // ecmaProperties().
    if (m_amf3Type == amf3Marker::object || m_amf0Type == amf0Marker::object)
        return m_objectProperties;
    uniString::throwRuntimeError(typeError("object", m_amf0Type));
}

bool AMFVal::getBool() const
{
    // In AMF3 the marker itself is the truth value, so m_boolean counts for AMF0 only.
    if (m_amf3Type == amf3Marker::trueValue || m_amf3Type == amf3Marker::falseValue)
        return m_amf3Type == amf3Marker::trueValue;
    if (m_amf0Type == amf0Marker::boolean)
        return m_boolean;
    uniString::throwRuntimeError(typeError("boolean", m_amf0Type));
}

double AMFVal::getNumber() const
{
    if (m_amf3Type == amf3Marker::doubleValue || m_amf0Type == amf0Marker::number)
        return m_number;
    uniString::throwRuntimeError(typeError("number", m_amf0Type));
}

int AMFVal::getInteger() const
{
    // Only an AMF3 integer qualifies, so the error below reports the AMF3 marker. An AMF0 number
    // isn't converted; getNumber reads that.
    if (m_amf3Type == amf3Marker::integer)
        return m_integer;
    uniString::throwRuntimeError(typeError("integer", m_amf3Type));
}

const utf8 &AMFVal::getString() const
{
    if (m_amf3Type == amf3Marker::string || m_amf0Type == amf0Marker::string)
        return m_string;
    uniString::throwRuntimeError(typeError("string", m_amf0Type));
}

void AMFVal::load(const uint8_t *&cursor, size_t &remaining, int encoding, const utf8 &prefix)
{
    size_t valuesLeft = maxValues;
    load(cursor, remaining, encoding, prefix, valuesLeft);
}

void AMFVal::load(const uint8_t *&cursor, size_t &remaining, int encoding, const utf8 &prefix,
                  size_t &valuesLeft)
{
    // Decoded apart and moved in whole, so a failure leaves this value as it was.
    AMFVal decoded;
    // Depth starts at 0 for the outermost value. The caller's counter is bound by reference, so
    // what a failed decoding took from it stays taken.
    decoded.decode(cursor, remaining, encoding, prefix, {0, valuesLeft});
    *this = std::move(decoded);
}

void AMFVal::decode(const uint8_t *&cursor, size_t &remaining, int encoding, const utf8 &prefix,
                    decodeBounds bounds)
{
    need(remaining, 1, prefix, " AMF bitstream is empty");
    if (bounds.valuesLeft == 0)
        fail(prefix + " AMF data holds more than " + ::toString(maxValues) + " values");
    // bounds is passed by value but holds a reference, so this lowers the single counter shared by
    // siblings, nested values and the caller.
    --bounds.valuesLeft;
    // The byte is read as signed, so 0x80 and above turn negative: 0xFF becomes -1 and is reported
    // as unknown, not as unsupported.
    const int marker = static_cast<int8_t>(*cursor);
    advance(cursor, remaining, 1);
    // Every encoding other than 3 is read as AMF0.
    if (encoding != amfEncoding3) {
        m_amf0Type = marker;
        decodeAmf0(cursor, remaining, prefix, bounds);
        return;
    }
    m_amf3Type = marker;
    if (marker == amf3Marker::doubleValue) {
        need(remaining, 8, prefix, " Insufficient data for AMF3 double marker.");
        m_number = readDouble(cursor);
        advance(cursor, remaining, 8);
    } else if (marker >= 0 && marker <= amf3Marker::lastKnown) {
        // Markers 0 to 12 other than the double end here, so 4 is unsupported while 13 is unknown.
        fail(prefix + " Unsupported AMF3 marker " + ::toString(marker));
    } else {
        fail(prefix + " Unknown AMF3 marker " + ::toString(marker));
    }
}

// Reads properties up to and including the end marker 00 00 09.
AMFPropertyMap AMFVal::decodeProperties(const uint8_t *&cursor, size_t &remaining, const utf8 &prefix, bool ecma,
                                        decodeBounds bounds)
{
    const propertyListTexts &texts = ecma ? ecmaTexts : objectTexts;
    AMFPropertyMap properties;
    for (;;) {
        // The shortest thing that can follow is the end marker, three bytes long. This also makes
        // the reads of cursor[0] to cursor[2] below valid.
        if (remaining <= 2)
            fail(prefix + texts.noEnd);
        if (cursor[0] == 0 && cursor[1] == 0)
            break;
        // Not at the end, so the name has at least one byte: two for its length, one for itself
        // and one for the value's marker make four.
        if (remaining <= 3)
            fail(prefix + texts.noProperty);
        const size_t keyLength = readUInt16(cursor);
        advance(cursor, remaining, 2);
        need(remaining, keyLength, prefix, texts.noKey);
        const utf8 key = takeBytes(cursor, remaining, keyLength);
        auto value = std::make_unique<AMFVal>();
        // Depth is passed on unchanged, as siblings stand at the same level; decodeAmf0 raises it
        // when the value is itself an object or array.
        value->decode(cursor, remaining, amfEncoding0, prefix, bounds);
        properties[key] = std::move(value);   // a repeated name keeps the later value
    }
    // The two zero bytes have been looked at but not consumed, so the marker is still at index 2
    // and all three are skipped together.
    if (cursor[2] != amf0Marker::objectEnd)
        fail(prefix + texts.badEnd);
    advance(cursor, remaining, 3);
    return properties;
}

// Expects m_amf0Type to be set by decode already. Simple types return from inside the switch; only
// objects and ECMA arrays break out to the nested part after it.
void AMFVal::decodeAmf0(const uint8_t *&cursor, size_t &remaining, const utf8 &prefix, decodeBounds bounds)
{
    switch (m_amf0Type) {
    case amf0Marker::number:
        need(remaining, 8, prefix, " Insufficient data for AMF0 number marker.");
        m_number = readDouble(cursor);
        advance(cursor, remaining, 8);
        return;
    case amf0Marker::boolean:
        need(remaining, 1, prefix, " Insufficient data for AMF0 boolean marker.");
        // Any non-zero byte is true, and serialize writes it back as 1.
        m_boolean = *cursor != 0;
        advance(cursor, remaining, 1);
        return;
    case amf0Marker::string: {
        need(remaining, 2, prefix, " Insufficient data for AMF0 string marker.");
        const size_t length = readUInt16(cursor);
        // The two length bytes are still counted in remaining, and the check above keeps the
        // subtraction from wrapping. A length of 3 needs remaining to be at least 5.
        need(remaining - 2, length, prefix, " Insufficient data for AMF0 string marker.");
        advance(cursor, remaining, 2);
        m_string = takeBytes(cursor, remaining, length);
        return;
    }
    case amf0Marker::null:
        return;
    case amf0Marker::undefined:
        if (g_config.rtmpClientDebug())
            Qel_logger::postDebug(prefix + "Warning -  Undefined AMF0 marker " + ::toString(m_amf0Type));
        return;
    case amf0Marker::object:
    case amf0Marker::ecmaArray:
        break;
    default:
        // Markers up to 17 without a case above are unsupported, among them 9 when it stands where
        // a value should; 18 and up or negative ones are unknown.
        if (m_amf0Type >= 0 && m_amf0Type <= amf0Marker::lastKnown)
            fail(prefix + " Unsupported AMF0 marker " + ::toString(m_amf0Type));
        fail(prefix + " Unknown AMF0 marker " + ::toString(m_amf0Type));
    }

    // depth counts the containers already open. The outermost object sees 0 and the 32nd level
    // sees 31, so the 33rd is the first to fail.
    if (bounds.depth >= maxDepth)
        fail(prefix + " AMF0 objects nested deeper than " + ::toString(maxDepth) + " levels");
    const decodeBounds inner{bounds.depth + 1, bounds.valuesLeft};
    if (m_amf0Type == amf0Marker::object) {
        m_objectProperties = decodeProperties(cursor, remaining, prefix, false, inner);
        return;
    }
    // The shortest array is four count bytes plus the three bytes of an end marker.
    need(remaining, 7, prefix, " Insufficient data for AMF0 ECMA array type.");
    advance(cursor, remaining, ecmaCountSize);   // the count is not trusted
    m_ecmaProperties = decodeProperties(cursor, remaining, prefix, true, inner);
}

void AMFVal::serialize(std::vector<uint8_t> &out, int encoding, const utf8 &prefix) const
{
    if (encoding == amfEncoding3) {
        // A written AMF3 value is nine bytes, the marker and the double.
        if (m_amf3Type != amf3Marker::doubleValue)
            fail(prefix + "serialize" + " unsupported type " + ::toString(m_amf3Type));
        out.push_back(static_cast<uint8_t>(m_amf3Type));
        writeDouble(out, m_number);
        return;
    }
    // Refusing a type in a switch of its own, ahead of the one that writes, means an unsupported
    // marker adds no byte for this value.
    switch (m_amf0Type) {
    case amf0Marker::number:
    case amf0Marker::boolean:
    case amf0Marker::string:
    case amf0Marker::null:
    case amf0Marker::object:
    case amf0Marker::ecmaArray:
        break;
    default:
        fail(prefix + "serialize" + " unsupported type " + ::toString(m_amf0Type));
    }
    // From here on out has grown, so a later throw, from a string that is too long or a nested
    // value, leaves partial output behind.
    out.push_back(static_cast<uint8_t>(m_amf0Type));
    switch (m_amf0Type) {
    case amf0Marker::number:
        writeDouble(out, m_number);
        break;
    case amf0Marker::boolean:
        out.push_back(m_boolean ? 1 : 0);
        break;
    case amf0Marker::string:
        writeShortString(out, m_string, prefix);
        break;
    case amf0Marker::object:
        writeProperties(out, m_objectProperties, prefix);
        break;
    case amf0Marker::ecmaArray:
        out.insert(out.end(), ecmaCountSize, 0);   // the count is always written as 0
        writeProperties(out, m_ecmaProperties, prefix);
        break;
    default:
        break;
    }
}

utf8 AMFVal::toString(int encoding, const utf8 &indent) const
{
    if (encoding == amfEncoding3) {
        if (m_amf3Type == amf3Marker::integer)
            return indent + ::toString(m_integer);
        if (m_amf3Type == amf3Marker::doubleValue)
            return indent + ::toString(m_number);
        // Other AMF3 types print as empty text, without even the indent.
        return utf8();
    }
    switch (m_amf0Type) {
    case amf0Marker::number:
        return indent + ::toString(m_number);
    case amf0Marker::boolean:
        return indent + (m_boolean ? "true" : "false");
    case amf0Marker::string:
        return indent + m_string;
    case amf0Marker::object:
    case amf0Marker::ecmaArray: {
        const AMFPropertyMap &properties =
            m_amf0Type == amf0Marker::object ? m_objectProperties : m_ecmaProperties;
        utf8 text = indent + "{\n";
        for (const auto &[name, value] : properties)
            text += indent + "\t" + name + ": " + value->toString(encoding, indent + "\t") + "\n";
        return text + indent + "}";
    }
    default:
        // Null and undefined end here, so as a property they show as a name with nothing after the
        // colon.
        return utf8();
    }
}

// Stricter than decodeProperties, where a repeated name replaces the earlier value. Ownership
// passes on the call itself, so the value is destroyed if either check throws.
void addProperty(AMFPropertyMap &properties, const utf8 &name, std::unique_ptr<AMFVal> value)
{
    if (!value)
        fail(utf8("addProperty") + " value is null.");
    if (properties.count(name) != 0)
        fail(utf8("addProperty") + " property " + name + " already exists");
    properties.emplace(name, std::move(value));
}

void addProperty(AMFPropertyMap &properties, const utf8 &name, const AMFVal &value)
{
    // The clone is made before the checks run; the caller keeps its own value.
    addProperty(properties, name, std::make_unique<AMFVal>(value));
}

// The pointer still belongs to the map and is valid until that property is replaced or removed.
const AMFVal *findProperty(const AMFPropertyMap &properties, const utf8 &name)
{
    const auto found = properties.find(name);
    return found == properties.end() ? nullptr : found->second.get();
}

AMFPropertyMap copyProperties(const AMFPropertyMap &properties)
{
    AMFPropertyMap copy;
    // Each pointer is dereferenced, so a map must not hold null; addProperty refuses one and
    // decodeProperties never stores one.
    for (const auto &[name, value] : properties)
        copy.emplace(name, std::make_unique<AMFVal>(*value));
    return copy;
}
