// The directory's XML replies as the YP2 client reads them: the input holds
// the replies to an add, to an update (when the add listed the stream; its
// text is also the update's metadata), to the add that a refused update
// sends (with or without a remove meanwhile) and to a remove; the first is
// also the answer of an authhash action. One client for the whole run; the
// requests an input queued are dropped (ypmaxretries 0) before the next.
#include "tests/fuzz/fuzzSupport.h"
#include "tests/fuzz/ypFuzzSupport.h"
#include "yp/yp2.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// The input's pieces, cut at each 0xFF byte (which UTF-8 text never holds):
// the replies to the add, the update, the add again and the remove.
std::vector<webClient::response> replies(const uint8_t *data, size_t size)
{
    std::vector<webClient::response> pieces;
    size_t from = 0;
    while (pieces.size() < 3) {
        const auto *cut = static_cast<const uint8_t *>(std::memchr(data + from, 0xFF, size - from));
        if (cut == nullptr)
            break;
        const size_t at = static_cast<size_t>(cut - data);
        pieces.push_back(ypfuzz::okResponse(data + from, at - from));
        from = at + 1;
    }
    pieces.push_back(ypfuzz::okResponse(data + from, size - from));
    pieces.resize(4, ypfuzz::okResponse(data, 0));
    return pieces;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    client();
    if (size < 1)
        return 0;
    const bool removeDuringReAdd = (data[0] & 1) != 0;
    const std::vector<webClient::response> reply = replies(data + 1, size - 1);
    const uniString::utf8 metadata(reply[1].body.data(), reply[1].body.size());

    urlComponents url("", "8000", "");
    const int key = yp2::add(0, "hash", 1, 128000, url, 32, "audio/mpeg", "", "").first;
    answer(key, yp2::cmdAdd, reply[0]);
    if (stateOf(key) == yp2::stateListed) {
        yp2::update(key, "hash", 1, 10, 0, 1, metadata, "source");
        answer(key, yp2::cmdUpdate, reply[1]);
        if (stateOf(key) == yp2::stateReAddPending) {
            if (removeDuringReAdd)
                yp2::remove(key, "hash");
            answer(key, yp2::cmdAdd, reply[2]);
        }
    }
    if (stateOf(key) != yp2::stateRemoveDuringAdd)
        yp2::remove(key, "hash");
    answer(key, yp2::cmdRemove, reply[3]);

    textMap form{{uniString::utf8("authhash"), uniString::utf8("x")}};
    yp2::runAuthHashAction("7", yp2::cmdCheckAuthHash, "/authhash", form, 1);
    answer(7, yp2::cmdCheckAuthHash, reply[0]);
    yp2::authHashActionResult result;
    if (!yp2::getAuthHashActionResult("7", result, true) || result.status != 200)
        std::abort();

    dropQueued();
    if (stateOf(key) != 0)
        std::abort();   // every entry of this input is gone
    fuzzsupport::settleLogger();
    return 0;
}
