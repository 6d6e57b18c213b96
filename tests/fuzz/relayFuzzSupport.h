#pragma once
// Shared by the relay stream fuzz targets: the settings made once per
// process, the hand-over of one end of a socket pair as the relay connection
// would make it; fuzzsupport::runToEnd runs the task.
#include "protocols/source/relayFactory.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>

namespace relayfuzz {

inline void setUp()
{
    static const bool ready = [] {
        fuzzsupport::quietLogger();
        g_config.setOption("yp2", "0");
        g_config.setOption("publicserver", "never");
        // Small rings: the streams stay in the store from one input to the next.
        g_config.setOption("fixedbuffersize", "16384");
        return true;
    }();
    (void)ready;
}

// The bytes wait on the pair for the task, the upstream's end closed after
// them; the hand-over owns our end. False when the bytes do not fit.
inline bool handOver(fuzzsupport::socketPair &pair, const uint8_t *data, size_t size, uint32_t streamId,
                     const char *path, relayHandOver &out)
{
    if (size > 0 && ::send(pair.peer, data, size, MSG_DONTWAIT) < 0)
        return false;
    ::shutdown(pair.peer, SHUT_WR);
    out.socket = pair.ours;
    pair.ours = -1;
    out.stream = config::streamConfig(streamId, "", "", "http://up.example:8002" + uniString::utf8(path), 0, "", "",
                                      "", true, true);
    out.host = "up.example";
    out.port = 8002;
    out.path = path;
    return true;
}

} // namespace relayfuzz
