// The YP1 directory's replies: the input is the body (icy-* fields as
// "name:value" lines) of the answer to an addsrv, a tchsrv and a remsrv of
// one stream. A refused answer is a retry; nothing else may escape, and the
// touch interval stays within its bounds. One client for the whole run.
#include "tests/fuzz/fuzzSupport.h"
#include "tests/fuzz/ypFuzzSupport.h"
#include "yp/yp1.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

class fuzzClient : public yp1 {
public:
    using yp1::gotResponse;
    using yp1::prepareRequest;
};

fuzzClient &client()
{
    static fuzzClient *instance = new fuzzClient();
    return *instance;
}

const streamData *const stream = reinterpret_cast<const streamData *>(0x1000);

void answer(const char *path, const webClient::response &resp)
{
    webClient::request r;
    r.path = path;
    r.variables[uniString::utf8("yp1_who_nmr")] = "tag";
    r.variables[uniString::utf8("sid")] = "1";
    client().prepareRequest(r);
    try {
        client().gotResponse(r, resp);
    } catch (const webClient::immediate_retry_exception &) {
        // a refused answer: the client would send the request again
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    client();
    const webClient::response resp = ypfuzz::okResponse(data, size);
    for (const char *path : {"/addsrv", "/tchsrv", "/remsrv"})
        answer(path, resp);
    const int seconds = yp1::touchIntervalSeconds(uniString::utf8(data, size));
    if (seconds < 0 || seconds > INT_MAX / 60 * 60 || seconds % 60 != 0)
        std::abort();
    fuzzsupport::settleLogger();
    return 0;
}
