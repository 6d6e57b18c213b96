#include "core/pendingRequests.h"

#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using clock_type = pendingRequests::clock;
using uniString::utf8;

namespace {

// The table is one for the process: every test uses addresses of its own
// and puts the descriptor limit back.
class PendingRequests : public ::testing::Test {
protected:
    // A counted connection; with a socket, one end of a local pair, so that
    // a shed shows at the other end.
    struct connection {
        std::unique_ptr<coretest::socketPair> pair;
        std::unique_ptr<pendingRequestSlot> slot;
    };
    using connections = std::vector<std::unique_ptr<connection>>;

    ~PendingRequests() override { table().setDescriptorLimit(m_savedLimit); }

    static pendingRequests &table() { return pendingRequests::instance(); }

    // n connections from address, accepted `step` apart from `at` on.
    static void open(connections &into, const char *address, size_t n, clock_type::time_point at,
                     clock_type::duration step = 0ms, bool withSockets = true)
    {
        for (size_t i = 0; i < n; ++i) {
            auto c = std::make_unique<connection>();
            if (withSockets)
                c->pair = std::make_unique<coretest::socketPair>();
            c->slot = std::make_unique<pendingRequestSlot>(
                utf8(address), utf8("[t]"), withSockets ? c->pair->ours : socketOps::invalidSocket, at + i * step);
            ASSERT_TRUE(c->slot->held()) << address << " connection " << i;
            into.push_back(std::move(c));
        }
    }
    static bool admitted(const char *address, clock_type::time_point at)
    {
        return pendingRequestSlot(utf8(address), utf8("[t]"), socketOps::invalidSocket, at).held();
    }
    // Shut down by the table: the slot says so, and the peer sees the end.
    static bool wasShed(connection &c) { return c.slot->shed() && c.pair->peerSeesClose(); }

