// The relay connection against fake upstreams on loopback: the exact
// request, the answers it hands over, follows or refuses, the response
// head's limits, and the retries with their counts, waits and texts.
#include "protocols/source/protocol_relay.h"

#include "core/globals.h"
#include "core/streamData.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/relayTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using coretest::optionScope;
using handlertest::drive;
using relaytest::fakeUpstream;
using relaytest::upstreamConnection;

namespace {

config::streamConfig relayOf(const std::string &url, uint32_t id = 2)
{
    return relaytest::relayOf(url, id);
}

std::string prefixOf(const fakeUpstream &upstream, const std::string &path = "/live")
{
    return "[127.0.0.1:" + std::to_string(upstream.port()) + path + "]";
}

std::string expectedRequest(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\n" + "Host:127.0.0.1\r\n" + "User-Agent:tw_vive2 Halvane/2.1 Tarnwell " +
           getVersionString() + " \r\n" + "Halvane transport type:TCP\r\n" + "Accept:*/*\r\n" +
           "icy-metadata:1\r\n" + "\r\n";
}

class RelayConnection : public testing::Test {
protected:
    RelayConnection() : options{{"yp2", "0"}, {"relayconnectretries", "1"}} {}

    // A relay driven from the test, connected to the upstream, its request
    // read there.
    std::unique_ptr<upstreamConnection> connect(protocol_relay &relay, fakeUpstream &upstream)
    {
        drive(relay);
        auto connection = upstream.accept();
        EXPECT_NE(connection, nullptr) << "the relay did not connect";
        if (connection)
            lastRequest = connection->readRequest();
        return connection;
    }

    // Answers and drives the relay until it fails; the failure's text.
    std::string failureAfter(const std::string &response, const std::string &path = "/live")
    {
        protocol_relay relay(relayOf(upstream.url(path)));
        auto connection = connect(relay, upstream);
        if (!connection)
            return "";
        connection->send(response);
        return handlertest::eventualFailure(relay);
    }

