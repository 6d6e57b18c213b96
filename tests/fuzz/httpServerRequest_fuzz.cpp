// The HTTP library's server connection reading what a peer sends: request
// lines, header lines, bodies by length or in chunks with trailers, several
// requests on one connection, answered by a fixed page or through the
// request queue. Small limits so that each of them is reached by small
// inputs. Per input: one socket pair and one connection.
#include "httplib/httpServer_Connection.h"
#include "httplib/httpServer_SocketListener.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace {

httpServer_Limits smallLimits()
{
    httpServer_Limits limits;
    limits.maxRequestLine = 256;
    limits.maxHeaderBytes = 1024;
    limits.maxBodyBytes = 2048;
    limits.maxFramingBytes = 512;
    limits.idleTimeoutMs = 0;
    return limits;
}

// Made once: a listener that never opens a socket of its own. "/q" goes to
// the request queue, every other path gets a fixed page.
httpServer_SocketListener &listener()
{
    static httpServer_ListenerMachine *made = [] {
        auto *machine = new httpServer_ListenerMachine(socketOps::endpoint("127.0.0.1", 0), httpServer_addressList(),
                                                       httpServer_addressList(), smallLimits());
        machine->setDefaultContentHandler("text/plain", "page");
        machine->setQueuedHandler("/q", 7);
        return machine;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    httpServer_SocketListener &server = listener();
    fuzzsupport::socketPair pair;
    if (size != 0 && ::send(pair.peer, data, size, MSG_DONTWAIT) < 0)
        return 0;
    ::shutdown(pair.peer, SHUT_WR);

    httpServer_ConnectionPtr connection(new httpServer_ConnectionMachine(pair.ours, server));
    pair.ours = -1;
    // Every input ends: the peer has stopped sending, so the connection
    // either answers and reads on or fails on the end of the stream.
    for (int slice = 0; slice < 100000; ++slice) {
        const trigger result = connection->timeSlice();
        pair.drain();
        while (const httpServer_RequestPtr request = server.popRequest())
            request->respondOK("queued", 6, "text/plain");
        if (result.finished)
            break;
    }
    fuzzsupport::settleLogger();
    return 0;
}
