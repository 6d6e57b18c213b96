// The first bytes of a connection as protocol detection and the HTTP request
// reader see them: detection byte by byte, then the header lines (and a
// POST's body) through the resumable reader, the request line, and the
// router's decision.
#include "core/microConnection.h"
#include "protocols/listener/httpRequestInfo.h"
#include "protocols/listener/protocol_HTTPStyle.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t lineLimit = 2048;
constexpr size_t headerNames = 100;

// Returns where the first line ends (after its line feed), or 0 when
// detection decided before or never saw one.
size_t detectFirstLine(const uint8_t *data, size_t size, int flags, microConnection::verdict &decision)
{
    uniString::utf8 buffer;
    decision = microConnection::verdict::needMore;
    for (size_t i = 0; i < size && i < lineLimit; ++i) {
        buffer += data[i];
        decision = microConnection::detect(buffer, flags);
        if (decision != microConnection::verdict::needMore)
            return i + 1;
    }
    return 0;
}

void readRequest(const std::string &requestLine, const uint8_t *data, size_t size, int flags)
{
    httpRequestInfo request;
    const bool isPost = requestLine.rfind("POST", 0) == 0;
    request.beginReading(isPost);
    httpRequestInfo::readStatus status = httpRequestInfo::readStatus::needLine;
    uniString::utf8 line;
    size_t at = 0;
    while (at < size && status != httpRequestInfo::readStatus::done) {
        if (status == httpRequestInfo::readStatus::needBody) {
            status = request.takeBodyByte(data[at++], lineLimit);
        } else if (status == httpRequestInfo::readStatus::needLine) {
            line += data[at++];
            if (line.size() > lineLimit)
                return;
            if (line.back() == '\n') {
                status = request.takeHeaderLine(line, headerNames);
                line.clear();
            }
        } else {
            return;   // refused
        }
    }
    if (status == httpRequestInfo::readStatus::needBody)
        status = request.noMoreBytesNow();
    if (request.parseRequestLine(requestLine) != httpRequestInfo::requestLineStatus::parsed)
        return;
    protocol_HTTPStyle::decideRoute(request, "10.0.0.1", flags, "[DST fuzz:1]");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    if (size < 2)
        return 0;
    // The first byte picks the listener's mask, the rest is the connection.
    const int flags = data[0] & 0x3F;
    microConnection::verdict decision;
    const size_t lineEnd = detectFirstLine(data + 1, size - 1, flags, decision);
    if (lineEnd == 0)
        return 0;
    const std::string first(reinterpret_cast<const char *>(data + 1), lineEnd);
    microConnection::isHttpRequestLine(trimWhitespace(uniString::utf8(first)));
    if (decision == microConnection::verdict::http)
        readRequest(trimWhitespace(first), data + 1 + lineEnd, size - 1 - lineEnd, flags);
    fuzzsupport::settleLogger();
    return 0;
}
