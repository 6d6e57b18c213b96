// Relays on runner threads against a fake upstream while the test thread
// reads the stream as a player would: an upstream that accepts and drops is
// tried once per relayreconnecttime, and a lost upstream is reconnected at
// once while the players keep their stream, which waits for its relay.
#include "core/globals.h"
#include "core/streamData.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/source/relayTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using coretest::logCapture;
using coretest::optionScope;
using relaytest::fakeUpstream;
using relaytest::relayOf;

namespace {

using clock_type = std::chrono::steady_clock;

const std::string icyAnswer = "HTTP/1.1 200 OK\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\n\r\n";

class RelayOnRunners : public testing::Test {
protected:
    RelayOnRunners() : options{{"yp2", "0"}, {"publicserver", "never"}} {}
    ~RelayOnRunners() override { streamData::killAllStreams(); }

    relaytest::userAgentScope agent;
    logCapture log;
    optionScope options;
};

TEST_F(RelayOnRunners, AnUpstreamThatAcceptsAndDropsIsTriedOncePerReconnectTime)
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

TEST_F(RelayOnRunners, PlayersKeepTheirStreamWhileTheRelayReconnects)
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
    // Long before relayreconnecttime: the loss is answered at once, and
    // meanwhile the stream waits for its relay.
    auto second = upstream.accept(1500);
    ASSERT_NE(second, nullptr) << "the relay did not reconnect at once";
    EXPECT_TRUE(player->waitsForRelay());
    second->readRequest();
    second->send(icyAnswer + "BBBB");
    ASSERT_TRUE(coretest::eventually([&] { return player->getRawRingBuffer().total == 8; }));
    EXPECT_FALSE(player->isDead());
    EXPECT_FALSE(player->waitsForRelay());
    EXPECT_NE(player->relayReturnedAt(), 0);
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
