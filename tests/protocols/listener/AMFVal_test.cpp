// The AMF codec: fixtures that round-trip byte for byte, every strict prefix
// of a valid value failing with a named error (run under the address
// sanitizer, so a read past the end fails the test), the markers that are
// refused, the nesting limit, and the value and list operations.
#include "protocols/listener/AMFEncoding.h"
#include "protocols/listener/AMFVal.h"

#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using uniString::utf8;
using bytes = std::vector<uint8_t>;

namespace {

// Small builders put together encoded values as byte vectors, and the tests pass them to AMFVal or
// AMFEncoding and compare the bytes, the decoded values or the error text. Loading takes the
// cursor and the remaining length by reference, so a test can see how much input was used. The
// prefix below opens the messages of load and serialize, which is why the expected texts begin
// with "[T]", while errors from the getters and from addProperty come without it. A failed load
// must change nothing, so several tests check the old contents afterwards.
const utf8 prefix("[T]");

// An encoder of the test's own, written from the format, so fixtures do not
// come from the code under test.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes &part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The length as two bytes, high byte first, then the text, with no marker in front: "app" becomes
// 0, 3, 'a', 'p', 'p'. Property names are written this way, and str puts marker 2 before the same
// bytes. The text must stay under 65536 bytes or the length loses its upper bits.
bytes key(const std::string &text)
{
    bytes out(text.size() + 2);
    out[0] = static_cast<uint8_t>(text.size() >> 8);
    out[1] = static_cast<uint8_t>(text.size());
    std::copy(text.begin(), text.end(), out.begin() + 2);
    return out;
}

bytes str(const std::string &text) { return cat({{2}, key(text)}); }

// Marker 0, then the bits of the double from the highest byte down. Shifting the integer gives
// this order on any host: 1.0 has the bits 0x3FF0000000000000, so the bytes are 0, 0x3F, 0xF0 and
// six zeros.
bytes num(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    bytes out{0};
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(bits >> shift));
    return out;
}

bytes boolean(bool value) { return {1, static_cast<uint8_t>(value ? 1 : 0)}; }
const bytes null{5};
// An empty name (length 0, 0) followed by marker 9. A reader meets it where the next property name
// would stand, so an empty name is what leads it to look for the end.
const bytes end{0, 0, 9};

// Properties in name order, as the codec writes them.
bytes object(std::initializer_list<std::pair<std::string, bytes>> properties)
{
    bytes out{3};
    for (const auto &[name, value] : properties)
        out = cat({out, key(name), value});
    return cat({out, end});
}

// The four bytes after marker 8 are a count, left at zero even when properties follow. The codec
// writes zero there too, so a real count here would break the byte for byte round trip.
bytes ecma(std::initializer_list<std::pair<std::string, bytes>> properties)
{
    bytes out{8, 0, 0, 0, 0};
    for (const auto &[name, value] : properties)
        out = cat({out, key(name), value});
    return cat({out, end});
}

// A copy on the heap of exactly its size, so any read past it is caught.
struct exactBuffer {
    // The length may be shorter than the content, which is how the prefix test cuts a value, but
    // must not be longer, since copy_n would then read past the vector.
    explicit exactBuffer(const bytes &content, size_t length)
        : data(new uint8_t[length > 0 ? length : 1]), size(length)
    {
        std::copy_n(content.begin(), length, data.get());
    }
    std::unique_ptr<uint8_t[]> data;
    size_t size;
};

std::string loadError(const bytes &encoded, int encoding = amfEncoding0)
{
    return coretest::thrownText([&] {
        exactBuffer buffer(encoded, encoded.size());
        const uint8_t *cursor = buffer.data.get();
        size_t remaining = buffer.size;
        AMFVal value;
        value.load(cursor, remaining, encoding, prefix);
    });
}

// Expects the value to use up its input. The check is not fatal, so the value is still returned
// and the caller's own checks run as well.
AMFVal loadOne(const bytes &encoded, int encoding = amfEncoding0)
{
    const uint8_t *cursor = encoded.data();
    size_t remaining = encoded.size();
    AMFVal value;
    value.load(cursor, remaining, encoding, prefix);
    EXPECT_EQ(remaining, 0u);
    return value;
}

