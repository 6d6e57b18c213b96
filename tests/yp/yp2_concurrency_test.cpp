// The yp2 client on a runner thread while other threads add, report and
// remove their streams and run authhash actions against a fake directory:
// every listing ends erased, every action answered, the queue drained.
#include "yp/yp2.h"

#include "ypTestSupport.h"

#include <thread>

namespace {

using namespace yptest;

// Runs one client on a single runner thread while four threads each take five streams through add,
// update and remove, with one authhash action per stream. The directory answers by the command in
// the request; an authhash POST has none and gets a plain reply. After the callers are joined and
// the queue is empty, the test checks results, entries and the number of requests.
class yp2Races : public directoryTest {
protected:
    coretest::runnerPool runners{1};

    void SetUp() override
    {
        directoryTest::SetUp();
        answer([](const directoryRequest &r) {
            const std::string op = commandOf(r);
            if (op == "add")
                return testSupport::httpOk(testSupport::yp2AddAccepted("id", 60, "N", "G"));
            if (op.empty())
                return testSupport::httpOk("<response>done</response>");
            return testSupport::httpOk(testSupport::yp2Status(200, "OK"));
        });
    }
};

TEST_F(yp2Races, StreamsAndActionsFromManyThreadsWhileTheClientRuns)
{
    // Scheduled before the callers start, since an add without a client yields key 0.
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new yp2()));
    constexpr int threads = 4, streamsEach = 5;
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([t] {
            for (int s = 0; s < streamsEach; ++s) {
                const int key = yp2::add(0, "hash", 1, 128000, urlComponents(), 32, "audio/mpeg", "", "").first;
                // Gives ids 0 to 4, 100 to 104 and so on, so no two actions share a record.
                yp2::runAuthHashAction(std::to_string(t * 100 + s), yp2::cmdCheckAuthHash, "/checkauthhash",
                                       {{utf8("authhash"), utf8("hash")}}, 1);
                // An update is sent only for a listed entry, so going on earlier would upset the
                // request count below.
                coretest::eventually([&] {
                    yp2::stationInfo info;
                    return yp2::getStationInfo(key, info) == yp2::stateListed;
                });
                yp2::update(key, "hash", 1, 10, 0, 1, "<a>b</a>", "");
                yp2::remove(key, "hash");
            }
        });
    for (auto &c : callers)
        c.join();
    EXPECT_TRUE(coretest::eventually([] { return yp2::pendingRequests() == 0; }));
    for (int t = 0; t < threads; ++t)
        for (int s = 0; s < streamsEach; ++s) {
            yp2::authHashActionResult result;
            ASSERT_TRUE(yp2::getAuthHashActionResult(std::to_string(t * 100 + s), result, true));
            EXPECT_EQ(result.status, 200);
        }
    // New entries are numbered from 1, so the 20 adds used keys 1 to 20; state 0 means the entry
    // is gone.
    for (int key = 1; key <= threads * streamsEach; ++key) {
        yp2::stationInfo info;
        EXPECT_EQ(yp2::getStationInfo(key, info), 0) << key;
    }
    // Four requests per stream, namely add, action, update and remove, make 80.
    EXPECT_EQ(directory.requestCount(), size_t(threads * streamsEach * 4));
    runners.stopAll();
}

} // namespace
