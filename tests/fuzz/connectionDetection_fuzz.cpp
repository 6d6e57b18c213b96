// A whole accepted connection as the server reads it from its socket: the
// first bytes, an OPTIONS request's header lines, the drain after a 501,
// under the per-slice budget; an HTTP request goes on through its reader
// and router to the end. Other handlers are deleted (their own targets fuzz
// them). The connection may be shed by the table of unfinished requests
// after its first slice, as when the server runs out of descriptors.
#include "core/microConnection.h"
#include "core/pendingRequests.h"
#include "protocols/listener/protocol_HTTPStyle.h"
#include "tests/fuzz/fuzzSupport.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <exception>

namespace {

class fuzzedConnection : public microConnection {
public:
    fuzzedConnection(int socket, int flags, const fuzzsupport::socketPair &pair)
        : microConnection(socket, "fuzz.example", "10.9.0.1", 4000, flags), m_pair(pair)
    {
    }

protected:
    bool scheduleHandler(runnable *handler) override
    {
        if (dynamic_cast<protocol_HTTPStyle *>(handler) != nullptr)
            fuzzsupport::runToEnd(handler, m_pair);
        else
            delete handler;
        return true;
    }

private:
    const fuzzsupport::socketPair &m_pair;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    if (size < 1)
        return 0;
    // The first byte picks the listener's mask (and with 0x40 a shed), the
    // rest is the connection.
    fuzzsupport::socketPair pair;
    if (size > 1 && ::send(pair.peer, data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1))
        return 0;
    ::shutdown(pair.peer, SHUT_WR);
    {
        fuzzedConnection connection(pair.ours, data[0] & 0x3F, pair);
        pair.ours = -1;   // the connection owns it now
        // Every slice takes at least one byte or ends the connection, so this
        // many slices reach the end of any input.
        const size_t slices = size / microConnection::bytesPerSlice + 4;
        try {
            for (size_t i = 0; i < slices && !connection.timeSlice().m_done; ++i) {
                pair.drain();
                if (i == 0 && (data[0] & 0x40))
                    pendingRequests::instance().shedOldest(1);
            }
        } catch (const std::exception &) {
            // A refused connection: the runner would log the text.
        }
    }
    fuzzsupport::settleLogger();
    return 0;
}
