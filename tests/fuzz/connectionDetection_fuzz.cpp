// A whole accepted connection as protocol detection reads it from its
// socket: the first bytes, an OPTIONS request's header lines, the drain
// after a 501, under the per-slice budget, until the connection is handed
// on, refused, fails or the peer's bytes run out.
#include "core/microConnection.h"
#include "tests/fuzz/fuzzSupport.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace {

// Deletes whatever handler detection makes: the other targets fuzz those.
class fuzzedConnection : public microConnection {
public:
    fuzzedConnection(int socket, int flags) : microConnection(socket, "fuzz.example", "10.9.0.1", 4000, flags) {}

protected:
    bool scheduleHandler(runnable *handler) override
    {
        delete handler;
        return true;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    if (size < 1)
        return 0;
    // The first byte picks the listener's mask, the rest is the connection.
    fuzzsupport::socketPair pair;
    if (size > 1 && ::send(pair.peer, data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1))
        return 0;
    ::shutdown(pair.peer, SHUT_WR);
    {
        fuzzedConnection connection(pair.ours, data[0] & 0x3F);
        pair.ours = -1;   // the connection owns it now
        // Every slice takes at least one byte or ends the connection, so this
        // many slices reach the end of any input.
        const size_t slices = size / microConnection::bytesPerSlice + 4;
        try {
            for (size_t i = 0; i < slices && !connection.timeSlice().m_done; ++i)
                pair.drain();
        } catch (const std::exception &) {
            // A refused connection: the runner would log the text.
        }
    }
    fuzzsupport::settleLogger();
    return 0;
}
