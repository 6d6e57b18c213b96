// The relay connection's reading of an upstream's answer, as its line reader
// hands it over: one line up to its line feed at a time (a line past
// maxheaderlinesize is refused before it gets here), the verdict on the
// whole head, and for a redirect the next relay URL. No socket: a redirect
// must never lead the fuzzer anywhere.
#include "protocols/source/protocol_relay_response.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool ready = [] {
        fuzzsupport::quietLogger();
        return true;
    }();
    (void)ready;
    const size_t maxLine = g_config.maxHeaderLineSize();
    const unsigned maxLines = g_config.maxHeaderLineCount();

    relayResponse head;
    relayResponse::status taken = relayResponse::status::more;
    size_t at = 0;
    while (at < size && taken == relayResponse::status::more) {
        const void *feed = std::memchr(data + at, '\n', size - at);
        const size_t length = feed ? static_cast<const uint8_t *>(feed) - (data + at) + 1 : size - at;
        if (length > maxLine)
            return 0;
        taken = head.takeLine(uniString::utf8(data + at, length), maxLines);
        at += length;
    }
    if (taken != relayResponse::status::complete)
        return 0;
    int code = 0;
    relayResponse::statusCode(head.statusLine(), code);
    if (head.judge() == relayResponse::verdict::redirect && !head.location().empty()) {
        try {
            (void)relayResponse::redirectTarget(head.location());
        } catch (const std::exception &) {
            // Each refusal is one of the named texts.
        }
    }
    return 0;
}
