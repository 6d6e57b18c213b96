// What an RTMP player sends after the handshake, as the listener reads it:
// the chunk reader reassembling messages from reads of the size the first
// byte picks, each Set Chunk Size and Abort applied as the connection
// applies them, and each command or data message decoded with the AMF codec
// (AMF0, and AMF3 for the AMF3 types) and described for the debug log;
// no message is longer, and no decoded list holds more values, than the
// connection's bounds.
#include "protocols/listener/AMFEncoding.h"
#include "protocols/listener/protocol_RTMPClient.h"
#include "protocols/listener/rtmpChunk.h"
#include "protocols/listener/rtmpChunkReader.h"
#include "tests/fuzz/fuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

const uniString::utf8 prefix("[DST fuzz:1]");

// Written back, a decoded list reads as the same list: its second writing
// equals its first.
void checkRoundTrip(const AMFEncoding &values, int encoding)
{
    std::vector<uint8_t> once;
    try {
        values.serialize(once, prefix);
    } catch (const std::runtime_error &) {
        return;   // a type that is read but never written (undefined)
    }
    AMFEncoding again(encoding);
    again.load(once.data(), once.size(), prefix);
    std::vector<uint8_t> twice;
    again.serialize(twice, prefix);
    if (once != twice)
        std::abort();
}

// A decoded value with every property value below it.
size_t countValues(const AMFVal &value)
{
    size_t count = 1;
    const bool isObject = value.amf0Type() == amf0Marker::object;
    for (const AMFPropertyMap *properties : {isObject ? &value.getObject() : nullptr, &value.ecmaProperties()})
        if (properties)
            for (const auto &property : *properties)
                count += countValues(*property.second);
    return count;
}

size_t countValues(const AMFEncoding &values)
{
    size_t count = 0;
    for (size_t i = 0; i < values.size(); ++i)
        count += countValues(values.getValue(i));
    return count;
}

void decode(const rtmpMessage &message, int encoding)
{
    AMFEncoding values(encoding);
    try {
        values.load(message.payload.data(), message.payload.size(), prefix);
    } catch (const std::runtime_error &) {
        return;
    }
    if (countValues(values) > AMFVal::maxValues)
        std::abort();
    (void)values.toString();
    checkRoundTrip(values, encoding);
    if (values.size() > 0 && values.getValue(0).amf0Type() == amf0Marker::string)
        (void)values.getValue(0).getString();
}

void handle(rtmpChunkReader &reader, const rtmpMessage &message)
{
    (void)describeMessage(message);
    const std::vector<uint8_t> &payload = message.payload;
    switch (message.type) {
    case rtmpType::setChunkSize:
        if (payload.size() == 4)
            reader.setChunkSize(readUInt32BE(payload.data()));   // may throw, as on a connection
        break;
    case rtmpType::abortMessage:
        if (payload.size() == 4)
            reader.abortMessage(readUInt32BE(payload.data()));
        break;
    case rtmpType::amf0Command:
    case rtmpType::amf0Data:
        decode(message, amfEncoding0);
        break;
    case rtmpType::amf3Command:
    case rtmpType::amf3Data:
        decode(message, amfEncoding3);
        break;
    default:
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    if (size < 1)
        return 0;
    const size_t readSize = static_cast<size_t>(data[0] % 64) * 64 + 1;
    rtmpChunkReader reader(prefix, protocol_RTMPClient::maxMessageLength);
    rtmpMessage message;
    try {
        for (size_t at = 1; at < size;) {
            const size_t length = std::min(readSize, size - at);
            size_t used = 0;
            while (used < length) {
                size_t consumed = 0;
                const auto status = reader.read(data + at + used, length - used, consumed, message);
                used += consumed;
                if (status == rtmpChunkReader::status::messageReady) {
                    if (message.payload.size() > reader.maxMessageLength())
                        std::abort();
                    handle(reader, message);
                } else if (used != length) {
                    std::abort();   // the connection relies on needMore taking every byte
                }
            }
            at += length;
        }
    } catch (const std::runtime_error &) {
        // A fault of the stream: the connection ends here.
    }
    fuzzsupport::settleLogger();
    return 0;
}