bytes serialized(const AMFVal &value, int encoding = amfEncoding0)
{
    bytes out;
    value.serialize(out, encoding, prefix);
    return out;
}

// Commands as players send them and as the server answers, one value each.
struct fixture {
    const char *name;
    bytes encoded;
    // The same marker byte differs by encoding: 5 is a whole null in AMF0 but opens an eight byte
    // double in AMF3.
    int encoding = amfEncoding0;
};

// Property names must be listed in sorted order, because the codec writes them so and the round
// trip compares bytes. Each entry is one single value that can also be written, so undefined,
// which loads but does not serialize, has no place here.
std::vector<fixture> fixtures()
{
    return {
        {"number", num(1)},
        {"negative number", num(-2.5e300)},
        {"boolean", boolean(true)},
        {"string", str("connect")},
        {"empty string", str("")},
        {"null", null},
        {"empty object", object({})},
        {"connect info",
         object({{"app", str("live")},
                 {"audioCodecs", num(4071)},
                 {"capabilities", num(15)},
                 {"flashVer", str("LNX 9,0,124,2")},
                 {"fpad", boolean(false)},
                 {"tcUrl", str("rtmp://127.0.0.1:8000/live")},
                 {"videoFunction", num(1)}})},
        {"connect status",
         object({{"clientid", num(795525197)},
                 {"code", str("NetConnection.Connect.Success")},
                 {"data", ecma({{"version", str("FMS/3,5,3,824a")}})},
                 {"description", str("Connection succeeded.")},
                 {"level", str("status")},
                 {"objectEncoding", num(0)}})},
        {"nested objects", object({{"a", object({{"b", object({{"c", null}})}})}})},
        {"ecma array", ecma({{"content-type", str("audio/aacp")}, {"protocol", str("ICY")}})},
        {"AMF3 double", {5, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}, amfEncoding3},
    };
}

TEST(AMFVal, FixturesRoundTripByteForByte)
{
    for (const fixture &f : fixtures()) {
        SCOPED_TRACE(f.name);
        const AMFVal value = loadOne(f.encoded, f.encoding);
        EXPECT_EQ(serialized(value, f.encoding), f.encoded);
        const AMFVal copy = value;   // deep: the copy writes the same bytes
        EXPECT_EQ(serialized(copy, f.encoding), f.encoded);
    }
}

TEST(AMFVal, EveryStrictPrefixOfAValueFailsCleanly)
{
    for (const fixture &f : fixtures()) {
        // Starts at zero, so empty input is covered too. A number takes nine bytes and is tried at
        // lengths 0 to 8.
        for (size_t length = 0; length < f.encoded.size(); ++length) {
            SCOPED_TRACE(std::string(f.name) + " cut to " + std::to_string(length));
            bool failed = false;
            try {
                exactBuffer buffer(f.encoded, length);
                const uint8_t *cursor = buffer.data.get();
                size_t remaining = buffer.size;
                AMFVal value;
                value.load(cursor, remaining, f.encoding, prefix);
            } catch (const std::runtime_error &e) {
                // Searching backwards from position 0 can match only at the very start, so this
                // asks whether the message begins with the prefix. An exception of another type is
                // not caught here and fails the test by itself.
                failed = std::string(e.what()).rfind("[T] ", 0) == 0;
            }
            EXPECT_TRUE(failed);
        }
    }
}

