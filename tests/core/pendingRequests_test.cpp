#include "core/pendingRequests.h"

#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using clock_type = pendingRequests::clock;

namespace {

// The table is one for the process: every test uses addresses of its own.
class PendingRequests : public ::testing::Test {
protected:
    using slots = std::vector<std::unique_ptr<pendingRequestSlot>>;

    static void open(slots &into, const char *address, size_t n, clock_type::time_point at)
    {
        for (size_t i = 0; i < n; ++i) {
            into.push_back(std::make_unique<pendingRequestSlot>(uniString::utf8(address), uniString::utf8("[t]"), at));
            ASSERT_TRUE(into.back()->held()) << address << " slot " << i;
        }
    }
    static bool admitted(const char *address, clock_type::time_point at)
    {
        return pendingRequestSlot(uniString::utf8(address), uniString::utf8("[t]"), at).held();
    }

    coretest::logCapture log;
    const clock_type::time_point t0 = clock_type::now();
};

// Players from one address arrive by the hundred per second and finish in
// milliseconds: however many are unfinished at once, none is refused.
TEST_F(PendingRequests, YoungConnectionsAreNotCappedStalledOnesAre)
{
    slots crowd;
    open(crowd, "10.20.0.1", 1000, t0);
    open(crowd, "10.20.0.1", 1000, t0 + 1900ms);
    EXPECT_EQ(pendingRequests::instance().stalledCount(uniString::utf8("10.20.0.1"), t0 + 1900ms), 0u);

    // The first thousand stall: new ones are closed, the young ones stay.
    EXPECT_EQ(pendingRequests::instance().stalledCount(uniString::utf8("10.20.0.1"), t0 + 2300ms), 1000u);
    EXPECT_FALSE(admitted("10.20.0.1", t0 + 2300ms));
    EXPECT_FALSE(admitted("10.20.0.1", t0 + 2400ms));
    EXPECT_TRUE(admitted("10.20.0.2", t0 + 2400ms)) << "another address is not affected";

    // Once fewer than the limit are stalled, the address is admitted again.
    crowd.erase(crowd.begin(), crowd.begin() + (1000 - pendingRequests::perAddressLimit + 1));
    EXPECT_TRUE(admitted("10.20.0.1", t0 + 2500ms));
    EXPECT_EQ(pendingRequests::instance().count(uniString::utf8("10.20.0.1")),
              1000 + pendingRequests::perAddressLimit - 1);
    crowd.clear();
    EXPECT_EQ(pendingRequests::instance().count(uniString::utf8("10.20.0.1")), 0u);

    const auto lines = log.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "W [t] 256 connections from 10.20.0.1 have not finished their request within 2 seconds. "
                         "Closing new ones from there."),
              1)
        << "logged once a minute";
}

TEST_F(PendingRequests, AConnectionStallsAfterTwoSecondsAtTheMost)
{
    struct ageCase {
        std::chrono::milliseconds age;
        bool stalled;
    };
    for (const ageCase c : {ageCase{0ms, false}, {1000ms, false}, {1990ms, false}, {2250ms, true}, {30s, true}}) {
        slots held;
        open(held, "10.21.0.1", pendingRequests::perAddressLimit, t0);
        EXPECT_EQ(admitted("10.21.0.1", t0 + c.age), !c.stalled) << c.age.count() << " ms";
    }
}

TEST_F(PendingRequests, AFloodOfYoungConnectionsIsBoundedToo)
{
    slots flood;
    open(flood, "10.22.0.1", pendingRequests::burstLimit, t0);
    EXPECT_FALSE(admitted("10.22.0.1", t0));
    flood.pop_back();
    EXPECT_TRUE(admitted("10.22.0.1", t0));
    EXPECT_TRUE(log.waitFor("W [t] 4096 connections from 10.22.0.1 are waiting to finish their request. "
                            "Closing new ones from there."));
}

// A slot handed from task to task is counted once and given back once.
TEST_F(PendingRequests, AMovedSlotIsReleasedOnce)
{
    const uniString::utf8 address("10.23.0.1");
    pendingRequestSlot first(address, uniString::utf8("[t]"), t0);
    pendingRequestSlot second(std::move(first));
    EXPECT_FALSE(first.held());
    pendingRequestSlot third;
    third = std::move(second);
    EXPECT_EQ(pendingRequests::instance().count(address), 1u);
    third.release();
    third.release();
    first.release();
    EXPECT_EQ(pendingRequests::instance().count(address), 0u);
}

} // namespace