    coretest::logCapture log;
    const clock_type::time_point t0 = clock_type::now();

private:
    const size_t m_savedLimit = table().descriptorLimit();
};

TEST_F(PendingRequests, TheCapsFollowTheDescriptorLimit)
{
    const struct {
        size_t limit, unfinished, stalled;
    } cases[] = {{64, 16, 8}, {1024, 128, 64}, {20000, 2500, 256}, {1 << 20, 4096, 256}};
    for (const auto &c : cases) {
        table().setDescriptorLimit(c.limit);
        EXPECT_EQ(table().unfinishedLimit(), c.unfinished) << c.limit;
        EXPECT_EQ(table().stalledLimit(), c.stalled) << c.limit;
    }

    // With 1024 descriptors one address gets 128 young connections, however
    // young; another address is not affected.
    table().setDescriptorLimit(1024);
    connections young;
    open(young, "10.22.0.1", 128, t0, 0ms, false);
    EXPECT_FALSE(admitted("10.22.0.1", t0));
    EXPECT_TRUE(admitted("10.22.0.2", t0));
    young.pop_back();
    EXPECT_TRUE(admitted("10.22.0.1", t0));
    EXPECT_TRUE(log.waitFor("W [t] 128 connections from 10.22.0.1 are waiting to finish their request. "
                            "Closing new ones from there."));
}

// Players from one address arrive by the hundred per second and finish in
// milliseconds: however many are young at once, none is refused.
TEST_F(PendingRequests, YoungConnectionsAreNotCappedByTheStallCap)
{
    table().setDescriptorLimit(1 << 20);
    connections crowd;
    open(crowd, "10.20.0.1", 1000, t0, 0ms, false);
    open(crowd, "10.20.0.1", 1000, t0 + 1900ms, 0ms, false);
    EXPECT_EQ(table().stalledCount(utf8("10.20.0.1"), t0 + 1900ms), 0u);
    EXPECT_EQ(table().count(utf8("10.20.0.1")), 2000u);
    crowd.clear();
    EXPECT_EQ(table().count(utf8("10.20.0.1")), 0u);
}

TEST_F(PendingRequests, AConnectionStallsAfterTwoSeconds)
{
    const struct {
        std::chrono::milliseconds age;
        bool stalled;
    } cases[] = {{0ms, false}, {1000ms, false}, {1999ms, false}, {2000ms, true}, {30s, true}};
    for (const auto &c : cases) {
        connections held;
        open(held, "10.21.0.1", table().stalledLimit(), t0, 0ms, false);
        EXPECT_EQ(admitted("10.21.0.1", t0 + c.age), !c.stalled) << c.age.count() << " ms";
    }
}

// Over the cap, the stalled connections beyond it go too, the oldest first;
// the rest are held to their deadline.
TEST_F(PendingRequests, AnAddressOverItsStallCapLosesItsOldestBeyondTheCap)
{
    table().setDescriptorLimit(1024);   // 64 stalled at the most
    connections slow;
    open(slow, "10.24.0.1", 100, t0, 1ms);
    EXPECT_FALSE(admitted("10.24.0.1", t0 + 2500ms));
    for (size_t i = 0; i < slow.size(); ++i)
        EXPECT_EQ(wasShed(*slow[i]), i < 36) << "connection " << i;
    EXPECT_EQ(table().count(utf8("10.24.0.1")), 64u);

    // At the cap: new ones are still closed, nothing more is shed.
    EXPECT_FALSE(admitted("10.24.0.1", t0 + 2600ms));
    EXPECT_EQ(table().count(utf8("10.24.0.1")), 64u);
    // Below it: taken again.
    slow.pop_back();
    EXPECT_TRUE(admitted("10.24.0.1", t0 + 2600ms));
    // A shed slot is gone from the table; releasing it changes nothing.
    slow.front()->slot->release();
    EXPECT_EQ(table().count(utf8("10.24.0.1")), 63u);
    EXPECT_EQ(log.count("W [t] 64 connections from 10.24.0.1 have not finished their request within 2 seconds. "
                        "Closing new ones from there."),
              1u)
        << "logged once a minute";
}

// Out of descriptors: the oldest unfinished connections of any address.
TEST_F(PendingRequests, ShedForDescriptorsTakesTheOldestOfAnyAddress)
{
    table().setDescriptorLimit(1024);   // a sixteenth: 64
    connections first, second, third;
    open(first, "10.25.0.1", 40, t0, 1ms);
    open(second, "10.25.0.2", 40, t0 + 20ms, 1ms);   // interleaved with the first
    open(third, "10.25.0.3", 40, t0 + 1s, 1ms);
    EXPECT_EQ(table().shedForDescriptors(), 64u);
    size_t shedFirst = 0, shedSecond = 0;
    for (auto &c : first)
        shedFirst += wasShed(*c);
    for (auto &c : second)
        shedSecond += wasShed(*c);
    EXPECT_EQ(shedFirst, 40u);
    EXPECT_EQ(shedSecond, 24u);
    EXPECT_TRUE(std::none_of(third.begin(), third.end(), [](auto &c) { return c->slot->shed(); }));
    EXPECT_TRUE(wasShed(*second[23]));
    EXPECT_FALSE(second[24]->slot->shed());
    EXPECT_EQ(table().count(utf8("10.25.0.1")), 0u);

    // Fewer than that left: all of them.
    EXPECT_EQ(table().shedOldest(1000), 56u);
    EXPECT_EQ(table().total(), 0u);
}

// A slot handed from task to task is counted once and given back once.
TEST_F(PendingRequests, AMovedSlotIsReleasedOnce)
{
    const utf8 address("10.23.0.1");
    pendingRequestSlot first(address, utf8("[t]"), socketOps::invalidSocket, t0);
    pendingRequestSlot second(std::move(first));
    EXPECT_FALSE(first.held());
    pendingRequestSlot third;
    third = std::move(second);
    EXPECT_EQ(table().count(address), 1u);
    EXPECT_FALSE(third.shed());
    third.release();
    third.release();
    first.release();
    EXPECT_EQ(table().count(address), 0u);
}

} // namespace
