// The framed relay stream on a socket pair: the first byte picks the
// upstream's version and its response headers (message size limit, class
// type, bitrates), the rest is what the upstream sends: framed messages of
// audio, metadata in parts, pass-through metadata, unknown types (answered).
#include "protocols/source/protocol_relay_hvan.h"
#include "tests/fuzz/relayFuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace {

textMap headersOf(uint8_t choice)
{
    static const char *const maxMessages[] = {"16377", "256", "1000", "0", ""};
    static const char *const classTypes[] = {"7000", "8003", "8004", "zz"};
    textMap headers{{"content-type", "misc/halvane"}, {"halvane-bitrate", "128000"}, {"halvane-title", "Fuzz"}};
    const char *maxMessage = maxMessages[(choice >> 1) % 5];
    if (*maxMessage)
        headers[uniString::utf8("halvane-max-msg")] = maxMessage;
    headers[uniString::utf8("halvane-class-type")] = classTypes[(choice >> 4) % 4];
    if (choice & 0x40)
        headers.erase(uniString::utf8("halvane-bitrate"));
    return headers;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    relayfuzz::setUp();
    if (size == 0 || size > 200000)
        return 0;
    fuzzsupport::socketPair pair;
    relayHandOver handOver;
    if (!relayfuzz::handOver(pair, data + 1, size - 1, 8, "/relay", handOver))
        return 0;
    handOver.headers = headersOf(data[0]);
    fuzzsupport::runToEnd(new protocol_relay_hvan((data[0] & 1) != 0, handOver), pair);
    return 0;
}
