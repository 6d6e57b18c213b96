// The ICY relay stream on a socket pair: the first byte picks the upstream's
// icy-metaint, the rest is what the upstream sends after its head (audio
// with metadata blocks). The relay's stream stays in the store from one
// input to the next, sourceless in between, as after a lost upstream.
#include "protocols/source/protocol_relay_tarnwell.h"
#include "tests/fuzz/relayFuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    relayfuzz::setUp();
    if (size == 0 || size > 200000)
        return 0;
    static const char *const intervals[] = {"", "0", "1", "16", "17", "256", "8192", "-5", "2147483647"};
    const std::string metaint = intervals[data[0] % (sizeof intervals / sizeof intervals[0])];
    fuzzsupport::socketPair pair;
    relayHandOver handOver;
    if (!relayfuzz::handOver(pair, data + 1, size - 1, 7, "/live", handOver))
        return 0;
    handOver.headers = {{"content-type", "audio/mpeg"}, {"icy-name", "Fuzz"}};
    if (!metaint.empty())
        handOver.headers[uniString::utf8("icy-metaint")] = metaint;
    fuzzsupport::runToEnd(new protocol_relay_tarnwell(handOver), pair);
    return 0;
}