TEST(AMFVal, DecodesKnownMarkersAndRefusesTheRest)
{
    EXPECT_EQ(loadOne({2, 0, 3, 'a', 'b', 'c'}).getString(), utf8("abc"));
    EXPECT_TRUE(loadOne({3, 0, 0, 9}).getObject().empty());
    EXPECT_TRUE(loadOne({8, 0, 0, 0, 5, 0, 0, 9}).ecmaProperties().empty());
    // The count of 5 is read but not held against the properties found, and it comes back as zero
    // when written.
    EXPECT_EQ(serialized(loadOne({8, 0, 0, 0, 5, 0, 0, 9})), (bytes{8, 0, 0, 0, 0, 0, 0, 9}));
    EXPECT_EQ(loadOne({6}).amf0Type(), amf0Marker::undefined);
    bytes amf3Double = num(3);
    // Both encodings store a double as the same eight bytes, so changing the marker turns the AMF0
    // number into an AMF3 one.
    amf3Double[0] = 5;
    EXPECT_EQ(loadOne(amf3Double, amfEncoding3).getNumber(), 3);
    EXPECT_TRUE(loadOne(boolean(true)).getBool());

    // Lengths that run past the input, an empty name not followed by 9, and markers that are not
    // taken. The marker is printed as a signed byte, so 0xFF shows as -1 while 0x12 shows as 18.
    const struct {
        bytes encoded;
        int encoding;
        const char *error;
    } refused[] = {
        {{2, 0, 5, 'a', 'b', 'c'}, amfEncoding0, "[T] Insufficient data for AMF0 string marker."},
        {{3, 0, 0, 8}, amfEncoding0, "[T] AMF0 object has null string keyed property"},
        {{8, 0, 0, 0, 0, 0, 0, 8}, amfEncoding0, "[T] AMF0 ECMA array type has null string keyed property"},
        {{3, 0, 5, 'a', 0}, amfEncoding0, "[T] Insufficient data for AMF0 object property key."},
        {{8, 0, 0, 0, 0, 0, 9, 'a', 'b'}, amfEncoding0, "[T] Insufficient data for AMF0 ECMA array type property key."},
        {{0x0B}, amfEncoding0, "[T] Unsupported AMF0 marker 11"},
        {{0x07, 0, 1}, amfEncoding0, "[T] Unsupported AMF0 marker 7"},
        {{0x09}, amfEncoding0, "[T] Unsupported AMF0 marker 9"},
        {{0xFF}, amfEncoding0, "[T] Unknown AMF0 marker -1"},
        {{0x12}, amfEncoding0, "[T] Unknown AMF0 marker 18"},
        {{0x04}, amfEncoding3, "[T] Unsupported AMF3 marker 4"},
        {{0x0D}, amfEncoding3, "[T] Unknown AMF3 marker 13"},
        {{0x05, 1, 2}, amfEncoding3, "[T] Insufficient data for AMF3 double marker."},
        {{}, amfEncoding0, "[T] AMF bitstream is empty"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(loadError(r.encoded, r.encoding), r.error);
}

TEST(AMFVal, NestingIsLimitedWithItsOwnError)
{
    // Opens an object with the property k for each level, puts a null in the innermost and then
    // closes them all. Two levels give 3 0 1 k 3 0 1 k 5 0 0 9 0 0 9.
    auto nested = [](int levels) {
        bytes out;
        for (int i = 0; i < levels; ++i)
            out = cat({out, {3}, key("k")});
        out.push_back(5);
        for (int i = 0; i < levels; ++i)
            out = cat({out, end});
        return out;
    };
    EXPECT_NO_THROW(loadOne(nested(AMFVal::maxDepth)));
    EXPECT_EQ(loadError(nested(AMFVal::maxDepth + 1)), "[T] AMF0 objects nested deeper than 32 levels");
    // A hostile payload deep enough to exhaust the stack is refused early.
    bytes deep;
    for (int i = 0; i < 100000; ++i)
        deep.insert(deep.end(), {3, 0, 1, 'k'});
    // None of these objects is closed, so the depth error has to come on the way down, before the
    // reader reaches the end of the input.
    EXPECT_EQ(loadError(deep), "[T] AMF0 objects nested deeper than 32 levels");
}

// n properties named p0, p1, ..., each with the value v, in name order.
bytes properties(uint8_t marker, size_t n, const bytes &v)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i)
        names.push_back("p" + std::to_string(i));
    // Sorted as text, so p10 comes before p2.
    std::sort(names.begin(), names.end());
    bytes out = marker == 8 ? bytes{8, 0, 0, 0, 0} : bytes{3};
    for (const std::string &name : names)
        out = cat({out, key(name), v});
    return cat({out, end});
}

