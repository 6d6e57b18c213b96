// The HTTP library's client connection reading a server's response: status
// line, header lines, an identity or chunked body, trailers, interim
// responses. The first byte picks the method (HEAD answers carry no body)
// and a small response limit. Per input: one socket pair, adopted by one
// connection that is made once.
#include "httplib/httpClient_Connection.h"
#include "tests/fuzz/fuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

namespace {

struct outcome {
    bool done = false;
};

void onResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *user)
{
    static_cast<outcome *>(user)->done = true;
}

void onError(refPtr<httpClient_Request>, const std::string &, void *user)
{
    static_cast<outcome *>(user)->done = true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    if (size == 0)
        return 0;
    fuzzsupport::socketPair pair;
    if (size > 1 && ::send(pair.peer, data + 1, size - 1, MSG_DONTWAIT) < 0)
        return 0;
    ::shutdown(pair.peer, SHUT_WR);

    httpClient_ConnectionPtr connection(new httpClient_Machine(resolvedAddress("127.0.0.1", 80)));
    connection->adoptConnectedSocket(pair.ours);
    pair.ours = -1;
    const refPtr<httpClient_Request> request = connection->newRequest(data[0] & 1 ? "HEAD" : "GET", "/");
    request->maxResponseBytes = data[0] & 2 ? 256 : 65536;
    outcome result;
    connection->queueRequest(request, onResponse, onError, nullptr, &result);
    // The peer has stopped sending, so the response either completes or
    // fails at the end of the stream.
    for (int slice = 0; slice < 100000 && !result.done; ++slice) {
        connection->timeSlice();
        pair.drain();
    }
    fuzzsupport::settleLogger();
    return 0;
}
