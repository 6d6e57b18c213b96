// What both relay streams do when their upstream goes away: a new relay
// connection at once, or after relayreconnecttime when the previous
// reconnection was recent; the players' stream stays the same object and
// carries on once the relay is back.
#include "protocols/source/protocol_relay.h"
#include "protocols/source/protocol_relay_tarnwell.h"

#include "core/streamData.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/relayTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using coretest::optionScope;
using relaytest::fakeUpstream;

namespace {

using clock_type = std::chrono::steady_clock;

config::streamConfig relayOf(const std::string &url, uint32_t id)
{
    return config::streamConfig(id, "", "", utf8(url), 0, "", "", "", true, true);
}

const std::string icyAnswer = "HTTP/1.1 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n";

class RelayReconnection : public testing::Test {
protected:
    RelayReconnection() : options{{"yp2", "0"}, {"publicserver", "never"}}
    {
        m_savedAgent = g_userAgent;
        g_userAgent = g_userAgentBase + getVersionString();
    }
    ~RelayReconnection() override
    {
        streamData::killAllStreams();
        g_userAgent = m_savedAgent;
    }

    logCapture log;
    optionScope options;

private:
    utf8 m_savedAgent;
};

struct paceCase {
    const char *name;
    int reconnectedSecondsAgo;   // -1: the relay began fresh
    bool waits;
};

class RelayReconnectionPace : public RelayReconnection, public testing::WithParamInterface<paceCase> {};

TEST_P(RelayReconnectionPace, AtOnceUnlessTheLastReconnectionWasRecent)
{
    const paceCase &c = GetParam();
    options.set("relayreconnecttime", "30");
    relaytest::pairedRelay<protocol_relay_tarnwell> paired;
    relayHandOver handOver = paired.handOver(60, "/live", {{"content-type", "audio/mpeg"}});
    handOver.reconnectedAt = c.reconnectedSecondsAgo < 0 ? 0 : time(nullptr) - c.reconnectedSecondsAgo;
    protocol_relay_tarnwell relay(handOver);
    socketOps::forgetTCPSocket(paired.pair.peer);
    handlertest::eventualFailure(relay);
    const std::string later = "I [RELAY up.example:8002/live sid=60] Upstream lost again within 30 seconds of the "
                              "last reconnection; reconnecting in 30 seconds";
    EXPECT_EQ(log.count(later), c.waits ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayReconnectionPace,
                         testing::Values(paceCase{"FreshRelay", -1, false}, paceCase{"RecentReconnection", 0, true},
                                         paceCase{"JustWithinTheTime", 29, true},
                                         paceCase{"LongAgo", 31, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(RelayReconnection, ALaterReconnectionWaitsWithoutCountingAFailure)
{
    options.set("relayreconnecttime", "5");
    fakeUpstream upstream;
    protocol_relay later(relayOf(upstream.url(), 61), relayStart::reconnectLater);
    const timeSliceResult wait = later.timeSlice();
    EXPECT_TRUE(wait.m_readSet.empty() && wait.m_writeSet.empty());
    EXPECT_GT(timeoutMicroseconds(wait), 4000000);
    EXPECT_EQ(later.retryCount(), 0);
    EXPECT_EQ(upstream.accept(100), nullptr);

    const time_t before = time(nullptr);
    protocol_relay now(relayOf(upstream.url(), 61), relayStart::reconnectNow);
    handlertest::drive(now);
    EXPECT_NE(upstream.accept(), nullptr);
    EXPECT_GE(now.reconnectedAt(), before);
    EXPECT_EQ(protocol_relay(relayOf(upstream.url(), 61)).reconnectedAt(), 0);
}

TEST_F(RelayReconnection, AnUpstreamThatAcceptsAndDropsIsTriedOncePerReconnectTime)
{
    options.set("relayreconnecttime", "2");
    fakeUpstream upstream;
    coretest::runnerPool runners(1);
    scheduleRelay(relayOf(upstream.url(), 62));
    std::vector<clock_type::time_point> accepted;
    for (int i = 0; i < 4; ++i) {
        auto connection = upstream.accept(5000);
        ASSERT_NE(connection, nullptr) << "connection " << i + 1;
        accepted.push_back(clock_type::now());
        connection->readRequest();
        connection->send(icyAnswer);
        connection->close();
    }
    runners.stopAll();
    using std::chrono::milliseconds;
    // The first loss reconnects at once; from then on once per 2 seconds.
    EXPECT_LT(accepted[1] - accepted[0], milliseconds(1500));
    EXPECT_GE(accepted[2] - accepted[1], milliseconds(1900));
    EXPECT_GE(accepted[3] - accepted[2], milliseconds(1900));
}

TEST_F(RelayReconnection, PlayersKeepTheirStreamWhileTheRelayReconnects)
{
    options.set("relayreconnecttime", "30");
    fakeUpstream upstream;
    coretest::runnerPool runners(1);
    scheduleRelay(relayOf(upstream.url(), 63));
    auto first = upstream.accept();
    ASSERT_NE(first, nullptr);
    first->readRequest();
    first->send(icyAnswer + "AAAA");
    ASSERT_TRUE(coretest::eventually([] { return streamData::isSourceConnected(63u); }));
    streamData *player = streamData::getStream(63);
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(coretest::eventually([&] { return player->getRawRingBuffer().total == 4; }));

    first->close();
    // Long before relayreconnecttime: the loss is answered at once.
    auto second = upstream.accept(1500);
    ASSERT_NE(second, nullptr) << "the relay did not reconnect at once";
    second->readRequest();
    second->send(icyAnswer + "BBBB");
    ASSERT_TRUE(coretest::eventually([&] { return player->getRawRingBuffer().total == 8; }));
    EXPECT_FALSE(player->isDead());
    const streamData::ringBuffer raw = player->getRawRingBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw.data), raw.total), "AAAABBBB");
    streamData *again = streamData::getStream(63);
    EXPECT_EQ(again, player);
    streamData::releaseStream(again);
    streamData::releaseStream(player);
    EXPECT_TRUE(log.waitFor("I [RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/live sid=63] Relay disconnected"));
    runners.stopAll();
}

} // namespace