TEST(AMFVal, ValuesAreCountedAtEveryLevel)
{
    // Containers count as one value each, plus what they hold; names do not count. "connect", its
    // object and 254 nulls make 256 and pass, one null more makes 257. In the nested case there
    // are 1 + 1 + 128 * 3 = 386 values, though no single object holds more than 128.
    const std::string tooMany = "[T] AMF data holds more than 256 values";
    const size_t max = AMFVal::maxValues;
    const struct {
        const char *name;
        bytes encoded;
        bool taken;
    } lists[] = {
        {"nulls up to the bound", bytes(max, 5), true},
        {"one null more", bytes(max + 1, 5), false},
        {"name and object up to the bound", cat({str("connect"), properties(3, max - 2, null)}), true},
        {"an object property more", cat({str("connect"), properties(3, max - 1, null)}), false},
        {"an ECMA array's properties", cat({str("x"), properties(8, max - 1, num(1))}), false},
        {"properties of nested objects",
         cat({str("x"), properties(3, max / 2, properties(3, 2, null))}), false},
    };
    for (const auto &l : lists) {
        SCOPED_TRACE(l.name);
        AMFEncoding list(amfEncoding0);
        list.append(AMFVal("kept"));
        const auto load = [&] { list.load(l.encoded.data(), l.encoded.size(), prefix); };
        if (l.taken) {
            EXPECT_NO_THROW(load());
            // Loading replaces the list, so the single "kept" gives way to 256 entries in the
            // first row and 2 in the third.
            EXPECT_GT(list.size(), 1u);
        } else {
            EXPECT_EQ(coretest::thrownText(load), tooMany);
            EXPECT_EQ(list.size(), 1u);   // as it was
        }
    }
    // One value alone has the same bound.
    EXPECT_EQ(loadError(properties(3, max, null)), tooMany);
    // The object itself is counted, so 255 properties just fit and 256 do not.
    EXPECT_NO_THROW(loadOne(properties(3, max - 1, null)));
}

TEST(AMFVal, AFailedLoadLeavesTheValueAsItWas)
{
    AMFVal value("kept");
    const bytes broken = {3, 0, 1, 'a', 2, 0, 1, 'x', 0, 0};   // object cut before its end marker
    const uint8_t *cursor = broken.data();
    size_t remaining = broken.size();
    // The property a has already been decoded when the missing 9 is noticed, so a load that filled
    // the value as it went would have lost "kept".
    EXPECT_THROW(value.load(cursor, remaining, amfEncoding0, prefix), std::runtime_error);
    EXPECT_EQ(value.getString(), utf8("kept"));
    // A repeated name keeps the later value.
    const AMFVal twice = loadOne(object({{"a", str("first")}, {"a", str("second")}}));
    EXPECT_EQ(findProperty(twice.getObject(), "a")->getString(), utf8("second"));
}

TEST(AMFVal, GettersNameTheTypeTheyFound)
{
    const AMFVal text("x");
    EXPECT_EQ(coretest::thrownText([&] { text.getNumber(); }), "AMFVal type error. Wanted number but type is 2");
    EXPECT_EQ(coretest::thrownText([&] { text.getObject(); }), "AMFVal type error. Wanted object but type is 2");
    EXPECT_EQ(coretest::thrownText([&] { text.getBool(); }), "AMFVal type error. Wanted boolean but type is 2");
    // The integer getter reports 0 where the others report the string marker 2. Serializing such a
    // value as AMF3 names the same 0.
    EXPECT_EQ(coretest::thrownText([&] { text.getInteger(); }), "AMFVal type error. Wanted integer but type is 0");
    EXPECT_EQ(coretest::thrownText([&] { AMFVal(1.0).getString(); }),
              "AMFVal type error. Wanted string but type is 0");
}

