// What both relay streams do when their upstream goes away: a new relay
// connection at once, or after relayreconnecttime when the previous
// reconnection was recent. (The same on runner threads against a real
// upstream: relay_concurrency_test.cpp.)
#include "protocols/source/protocol_relay.h"
#include "protocols/source/protocol_relay_hvan.h"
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

using relaytest::relayOf;

class RelayReconnection : public testing::Test {
protected:
    RelayReconnection() : options{{"yp2", "0"}, {"publicserver", "never"}} {}
    ~RelayReconnection() override { streamData::killAllStreams(); }

    relaytest::userAgentScope agent;
    logCapture log;
    optionScope options;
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

    protocol_relay now(relayOf(upstream.url(), 61), relayStart::reconnectNow);
    handlertest::drive(now);
    EXPECT_NE(upstream.accept(), nullptr);
}

// A relay stream that fails before it has the stream (a framed answer
// without Halvane-Max-Msg) passes the stream's wait on to the next relay
// connection: the players keep waiting while that one tries again.
TEST_F(RelayReconnection, ARelayStreamThatFailsBeforeItHasTheStreamPassesTheWaitOn)
{
    options.set("relayreconnecttime", "30");
    options.set("relayconnectretries", "5");
    streamData *relayed = streamData::createStream(64, "", textMap{{"icy-br", "128"}}, "up.example", 8002,
                                                   urlComponents("", "8000", "/live"), "http://up/", 0, true);
    streamData *player = streamData::getStream(64);
    streamData::relayWait wait = streamData::releaseSourceForRelay(relayed);
    coretest::runnerPool runners(1);
    const int port = relaytest::refusingPort();
    relaytest::pairedRelay<protocol_relay_hvan> paired;
    relayHandOver handOver = paired.handOver(64, "/live", {{"content-type", "misc/halvane"}});
    handOver.stream = relayOf("http://127.0.0.1:" + std::to_string(port) + "/live", 64);
    auto relay = std::make_unique<protocol_relay_hvan>(false, handOver);
    relay->keepWaiting(std::move(wait));
    EXPECT_NE(handlertest::eventualFailure(*relay), "");
    relay.reset();   // as its runner deletes it
    EXPECT_TRUE(log.waitFor("E [127.0.0.1:" + std::to_string(port) + "/live] Connection refused"));
    EXPECT_TRUE(player->waitsForRelay());
    runners.stopAll();   // deletes that relay: the wait ends with it
    EXPECT_FALSE(player->waitsForRelay());
    streamData::releaseStream(player);
}

} // namespace
