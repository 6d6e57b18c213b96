// The first bytes of a connection as protocol detection and the HTTP request
// reader see them: detection byte by byte, then the header lines (and a
// POST's body) through the resumable reader, the request line, and the
// router's decision. The reader is fed the bytes whole and again in pieces;
// the two must give the same request and stop at the same byte.
#include "core/microConnection.h"
#include "protocols/listener/httpRequestInfo.h"
#include "protocols/listener/protocol_HTTPStyle.h"
#include "tests/fuzz/fuzzSupport.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr size_t lineLimit = 2048;
const httpRequestInfo::readLimits limits{lineLimit, 100, protocol_HTTPStyle::headLimitInLines * lineLimit,
                                         lineLimit};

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

// Feeds the bytes `piece` at a time; how many belong to the request.
httpRequestInfo::readStatus feed(httpRequestInfo &request, const uint8_t *data, size_t size, size_t piece,
                                 size_t &taken)
{
    httpRequestInfo::readStatus status = httpRequestInfo::readStatus::needLine;
    taken = 0;
    for (size_t at = 0; at < size; at += piece) {
        size_t used = 0;
        const size_t length = std::min(piece, size - at);
        status = request.takeBytes(data + at, length, limits, used);
        taken += used;
        if (used != length || (status != httpRequestInfo::readStatus::needLine &&
                               status != httpRequestInfo::readStatus::needBody))
            break;
    }
    return status;
}

void readRequest(const std::string &requestLine, const uint8_t *data, size_t size, size_t piece, int flags)
{
    const bool isPost = requestLine.rfind("POST", 0) == 0;
    httpRequestInfo request, inPieces;
    request.beginReading(isPost);
    inPieces.beginReading(isPost);
    size_t taken = 0, takenInPieces = 0;
    httpRequestInfo::readStatus status = feed(request, data, size, size == 0 ? 1 : size, taken);
    if (feed(inPieces, data, size, piece, takenInPieces) != status || takenInPieces != taken ||
        inPieces.headers != request.headers || inPieces.body != request.body)
        __builtin_trap();
    if (status == httpRequestInfo::readStatus::needBody)
        status = request.noMoreBytesNow();
    if (status != httpRequestInfo::readStatus::done ||
        request.parseRequestLine(requestLine) != httpRequestInfo::requestLineStatus::parsed)
        return;
    protocol_HTTPStyle::decideRoute(request, "10.0.0.1", flags, "[DST fuzz:1]");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    if (size < 2)
        return 0;
    // The first byte picks the listener's mask and, in its top bits, the
    // size of the pieces; the rest is the connection.
    const int flags = data[0] & 0x3F;
    static constexpr size_t pieceSizes[] = {1, 2, 7, 61};
    const size_t piece = pieceSizes[data[0] >> 6];
    microConnection::verdict decision;
    const size_t lineEnd = detectFirstLine(data + 1, size - 1, flags, decision);
    if (lineEnd == 0)
        return 0;
    const std::string first(reinterpret_cast<const char *>(data + 1), lineEnd);
    microConnection::isHttpRequestLine(trimWhitespace(uniString::utf8(first)));
    if (decision == microConnection::verdict::http)
        readRequest(trimWhitespace(first), data + 1 + lineEnd, size - 1 - lineEnd, piece, flags);
    fuzzsupport::settleLogger();
    return 0;
}