TEST(AMFVal, PropertiesAreWrittenInNameOrderAndOwnedOnce)
{
    AMFPropertyMap properties;
    addProperty(properties, "mode", AMFVal(1.0));
    addProperty(properties, "fmsVer", AMFVal("FMS/3,5,3,824a"));
    addProperty(properties, "capabilities", AMFVal(127.0));
    EXPECT_EQ(serialized(AMFVal::object(properties)),
              object({{"capabilities", num(127)}, {"fmsVer", str("FMS/3,5,3,824a")}, {"mode", num(1)}}));
    // Adding a name twice is an error here, whereas loading lets the later value win.
    EXPECT_EQ(coretest::thrownText([&] { addProperty(properties, "mode", AMFVal()); }),
              "addProperty property mode already exists");
    EXPECT_EQ(coretest::thrownText([&] { addProperty(properties, "x", std::unique_ptr<AMFVal>()); }),
              "addProperty value is null.");
    EXPECT_EQ(findProperty(properties, "absent"), nullptr);
    // The value made from the map is a copy: changing the map leaves it alone.
    const AMFVal made = AMFVal::object(properties);
    properties.clear();
    // Three, so the refused additions left no entry behind either.
    EXPECT_EQ(made.getObject().size(), 3u);
}

TEST(AMFVal, WritesOnlyWhatItCanReadBack)
{
    EXPECT_EQ(coretest::thrownText([&] { serialized(loadOne({6})); }), "[T]serialize unsupported type 6");
    EXPECT_EQ(coretest::thrownText([&] { serialized(AMFVal("x"), amfEncoding3); }),
              "[T]serialize unsupported type 0");
    // The length field has two bytes, so 65535 is the longest string. With the marker and the
    // length it takes 65538 bytes.
    EXPECT_EQ(coretest::thrownText([&] { serialized(AMFVal(utf8(std::string(65536, 'a')))); }),
              "[T]serialize string of 65536 bytes is too long for AMF0");
    EXPECT_EQ(serialized(AMFVal(utf8(std::string(65535, 'a')))).size(), 3u + 65535u);
}

TEST(AMFVal, ReadableTextIndentsNestedProperties)
{
    const AMFVal value = loadOne(object({{"a", num(1.5)}, {"b", object({{"c", boolean(true)}})}}));
    // The indent is put before each value even when a name precedes it, which is why true, two
    // levels down, follows its colon with two tabs.
    EXPECT_EQ(value.toString(amfEncoding0, ""), utf8("{\n\ta: \t1.5\n\tb: \t{\n\t\tc: \t\ttrue\n\t}\n}"));
    EXPECT_EQ(AMFVal(1234567.0).toString(amfEncoding0, ">"), utf8(">1.23457e+06"));
    // Null gives no text at all, not even the indent. In a list it therefore leaves an empty line.
    EXPECT_EQ(AMFVal().toString(amfEncoding0, ">"), utf8());
}

TEST(AMFEncoding, LoadsAWholeCommandOrNothing)
{
    const bytes command = cat({str("createStream"), num(2), null});
    AMFEncoding list(amfEncoding0);
    list.load(command.data(), command.size(), prefix);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list.getValue(0).getString(), utf8("createStream"));
    EXPECT_EQ(list.getValue(1).getNumber(), 2);
    bytes written;
    list.serialize(written, prefix);
    EXPECT_EQ(written, command);
    EXPECT_EQ(list.toString(), utf8("INVOKE(\n\tcreateStream\n\t2\n\n)"));

    // Cut inside the second value: an error, and the list as it was.
    EXPECT_THROW(list.load(command.data(), str("createStream").size() + 4, prefix), std::runtime_error);
    // The first string takes 15 bytes, so the cut at 19 left the marker and three of the number's
    // eight bytes. The string before it was complete and still did not replace the list.
    EXPECT_EQ(list.size(), 3u);
    // No input is a valid empty list, while a single value refuses it as an empty bitstream.
    list.load(command.data(), 0, prefix);
    EXPECT_EQ(list.size(), 0u);

    AMFEncoding two(amfEncoding0);
    two.append(AMFVal(1.0));
    two.append(AMFVal());
    EXPECT_EQ(coretest::thrownText([&] { two.getValue(2); }), "AMFEncoding::getValue(2) out of range");
}

} // namespace
