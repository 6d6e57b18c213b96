// Listener statistics: admission under the stream and server limits, the
// uncounted agents, reserved listeners kicking others, kicks by uid, and the
// counts the pages and the directory read.
#include "storeTestSupport.h"

#include <array>

namespace {

using namespace storetest;

// Stands in for a connected client: the tests hand its address to the statistics and read back
// only kicked().
struct listener : clientProtocol {};

class statsTest : public storeTest {
protected:
    // Listeners in one array: their map order is their order here.
    std::array<listener, 48> listeners;
    // The (stream id, client) pairs that were admitted and have not left. A refused join adds
    // nothing here, so TearDown removes exactly the clients that are still registered.
    std::vector<std::pair<uint32_t, clientProtocol *>> joined;

    void TearDown() override
    {
        // The clients are removed and the total checked before the base class runs, because
        // storeTest::TearDown resets the statistics and would hide a count that was left over.
        for (const auto &[id, client] : joined)
            stats::removeClient(id, client);
        EXPECT_EQ(stats::totalListeners(), 0u);
        storeTest::TearDown();
    }

    bool join(uint32_t id, size_t index, bool reserved = false, const utf8 &agent = "player",
              const utf8 &address = "10.0.0.9")
    {
        // The port follows from the index, so listeners[0] connects from 5000, which is the value
        // the client list test expects.
        const bool admitted =
            stats::addClient(id, &listeners[index], address, 5000 + int(index), agent, reserved);
        if (admitted)
            joined.emplace_back(id, &listeners[index]);
        return admitted;
    }
    void leave(uint32_t id, size_t index)
    {
        stats::removeClient(id, &listeners[index]);
        // Dropping the pair keeps TearDown from removing the same client a second time. The cast
        // gives make_pair the element type of the vector.
        joined.erase(std::remove(joined.begin(), joined.end(), std::make_pair(id, (clientProtocol *)&listeners[index])),
                     joined.end());
    }
    // How many of the listeners from `from` on the stream admits.
    size_t admitted(uint32_t id, size_t from, size_t tries)
    {
        // The loop goes on after a refusal, so every try reaches addClient; the limit test relies
        // on this when it counts hits.
        size_t n = 0;
        for (size_t i = from; i < from + tries; ++i)
            n += join(id, i) ? 1 : 0;
        return n;
    }
    struct counts {
        uint32_t current, average, longSessions, newSessions, peak, unique, hits;
    };
    // With mark set, the sessions reported as new or long are not reported by later calls. The
    // default only looks, so a test may call it as often as it likes.
    counts statsOf(uint32_t id, bool mark = false)
    {
        // Zeroed first, so a figure getStats left unwritten would read as 0 and not as garbage.
        counts c{};
        stats::getStats(id, c.current, c.average, c.longSessions, c.newSessions, c.peak, c.unique, c.hits, mark);
        return c;
    }
};

struct limitCase {
    const char *name;
    int streamLimit;
    size_t expected;
};

class statsLimitTest : public statsTest, public ::testing::WithParamInterface<limitCase> {};

TEST_P(statsLimitTest, StreamAdmitsUpToTheSmallerLimit)
{
    icySource(1, {}, GetParam().streamLimit);
    // 45 tries go past every limit in the table and still fit in the array of 48 listeners. With a
    // stream limit of 10, ten get in and 35 are refused.
    EXPECT_EQ(admitted(1, 0, 45), GetParam().expected);
    EXPECT_EQ(statsOf(1).hits, 45u);   // refused attempts count as hits
    EXPECT_EQ(statsOf(1).peak, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(table, statsLimitTest,
                         ::testing::Values(limitCase{"none", 0, 32}, limitCase{"aboveServer", 40, 32},
                                           limitCase{"below", 10, 10}),
                         [](const auto &info) { return std::string(info.param.name); });

// No source is created here: the statistics keep their counts by stream id alone. Four listeners
// on streams 1 and 2 use up the server's limit, so stream 3 refuses its very first one until
// another stream loses a listener.
TEST_F(statsTest, ServerLimitRefusesListenersOfStreamsWithRoom)
{
    set("maxuser", "4");
    EXPECT_EQ(admitted(1, 0, 2), 2u);
    EXPECT_EQ(admitted(2, 2, 2), 2u);
    EXPECT_FALSE(join(3, 4));
    EXPECT_EQ(stats::totalListeners(), 4u);
    leave(1, 0);
    EXPECT_TRUE(join(3, 5));
}

TEST_F(statsTest, UncountedAgentsUpToEightThenCounted)
{
    set("maxuser", "2");
    // Eight get in although the server limit is 2, which shows that these agents do not use up the
    // limit.
    for (size_t i = 0; i < 8; ++i)
        EXPECT_TRUE(join(1, i, false, i % 2 ? "tarnwell metadata puller" : "tarnwell directory tester"));
    EXPECT_EQ(statsOf(1).hits, 0u);
    EXPECT_EQ(statsOf(1).current, 0u);
    std::vector<stats::clientInfo> list;
    stats::getClientList(1, list);
    EXPECT_TRUE(list.empty());
    // The ninth is counted like any listener, and so meets the limit.
    EXPECT_TRUE(join(1, 8, false, "halvane metadata puller"));
    EXPECT_TRUE(join(1, 9, false, "halvane metadata puller"));
    EXPECT_FALSE(join(1, 10, false, "halvane metadata puller"));
    // Two admitted and one refused make 3 hits; the eight uncounted ones add none.
    EXPECT_EQ(statsOf(1).hits, 3u);
    // A leaving agent frees its uncounted place; the text is case-sensitive.
    leave(1, 0);
    // The two counted places are still taken, so this join can succeed only through the uncounted
    // place that was just freed.
    EXPECT_TRUE(join(1, 11, false, "tarnwell directory tester"));
    EXPECT_FALSE(join(1, 12, false, "Tarnwell Directory Tester"));
}

TEST_F(statsTest, ReservedListenerKicksTheFirstUnreservedOfItsStream)
{
    set("maxuser", "3");
    ASSERT_TRUE(join(1, 0, true));
    ASSERT_TRUE(join(1, 1));
    ASSERT_TRUE(join(1, 2));
    EXPECT_FALSE(join(1, 3));
    // The server is full at 3, yet the reserved listener is admitted at once as the fourth. It
    // does not wait for the kicked one to go.
    EXPECT_TRUE(join(1, 4, true));
    EXPECT_FALSE(listeners[0].kicked());   // reserved
    EXPECT_TRUE(listeners[1].kicked());
    EXPECT_FALSE(listeners[2].kicked());
    // Kicked ones stay counted until they leave; the next reserved one
    // kicks the next listener.
    EXPECT_EQ(stats::totalListeners(), 4u);
    EXPECT_TRUE(join(1, 5, true));
    EXPECT_TRUE(listeners[2].kicked());
    std::vector<stats::clientInfo> list;
    stats::getClientList(1, list);
    // Three first joins and two reserved ones: the two kicked listeners are still in the list.
    ASSERT_EQ(list.size(), 5u);
    // The list follows the map order, so index 1 is listeners[1], the first to be kicked.
    EXPECT_TRUE(list[1].kicked);
}

TEST_F(statsTest, ReservedListenerKicksOnTheLowestStreamAndIsAdmittedEvenWithoutAKick)
{
    set("maxuser", "2");
    // Stream 5 is filled before stream 3, so joining order cannot explain why the listener on
    // stream 3 is kicked first.
    ASSERT_TRUE(join(5, 0));
    ASSERT_TRUE(join(3, 1));
    EXPECT_TRUE(join(7, 2, true));
    EXPECT_TRUE(listeners[1].kicked());   // stream 3 comes before stream 5
    EXPECT_FALSE(listeners[0].kicked());
    EXPECT_TRUE(join(7, 3, true));
    EXPECT_TRUE(listeners[0].kicked());
    EXPECT_TRUE(join(7, 4, true));        // nobody left to kick
    EXPECT_EQ(stats::totalListeners(), 5u);
    // Both unreserved listeners are already kicked and the other three are reserved, so neither
    // call finds anyone to kick.
    EXPECT_FALSE(stats::kickNextListener(5, false));
    EXPECT_FALSE(stats::kickNextListener(9, true));
}

TEST_F(statsTest, KickByUidReachesOnlyThatListenerAndWakesItsStream)
{
    streamData *s = icySource(1);
    ASSERT_TRUE(join(1, 0, false, "player", "10.0.0.1"));
    ASSERT_TRUE(join(1, 1, false, "player", "10.0.0.2"));
    std::vector<stats::clientInfo> list;
    stats::getClientList(1, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NE(list[0].uid, list[1].uid);
    // The uid is not the client's address. An address can come back with a later listener, while a
    // uid must not.
    EXPECT_NE(list[0].uid, reinterpret_cast<uintptr_t>(&listeners[0]));

    streamData::signal waiting;
    // Waiting from the current total means there is nothing to read yet, so with no write in
    // between only the kick can raise the signal.
    s->waitForDataRaw(waiting, s->getRawRingBuffer().total);
    stats::kickClient(1, list[1].uid);
    EXPECT_TRUE(listeners[1].kicked());
    EXPECT_FALSE(listeners[0].kicked());
    EXPECT_TRUE(isSignalled(waiting));
    // The signal is a local variable, so it has to be taken off the stream before it goes out of
    // scope.
    s->stopWaitingRaw(waiting);

    // A uid is never handed out again: the one of a listener that left
    // reaches nobody, also when another joins in the same place.
    const uintptr_t gone = list[0].uid;
    leave(1, 0);
    // The same object joins again, so an identity made from its address would match the old one
    // and the stale kick would hit it.
    ASSERT_TRUE(join(1, 0));
    stats::kickClient(1, gone);
    EXPECT_FALSE(listeners[0].kicked());
    stats::kickClient(2, list[1].uid);   // another stream: nothing
}

TEST_F(statsTest, MarkedSessionsAreCountedOnceAndLongSessionsNeedMoreThan300Seconds)
{
    ASSERT_TRUE(join(1, 0));
    // Exactly 300 seconds is not yet a long session; the extra second added further down makes it
    // one.
    g_now += 300;
    counts c = statsOf(1, true);
    EXPECT_EQ(c.newSessions, 1u);
    EXPECT_EQ(c.longSessions, 0u);
    EXPECT_EQ(c.average, 300u);
    c = statsOf(1, true);
    EXPECT_EQ(c.newSessions, 0u);
    g_now += 1;
    EXPECT_EQ(statsOf(1, false).longSessions, 1u);   // unmarked: counted again later
    // New and long sessions are marked separately: this session was already marked as new at 300
    // seconds, but it still counts once as long at 301.
    EXPECT_EQ(statsOf(1, true).longSessions, 1u);
    EXPECT_EQ(statsOf(1, true).longSessions, 0u);
}

TEST_F(statsTest, AverageTimeUniqueAddressesAndPeak)
{
    ASSERT_TRUE(join(1, 0, false, "player", "10.0.0.1"));
    g_now += 11;
    ASSERT_TRUE(join(1, 1, false, "player", "10.0.0.1"));
    ASSERT_TRUE(join(1, 2, false, "player", "10.0.0.2"));
    g_now += 10;
    // The third listener drops out of the current count, the average and the unique addresses, but
    // the peak of 3 stays. The two that remain share one address, hence one unique.
    leave(1, 2);
    const counts c = statsOf(1);
    EXPECT_EQ(c.current, 2u);
    // The first listener has been there 11 + 10 = 21 seconds and the second 10, so 31 / 2 is
    // rounded down to 15.
    EXPECT_EQ(c.average, 15u);   // (21 + 10) / 2
    EXPECT_EQ(c.unique, 1u);
    EXPECT_EQ(c.peak, 3u);
    EXPECT_EQ(statsOf(99).hits, 0u);
}

TEST_F(statsTest, ResetSetsPeakAndHitsToTheCurrentCount)
{
    for (size_t i = 0; i < 5; ++i)
        ASSERT_TRUE(join(1, i));
    leave(1, 3);
    leave(1, 4);
    // Five joins gave a peak and a hit count of 5. Two have left, so the reset brings both down to
    // the 3 that are still there.
    stats::resetStreamStats(1);
    const counts c = statsOf(1);
    EXPECT_EQ(c.peak, 3u);
    EXPECT_EQ(c.hits, 3u);
}

TEST_F(statsTest, ClientListAppendsToTheCallersVector)
{
    ASSERT_TRUE(join(1, 0, true, "agent x", "10.0.0.7"));
    // The vector starts with one element, so the new entry must land at index 1. Stream 2 has no
    // listeners and adds nothing.
    std::vector<stats::clientInfo> list(1);
    stats::getClientList(1, list);
    stats::getClientList(2, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].address, "10.0.0.7");
    EXPECT_EQ(list[1].port, 5000);
    EXPECT_EQ(list[1].userAgent, "agent x");
    EXPECT_TRUE(list[1].reserved);
    EXPECT_EQ(list[1].connectTime, g_now);
}

} // namespace
