// The directory's XML replies as the YP2 client reads them: the input is the
// body of the reply to an add, then (when that listed the stream) to an
// update and to a remove, and the answer of an authhash action. It is also
// the metadata of the update document. One client for the whole run; the
// requests an input queued are dropped (ypmaxretries 0) before the next.
#include "tests/fuzz/fuzzSupport.h"
#include "tests/fuzz/ypFuzzSupport.h"
#include "yp/yp2.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class fuzzClient : public yp2 {
public:
    using yp2::gotResponse;
};

fuzzClient &client()
{
    static fuzzClient *instance = [] {
        g_config.setOption("ypmaxretries", "0");
        g_config.setOption("ypaddr", "127.0.0.1");
        return new fuzzClient();
    }();
    return *instance;
}

void answer(int key, int cmd, const webClient::response &resp)
{
    webClient::request r;
    r.key = key;
    r.cmd = cmd;
    client().gotResponse(r, resp);
}

int stateOf(int key)
{
    yp2::stationInfo info;
    return yp2::getStationInfo(key, info);
}

// Drops every queued request through gotFailure, as a directory that never
// answers would, so that nothing piles up from one input to the next.
void dropQueued()
{
    for (int turn = 0; turn < 1000 && yp2::pendingRequests() != 0; ++turn)
        client().timeSlice();
    if (yp2::pendingRequests() != 0)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    client();
    const webClient::response resp = ypfuzz::okResponse(data, size);
    const uniString::utf8 text(data, size);

    urlComponents url("", "8000", "");
    const int key = yp2::add(0, "hash", 1, 128000, url, 32, "audio/mpeg", "", "").first;
    answer(key, yp2::cmdAdd, resp);
    if (yp2::isListed(stateOf(key))) {
        yp2::update(key, "hash", 1, 10, 0, 1, text, "source");
        answer(key, yp2::cmdUpdate, resp);
    }
    yp2::remove(key, "hash");
    answer(key, yp2::cmdRemove, resp);
    // A re-add that an update's refusal sent is answered too, and then the entry goes.
    if (stateOf(key) == yp2::stateRemoveDuringAdd)
        answer(key, yp2::cmdAdd, resp);

    textMap form{{uniString::utf8("authhash"), uniString::utf8("x")}};
    yp2::runAuthHashAction("7", yp2::cmdCheckAuthHash, "/authhash", form, 1);
    answer(7, yp2::cmdCheckAuthHash, resp);
    yp2::authHashActionResult result;
    if (!yp2::getAuthHashActionResult("7", result, true) || result.status != 200)
        std::abort();

    dropQueued();
    if (stateOf(key) != 0)
        std::abort();   // every entry of this input is gone
    fuzzsupport::settleLogger();
    return 0;
}
