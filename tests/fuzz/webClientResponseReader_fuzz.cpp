// A directory's response as the client's reader takes it: the status line,
// the header lines, and a plain, chunked or until-close body. The same bytes
// are read whole, byte by byte and split at a point the input picks; all
// three readings must end alike (the same record, or the same named fault),
// and the peer closing at the end must be taken too.
#include "yp/webClientResponseReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

struct reading {
    webClientResponseReader::outcome result;
    size_t consumed = 0;
};

webClientResponseReader::limits smallLimits()
{
    webClientResponseReader::limits bounds;
    bounds.maxLineBytes = 256;
    bounds.maxHeaderLines = 8;
    bounds.maxHeadBytes = 2048;
    bounds.maxBodyBytes = 4096;
    return bounds;
}

// Feeds the pieces in order; stops taking once the reader is done or failed.
reading feedInPieces(webClientResponseReader &reader, const uint8_t *data, size_t size, size_t piece)
{
    reader.start(smallLimits());
    reading r{webClientResponseReader::outcome::needMore, 0};
    while (r.consumed < size && r.result == webClientResponseReader::outcome::needMore) {
        const size_t length = std::min(piece, size - r.consumed);
        size_t used = 0;
        r.result = reader.feed(data + r.consumed, length, used);
        if (used > length)
            std::abort();
        r.consumed += used;
        if (r.result == webClientResponseReader::outcome::needMore && used != length)
            std::abort();   // a reader that wants more takes all it was given
    }
    return r;
}

bool sameResponse(const webClientResponse &a, const webClientResponse &b)
{
    return a.code == b.code && a.reason == b.reason && a.headers == b.headers && a.trailers == b.trailers &&
           a.body == b.body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t split = 1 + data[0] % 64;
    data += 1;
    size -= 1;

    const uniString::utf8 prefix("[YP2] ");
    webClientResponseReader whole(prefix), bytes(prefix), pieces(prefix);
    const reading a = feedInPieces(whole, data, size, size == 0 ? 1 : size);
    const reading b = feedInPieces(bytes, data, size, 1);
    const reading c = feedInPieces(pieces, data, size, split);
    if (a.result != b.result || a.result != c.result)
        std::abort();
    // A failure names the same fault however the input was cut; where inside
    // the input it stopped, and what it had read by then, may differ.
    if (whole.error() != bytes.error() || whole.error() != pieces.error())
        std::abort();
    const bool failed = a.result == webClientResponseReader::outcome::failed;
    if (!failed && (a.consumed != b.consumed || a.consumed != c.consumed))
        std::abort();
    if (!failed && (!sameResponse(whole.response(), bytes.response()) || !sameResponse(whole.response(), pieces.response())))
        std::abort();
    if (a.result == webClientResponseReader::outcome::needMore) {
        const auto closed = whole.peerClosed();
        if (closed == webClientResponseReader::outcome::needMore)
            std::abort();   // a close always ends the response one way or the other
        if (closed == webClientResponseReader::outcome::done && whole.response().code == 0)
            std::abort();
    }
    const webClientResponse &r = whole.response();
    if (r.body.size() > smallLimits().maxBodyBytes || r.headers.size() > smallLimits().maxHeaderLines + 1)
        std::abort();
    whole.retryAtOnce();
    return 0;
}