    relaytest::userAgentScope agent;
    logCapture log;
    optionScope options;
    fakeUpstream upstream;
    std::string lastRequest;
};

TEST_F(RelayConnection, TheUpstreamReceivesTheExactRequest)
{
    for (const std::string path : {"/live", "/stream/3/", "/"}) {
        protocol_relay relay(relayOf(upstream.url(path)));
        auto connection = connect(relay, upstream);
        EXPECT_EQ(lastRequest, expectedRequest(path));
        EXPECT_EQ(relay.logPrefix(), utf8(prefixOf(upstream, path)));
    }
    // A URL without a path asks for "/".
    protocol_relay bare(relayOf("http://127.0.0.1:" + std::to_string(upstream.port())));
    auto connection = connect(bare, upstream);
    EXPECT_EQ(lastRequest, expectedRequest("/"));
    EXPECT_TRUE(log.waitFor("I " + prefixOf(upstream, "/") + " Connecting as relay."));
}

struct refusalCase {
    const char *name;
    std::string response;
    std::string text;   // after the log prefix
};

class RelayRefusal : public RelayConnection, public testing::WithParamInterface<refusalCase> {};

TEST_P(RelayRefusal, FailsWithItsText)
{
    const refusalCase &c = GetParam();
    EXPECT_EQ(failureAfter(c.response), prefixOf(upstream) + c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayRefusal,
    testing::Values(
        refusalCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n",
                    " Unsupported HTTP response code [HTTP/1.1 204 No Content]"},
        refusalCase{"NotFound", "HTTP/1.1 404 Not Found\r\n\r\n", " Source responded with error [HTTP/1.1 404 Not Found]"},
        refusalCase{"RelayingForbidden", "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n",
                    " Source responded with error [HTTP/1.1 403 Service Forbidden]"},
        refusalCase{"NoReasonPhrase", "HTTP/1.1 200\r\n\r\n", " Badly formed response line [HTTP/1.1 200]"},
        refusalCase{"OneWord", "NONSENSE\r\n\r\n", " Badly formed response line [NONSENSE]"},
        refusalCase{"BlankFirst", "\r\nHTTP/1.1 200 OK\r\n\r\n", " Empty greeting response"},
        refusalCase{"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nNoColonHere\r\n\r\n",
                    " connection rejected. Bad HTTP header string [NoColonHere]"},
        refusalCase{"HeaderWithoutName", "HTTP/1.1 200 OK\r\n :value\r\n\r\n",
                    " connection rejected. Bad HTTP header string [:value]"},
        refusalCase{"ControlBytesLeaveTheLog", "HTTP/1.1 404 Not\x01\x1b Found\r\n\r\n",
                    " Source responded with error [HTTP/1.1 404 Not Found]"},
        refusalCase{"RedirectWithoutLocation", "HTTP/1.1 302 Found\r\n\r\n",
                    " Redirect without a Location header [HTTP/1.1 302 Found]"},
        refusalCase{"RedirectToAPath", "HTTP/1.1 302 Found\r\nLocation:/elsewhere\r\n\r\n",
                    " Parse error in relay url (/elsewhere)"},
        refusalCase{"RedirectToAnotherScheme", "HTTP/1.1 301 Moved\r\nLocation:https://example.invalid/x\r\n\r\n",
                    " Redirect to an address that is not http:// [https://example.invalid/x]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RelayConnection, HeaderLinesAreCountedNotNames)
{
    options.set("maxheaderlinecount", "3");
    // One name again and again would never fill a map of names.
    std::string response = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 4; ++i)
        response += "icy-name:again\r\n";
    EXPECT_EQ(failureAfter(response + "\r\n"), prefixOf(upstream) + " Max HTTP header lines exceeded");
}

TEST_F(RelayConnection, AHeaderLineLongerThanTheLimitFails)
{
    options.set("maxheaderlinesize", "64");
    EXPECT_EQ(failureAfter("HTTP/1.1 200 OK\r\nicy-name:" + std::string(100, 'n') + "\r\n\r\n"),
              prefixOf(upstream) + " protocol header line is too large");
}

TEST_F(RelayConnection, ALineIsCompleteOnlyAtItsLineFeed)
{
    protocol_relay relay(relayOf(upstream.url()));
    auto connection = connect(relay, upstream);
    ASSERT_NE(connection, nullptr);
    // A carriage return at the end of what has arrived is not a blank line.
    connection->send("HTTP/1.1 204 No Content\r\n\r");
    timeSliceResult waiting = drive(relay);
    EXPECT_FALSE(waiting.m_done);
    EXPECT_EQ(waiting.m_readSet.size(), 1u);
    connection->send("\n");
    EXPECT_EQ(handlertest::eventualFailure(relay),
              prefixOf(upstream) + " Unsupported HTTP response code [HTTP/1.1 204 No Content]");
}

TEST_F(RelayConnection, ALongHeadIsReadAFewLinesPerSlice)
{
    protocol_relay relay(relayOf(upstream.url()));
    auto connection = connect(relay, upstream);
    ASSERT_NE(connection, nullptr);
    std::string head = "HTTP/1.1 404 Not Found\r\n";
    for (int i = 0; i < 60; ++i)
        head += "x-line-" + std::to_string(i) + ":v\r\n";
    connection->send(head + "\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // all of it arrived
    const timeSliceResult first = relaytest::oneRunnerCall(relay);
    EXPECT_FALSE(first.m_done);
    EXPECT_EQ(first.m_readSet.size(), 1u);
    EXPECT_EQ(relay.response().headers().size(), static_cast<size_t>(protocol_relay::headLinesPerSlice - 1));
    EXPECT_EQ(handlertest::eventualFailure(relay),
              prefixOf(upstream) + " Source responded with error [HTTP/1.1 404 Not Found]");
}

TEST_F(RelayConnection, ASilentUpstreamTimesOut)
{
    options.set("autodumpsourcetime", "1");
    protocol_relay relay(relayOf(upstream.url()));
    auto connection = connect(relay, upstream);
    const std::string text = handlertest::eventualFailure(relay);
    EXPECT_EQ(text.rfind(prefixOf(upstream) + " Timeout waiting for data (", 0), 0u) << text;
}

// ---- Redirects.

class RelayRedirect : public RelayConnection, public testing::WithParamInterface<int> {};

TEST_P(RelayRedirect, IsFollowedToASecondUpstream)
{
    fakeUpstream second;
    protocol_relay relay(relayOf(upstream.url()));
    auto first = connect(relay, upstream);
    ASSERT_NE(first, nullptr);
    first->send("HTTP/1.1 " + std::to_string(GetParam()) + " Moved\r\nLocation:" + second.url("/other") +
                "\r\n\r\n");
    drive(relay);
    auto next = second.accept();
    ASSERT_NE(next, nullptr) << "the redirect was not followed";
    EXPECT_EQ(next->readRequest(), expectedRequest("/other"));
    EXPECT_TRUE(first->seesClose());
    EXPECT_EQ(relay.logPrefix(), utf8(prefixOf(second, "/other")));
    EXPECT_EQ(relay.redirectCount(), 1);
    EXPECT_TRUE(log.waitFor("W " + prefixOf(upstream) + " Received redirect to " + second.url("/other")));
}

INSTANTIATE_TEST_SUITE_P(Codes, RelayRedirect, testing::Values(301, 302));

TEST_F(RelayConnection, RedirectsAddUpOverRetriesWhichStartFromTheConfiguredUrl)
{
    options.set("relayconnectretries", "3");
    options.set("relayreconnecttime", "1");
    options.set("maxhttpredirects", "1");
    fakeUpstream second;
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation:" + second.url("/other") + "\r\n\r\n";
    coretest::runnerPool runners(1);
    scheduleRelay(relayOf(upstream.url()));

    auto first = upstream.accept();
    ASSERT_NE(first, nullptr);
    first->readRequest();
    first->send(redirect);
    auto target = second.accept();
    ASSERT_NE(target, nullptr);
    target->readRequest();
    target->send("HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(log.waitFor("E " + prefixOf(second, "/other") + " Source responded with error [HTTP/1.1 404 Not Found]"));
    // The retry goes to the configured upstream again, and its redirect is
    // the second of the task's life.
    for (int attempt = 2; attempt <= 3; ++attempt) {
        auto again = upstream.accept(5000);
        ASSERT_NE(again, nullptr) << "attempt " << attempt;
        EXPECT_EQ(again->readRequest(), expectedRequest("/live"));
        again->send(redirect);
    }
    // The second attempt's failure is logged by the task, the third's by
    // the runner: the same text twice, and no fourth attempt.
    EXPECT_TRUE(coretest::eventually([&] { return log.count("E " + prefixOf(upstream) + " Max redirects exceeded") == 2; }));
    EXPECT_EQ(second.accept(200), nullptr) << "a redirect past the limit was followed";
    EXPECT_EQ(upstream.accept(1500), nullptr) << "an attempt past relayconnectretries";
}

// ---- Retries.

TEST_F(RelayConnection, AFailedAttemptWaitsThenStartsAgain)
{
    options.set("relayconnectretries", "3");
    options.set("relayreconnecttime", "7");
    options.set("relaydebug", "1");
    const int port = relaytest::refusingPort();
    const std::string prefix = "[127.0.0.1:" + std::to_string(port) + "/live]";
    protocol_relay relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live"));
    timeSliceResult wait = drive(relay);
    EXPECT_EQ(relay.retryCount(), 1);
    EXPECT_TRUE(wait.m_readSet.empty() && wait.m_writeSet.empty());
    EXPECT_FALSE(wait.m_done);
    const int64_t left = timeoutMicroseconds(wait);
    EXPECT_GT(left, 6000000);
    EXPECT_LE(left, 7000000);
    EXPECT_TRUE(log.waitFor("E " + prefix + " Connection refused"));
    EXPECT_TRUE(log.waitFor("D timeSlice m_retryCount:1 retryLimit:3"));
    // Within the wait, a slice does nothing else.
    wait = relay.timeSlice();
    EXPECT_TRUE(wait.m_readSet.empty() && wait.m_writeSet.empty());
    EXPECT_GT(timeoutMicroseconds(wait), 5000000);
    EXPECT_EQ(log.count("I " + prefix + " Connecting as relay."), 1u);
}

TEST_F(RelayConnection, WithoutAWaitTheNextAttemptRunsAtOnce)
{
    options.set("relayconnectretries", "2");
    options.set("relayreconnecttime", "0");
    const int port = relaytest::refusingPort();
    protocol_relay relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live"));
    // Called only as a runner calls it: again at once, or when a socket or
    // the time-out wakes it. A result that asks for none of them would
    // never be called again.
    std::string text;
    for (int slice = 0; slice < 1000 && text.empty(); ++slice) {
        try {
            const timeSliceResult r = relay.timeSlice();
            ASSERT_TRUE(r.m_runAgain || timeoutMicroseconds(r) > 0 || !r.m_readSet.empty() || !r.m_writeSet.empty())
                << "a slice that nothing would call again, after " << relay.retryCount() << " failures";
            if (!r.m_runAgain)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } catch (const std::exception &e) {
            text = e.what();
        }
    }
    EXPECT_EQ(text, "[127.0.0.1:" + std::to_string(port) + "/live] Connection refused");
    EXPECT_EQ(relay.retryCount(), 2);
}

TEST_F(RelayConnection, QuickFailuresYieldToTheRunnerOneAttemptAtATime)
{
    options.set("relayconnectretries", "100000");
    options.set("relayreconnecttime", "0");
    const int port = relaytest::refusingPort();
    protocol_relay relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live"));
    for (int call = 1; call <= 3; ++call) {
        const timeSliceResult r = relaytest::oneRunnerCall(relay);
        EXPECT_EQ(relay.retryCount(), call);
        EXPECT_GT(timeoutMicroseconds(r), 0);
    }
}

TEST_F(RelayConnection, RetriesCountAsConfiguredThenTheLastFailureEndsTheTask)
{
    options.set("relayreconnecttime", "1");
    for (const int retries : {0, 1, 3}) {
        options.set("relayconnectretries", std::to_string(retries).c_str());
        const int attempts = std::max(1, retries);
        const int port = relaytest::refusingPort();
        const std::string prefix = "[127.0.0.1:" + std::to_string(port) + "/live]";
        protocol_relay relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live"));
        const auto start = std::chrono::steady_clock::now();
        std::string text;
        while (text.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
            try {
                drive(relay);
            } catch (const std::exception &e) {
                text = e.what();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const auto took = std::chrono::steady_clock::now() - start;
        // The prefix once, though the attempt's own text carried it already.
        EXPECT_EQ(text, prefix + " Connection refused") << "retries " << retries;
        EXPECT_EQ(relay.retryCount(), attempts);
        // A whole relayreconnecttime between each two attempts.
        EXPECT_GE(took, std::chrono::milliseconds(1000 * (attempts - 1))) << "retries " << retries;
        EXPECT_EQ(log.count("I " + prefix + " Connecting as relay."), static_cast<size_t>(attempts));
        // Every failure but the last is logged by the task itself.
        EXPECT_EQ(log.count("E " + prefix + " Connection refused"), static_cast<size_t>(attempts - 1));
    }
}

// ---- Hand-over.

struct handOverCase {
    const char *name;
    std::string headers;
    std::string connected;   // the relay stream's line after the prefix
};

class RelayHandOver : public RelayConnection, public testing::WithParamInterface<handOverCase> {};

TEST_P(RelayHandOver, TheAnswerPicksTheRelayStream)
{
    const handOverCase &c = GetParam();
    coretest::runnerPool runners(1);
    scheduleRelay(relayOf(upstream.url(), 31));
    auto connection = upstream.accept();
    ASSERT_NE(connection, nullptr);
    connection->readRequest();
    connection->send("HTTP/1.1 200 OK\r\n" + c.headers + "\r\n");
    EXPECT_TRUE(log.waitFor("I [RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/live sid=31]" + c.connected));
    runners.stopAll();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RelayHandOver,
    testing::Values(
        handOverCase{"IcyStream", "Content-Type:audio/mpeg\r\nicy-metaint:8192\r\n", " Relay connected using Tarnwell 1 protocol"},
        handOverCase{"NoContentType", "icy-name:x\r\n", " Relay connected using Tarnwell 1 protocol"},
        handOverCase{"FramedVersion21",
                     "Content-Type:misc/halvane\r\nServer:Halvane/2.1 Tarnwell 2.0\r\nHalvane-Max-Msg:16377\r\n"
                     "Halvane-Bitrate:128000\r\nHalvane-Class-Type:7000\r\n",
                     " Relay connected using Tarnwell 2 protocol"},
        handOverCase{"FramedVersion20",
                     "Content-Type:misc/halvane\r\nServer:Halvane/2.0\r\nHalvane-Max-Msg:16377\r\n"
                     "Halvane-Avg-Bitrate:128000\r\nHalvane-Max-Bitrate:128000\r\n",
                     " Relay connected using Halvane protocol"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RelayConnection, HeaderValuesLoseTheirControlBytes)
{
    coretest::runnerPool runners(1);
    scheduleRelay(relayOf(upstream.url(), 32));
    auto connection = upstream.accept();
    ASSERT_NE(connection, nullptr);
    connection->readRequest();
    connection->send("HTTP/1.1 200 OK\r\nContent-Type:audio/mpeg\r\nicy-name:Evil\x01Name\rX-Injected:1\r\n"
                     "icy-genre:Ja\x1bzz\r\n\r\n");
    ASSERT_TRUE(log.waitFor("I [RELAY 127.0.0.1:" + std::to_string(upstream.port()) +
                            "/live sid=32] Relay connected using Tarnwell 1 protocol"));
    streamData *stream = streamData::getStream(32);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streamName(), utf8("EvilNameX-Injected:1"));
    EXPECT_EQ(stream->streamGenre(), utf8("Jazz"));
    streamData::releaseStream(stream);
    runners.stopAll();
}

} // namespace
