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

#include <poll.h>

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

std::string prefixOfPort(int port, const std::string &path = "/live")
{
    return "[127.0.0.1:" + std::to_string(port) + path + "]";
}

// Polls with a zero time-out and reads nothing, so it returns at once and leaves the signal set.
bool isSignalled(streamData::signal &s)
{
    pollfd p{s.getReadFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Drives the relay through its retries until it gives up (up to 10 s); the
// text it gives up with.
std::string giveUpText(protocol_relay &relay)
{
    // A failure with retries left is handled inside the relay, and drive() returns normally; an
    // exception comes out when the relay gives up. The short sleep keeps the loop from spinning
    // during the waits. An empty text means that the time ran out first.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        try {
            drive(relay);
        } catch (const std::exception &e) {
            return e.what();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "";
}

std::string expectedRequest(const std::string &path)
{
    // Tests compare the request as a whole, so the order of the lines counts, and so do details
    // such as the Host line without a port and the space before the line end of User-Agent.
    return "GET " + path + " HTTP/1.1\r\n" + "Host:127.0.0.1\r\n" + "User-Agent:tw_vive2 Halvane/2.1 Tarnwell " +
           getVersionString() + " \r\n" + "Halvane transport type:TCP\r\n" + "Accept:*/*\r\n" +
           "icy-metadata:1\r\n" + "\r\n";
}

class RelayConnection : public testing::Test {
protected:
    // With one attempt allowed, the first failure is thrown to the test with its text and no wait
    // comes before it. Tests of the retries set a number of their own.
    RelayConnection() : options{{"yp2", "0"}, {"relayconnectretries", "1"}} {}

    // A relay driven from the test, connected to the upstream, its request
    // read there.
    std::unique_ptr<upstreamConnection> connect(protocol_relay &relay, fakeUpstream &upstream)
    {
        // The relay needs a slice to begin connecting before the accept can succeed. When nothing
        // connects, the failure is recorded but the test runs on, so the pointer must be checked
        // before it is used.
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
        // The relay is built and destroyed in here, so a test sets the limits it wants before the
        // call.
        protocol_relay relay(relayOf(upstream.url(path)));
        auto connection = connect(relay, upstream);
        if (!connection)
            return "";
        connection->send(response);
        // The connection is still open at this point, so the failure comes from the answer and not
        // from a closed socket.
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
    // The slash added for the missing path shows in the log prefix as well as in the request.
    EXPECT_TRUE(log.waitFor("I " + prefixOf(upstream, "/") + " Connecting as relay."));
}

// The text leaves out the prefix because the upstream's port is not known until the fixture has
// made it.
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
    // Four header lines against a limit of three.
    for (int i = 0; i < 4; ++i)
        response += "icy-name:again\r\n";
    EXPECT_EQ(failureAfter(response + "\r\n"), prefixOf(upstream) + " Max HTTP header lines exceeded");
}

TEST_F(RelayConnection, AHeaderLineLongerThanTheLimitFails)
{
    options.set("maxheaderlinesize", "64");
    // The name and its colon add 9 bytes to the 100, and 109 is over the limit of 64. The status
    // line has 15 bytes and passes, so the header line is the one that fails.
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
    // The answer is judged once its head is complete. Until then the relay keeps its socket in the
    // read set and reports nothing, though the status line that will fail it has already arrived.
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
    // With the status line and the blank line this makes 62 lines, meant to be more than one slice
    // reads.
    for (int i = 0; i < 60; ++i)
        head += "x-line-" + std::to_string(i) + ":v\r\n";
    connection->send(head + "\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   // all of it arrived
    // Since the data is already there, a slice that stops early does so at its line limit and not
    // for want of input.
    const timeSliceResult first = relaytest::oneRunnerCall(relay);
    EXPECT_FALSE(first.m_done);
    EXPECT_EQ(first.m_readSet.size(), 1u);
    // The status line uses up one of the slice's lines but is not a header, hence the one less.
    EXPECT_EQ(relay.response().headers().size(), static_cast<size_t>(protocol_relay::headLinesPerSlice - 1));
    EXPECT_EQ(handlertest::eventualFailure(relay),
              prefixOf(upstream) + " Source responded with error [HTTP/1.1 404 Not Found]");
}

TEST_F(RelayConnection, ASilentUpstreamTimesOut)
{
    options.set("autodumpsourcetime", "1");
    protocol_relay relay(relayOf(upstream.url()));
    auto connection = connect(relay, upstream);
    // The upstream took the request and sends nothing, so the one second of autodumpsourcetime
    // runs out. The text is compared up to the bracket, as what follows depends on the time.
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
    // This one drive reads the redirect, drops the first connection and begins the second. The
    // accept after it would find nothing if the relay had not got that far.
    drive(relay);
    auto next = second.accept();
    ASSERT_NE(next, nullptr) << "the redirect was not followed";
    EXPECT_EQ(next->readRequest(), expectedRequest("/other"));
    EXPECT_TRUE(first->seesClose());
    // The prefix follows the relay to its new address, whereas the warning checked below was
    // logged before the change and has the old one.
    EXPECT_EQ(relay.logPrefix(), utf8(prefixOf(second, "/other")));
    EXPECT_EQ(relay.redirectCount(), 1);
    EXPECT_TRUE(log.waitFor("W " + prefixOf(upstream) + " Received redirect to " + second.url("/other")));
}

INSTANTIATE_TEST_SUITE_P(Codes, RelayRedirect, testing::Values(301, 302));

TEST_F(RelayConnection, RedirectsAddUpOverRetriesWhichStartFromTheConfiguredUrl)
{
    // One redirect is allowed for the whole task. The first attempt uses it up and fails on the
    // 404; the second and third are redirected again, which exceeds the limit, and the third
    // failure is the last.
    options.set("relayconnectretries", "3");
    options.set("relayreconnecttime", "1");
    options.set("maxhttpredirects", "1");
    fakeUpstream second;
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation:" + second.url("/other") + "\r\n\r\n";
    // A single runner drives the relay in the background from here on, so the test plays just the
    // upstreams and waits for log lines and connections.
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
        // The accept may take up to 5 s because the relay first waits the second set by
        // relayreconnecttime.
        auto again = upstream.accept(5000);
        ASSERT_NE(again, nullptr) << "attempt " << attempt;
        EXPECT_EQ(again->readRequest(), expectedRequest("/live"));
        again->send(redirect);
    }
    // The second attempt's failure is logged by the task, the third's by
    // the runner: the same text twice, and no fourth attempt.
    EXPECT_TRUE(coretest::eventually([&] { return log.count("E " + prefixOf(upstream) + " Max redirects exceeded") == 2; }));
    EXPECT_EQ(second.accept(200), nullptr) << "a redirect past the limit was followed";
    // Waits longer than the one second between attempts, so a fourth attempt would be seen here.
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
    // The refused connection is caught inside the relay, which logs it and returns a result that
    // waits for the next attempt.
    timeSliceResult wait = drive(relay);
    EXPECT_EQ(relay.retryCount(), 1);
    // With both sets empty, nothing but the time-out can wake the relay.
    EXPECT_TRUE(wait.m_readSet.empty() && wait.m_writeSet.empty());
    EXPECT_FALSE(wait.m_done);
    const int64_t left = timeoutMicroseconds(wait);
    // What is left is a little under 7 s, as the wait began before the result was returned.
    EXPECT_GT(left, 6000000);
    EXPECT_LE(left, 7000000);
    EXPECT_TRUE(log.waitFor("E " + prefix + " Connection refused"));
    EXPECT_TRUE(log.waitFor("D timeSlice m_retryCount:1 retryLimit:3"));
    // Within the wait, a slice does nothing else.
    wait = relay.timeSlice();
    EXPECT_TRUE(wait.m_readSet.empty() && wait.m_writeSet.empty());
    // An early call gets the rest of the wait back, not a new one, and the single "Connecting"
    // line below shows that no attempt was made.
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
    // The limit of 1000 slices ends the test if the relay neither gives up nor throws.
    for (int slice = 0; slice < 1000 && text.empty(); ++slice) {
        try {
            const timeSliceResult r = relay.timeSlice();
            // A wait of 0 s must not come out as a time-out of 0 with no sockets and no request to
            // run again, because a runner would then leave the task asleep for good.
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
    // High enough that the relay does not give up within the three calls below.
    options.set("relayconnectretries", "100000");
    options.set("relayreconnecttime", "0");
    const int port = relaytest::refusingPort();
    protocol_relay relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live"));
    for (int call = 1; call <= 3; ++call) {
        const timeSliceResult r = relaytest::oneRunnerCall(relay);
        // Each runner call makes exactly one attempt. Even with no wait configured the result has
        // a time-out above zero, so other tasks get their turn between two failures.
        EXPECT_EQ(relay.retryCount(), call);
        EXPECT_GT(timeoutMicroseconds(r), 0);
    }
}

TEST_F(RelayConnection, RetriesCountAsConfiguredThenTheLastFailureEndsTheTask)
{
    options.set("relayreconnecttime", "1");
    for (const int retries : {0, 1, 3}) {
        options.set("relayconnectretries", std::to_string(retries).c_str());
        // A setting of 0 still makes one attempt, the same as 1.
        const int attempts = std::max(1, retries);
        const int port = relaytest::refusingPort();
        const std::string prefix = "[127.0.0.1:" + std::to_string(port) + "/live]";
        protocol_relay relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live"));
        const auto start = std::chrono::steady_clock::now();
        const std::string text = giveUpText(relay);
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

// ---- After a lost upstream.

struct scheduleCase {
    const char *name;
    relayStart start;
    int reconnectTime;
    // One entry per failure in a row, in seconds; the test asks for as many waits as are listed.
    std::vector<int> waits;   // after the 1st, 2nd ... failure
};

class RetrySchedule : public testing::TestWithParam<scheduleCase> {};

TEST_P(RetrySchedule, WaitsAfterEachFailure)
{
    const scheduleCase &c = GetParam();
    // Failures are numbered from 1, the entries from 0.
    for (size_t i = 0; i < c.waits.size(); ++i)
        EXPECT_EQ(protocol_relay::retryWaitSeconds(c.start, static_cast<int>(i) + 1, c.reconnectTime), c.waits[i])
            << "after failure " << i + 1;
}

// After a lost upstream the wait starts at 1 s and doubles until it meets the interval: with 30
// the sixth would be 32 and becomes 30, with 3 the third would be 4 and becomes 3. A fresh relay
// waits the whole interval from the start, and an interval of 0 gives no wait in either case.
INSTANTIATE_TEST_SUITE_P(
    Table, RetrySchedule,
    testing::Values(scheduleCase{"FreshWaitsTheInterval", relayStart::fresh, 30, {30, 30, 30}},
                    scheduleCase{"LostUpstreamDoublesUpToTheInterval", relayStart::reconnectNow, 30,
                                 {1, 2, 4, 8, 16, 30, 30}},
                    scheduleCase{"LaterReconnectionAlike", relayStart::reconnectLater, 30, {1, 2, 4}},
                    scheduleCase{"ShortInterval", relayStart::reconnectNow, 3, {1, 2, 3, 3}},
                    scheduleCase{"NoInterval", relayStart::reconnectNow, 0, {0, 0}},
                    scheduleCase{"ManyFailures", relayStart::reconnectNow, 2000000000, {1, 2}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RetryCounting, TriesWithinOneIntervalCountAsOneAttempt)
{
    using std::chrono::milliseconds;
    // The arguments are the attempts counted so far, the time since the last one counted and the
    // interval in seconds. The first try counts whatever the time; later ones count from a full
    // interval on, so 29999 ms is too short for 30 s and 30000 ms is enough. With an interval of 0
    // each try counts.
    EXPECT_TRUE(protocol_relay::countsAsAttempt(0, milliseconds(0), 30));
    EXPECT_FALSE(protocol_relay::countsAsAttempt(1, milliseconds(29999), 30));
    EXPECT_TRUE(protocol_relay::countsAsAttempt(1, milliseconds(30000), 30));
    EXPECT_TRUE(protocol_relay::countsAsAttempt(2, milliseconds(0), 0));

    // With the defaults (3 retries, 30 s) a relay that lost its upstream
    // tries at 0, 1, 3, 7, 15, 31 and 61 s, and gives up after the last, as
    // one trying every 30 s gives up after its third try at 60 s.
    int tries = 0, counted = 0, seconds = 0, sinceCounted = 0;
    // The tries at 0, 31 and 61 s are the ones counted. Those at 1, 3, 7 and 15 s fall within 30 s
    // of the first; the sixth comes 31 s after it, and the seventh exactly 30 s after the sixth.
    for (;;) {
        ++tries;
        if (protocol_relay::countsAsAttempt(counted, milliseconds(sinceCounted * 1000), 30)) {
            ++counted;
            sinceCounted = 0;
        }
        // The bound of 100 tries ends the loop should the count stop growing.
        if (counted == 3 || tries > 100)
            break;
        const int wait = protocol_relay::retryWaitSeconds(relayStart::reconnectNow, tries, 30);
        seconds += wait;
        sinceCounted += wait;
    }
    EXPECT_EQ(tries, 7);
    EXPECT_EQ(seconds, 61);
}

struct lostUpstreamCase {
    const char *name;
    relayStart start;
    int attempts;   // with relayreconnecttime 2 and relayconnectretries 2
};

class RelayAfterLoss : public RelayConnection, public testing::WithParamInterface<lostUpstreamCase> {};

// A fresh relay tries at 0 and 2 s; one that lost its upstream at 0, 1 and
// 3 s, and gives up when the fresh one would have (about a whole interval
// after its first failure).
TEST_P(RelayAfterLoss, TriesSoonerAndGivesUpNoSooner)
{
    // For the reconnection the waits are 1 s and 2 s. Its second try comes 1 s after the first,
    // inside the interval of 2 s, and is not counted; the third, at 3 s, is the second one counted
    // and ends the task.
    const lostUpstreamCase &c = GetParam();
    options.set("relayreconnecttime", "2");
    options.set("relayconnectretries", "2");
    const int port = relaytest::refusingPort();
    const std::string prefix = "[127.0.0.1:" + std::to_string(port) + "/live]";
    protocol_relay relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live"), c.start);
    const auto start = std::chrono::steady_clock::now();
    const std::string text = giveUpText(relay);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text, prefix + " Connection refused");
    // failureCount() takes in every failed try, retryCount() just those that counted, so the
    // reconnection ends with 3 and 2, the fresh relay with 2 and 2.
    EXPECT_EQ(relay.failureCount(), c.attempts);
    EXPECT_EQ(relay.retryCount(), 2);
    EXPECT_EQ(log.count("I " + prefix + " Connecting as relay."), static_cast<size_t>(c.attempts));
    EXPECT_GE(took, std::chrono::milliseconds(2000));
}

INSTANTIATE_TEST_SUITE_P(Table, RelayAfterLoss,
                         testing::Values(lostUpstreamCase{"Fresh", relayStart::fresh, 2},
                                         lostUpstreamCase{"Reconnection", relayStart::reconnectNow, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- The stream's wait for its relay.

class RelayWait : public RelayConnection {
protected:
    // A long interval, so that the wait after the first failure is the 1 s of the reconnect
    // schedule and not the interval itself.
    RelayWait() { options.set("relayreconnecttime", "30"); }
    ~RelayWait() override
    {
        streamData::killAllStreams();
        // The player holds a reference of its own, which is given back after the streams are
        // killed. It is null if a test never called lostRelay().
        if (player)
            streamData::releaseStream(player);
    }

    // Stream 40 as its relay left it when the upstream went away, with one
    // player on it; the wait for the relay.
    streamData::relayWait lostRelay()
    {
        streamData *relayed = streamData::createStream(40, "", textMap{{"icy-br", "128"}}, "up.example", 8002,
                                                       urlComponents("", "8000", "/stream/40/"), "http://up/", 0,
                                                       true);
        EXPECT_NE(relayed, nullptr);
        // The player takes its reference while the source is still on the stream, as a listener
        // would have before the loss.
        player = streamData::getStream(40);
        return streamData::releaseSourceForRelay(relayed);
    }

    // The wait is taken by value and moved into the relay, so from then on the relay alone holds
    // it and decides how it ends. The start kind gives the short waits used after a lost upstream.
    protocol_relay reconnection(streamData::relayWait wait)
    {
        return protocol_relay(relayOf("http://127.0.0.1:" + std::to_string(port) + "/live", 40),
                              relayStart::reconnectNow, std::move(wait));
    }

    // Nothing listens on this port, so each try of the relay is refused.
    const int port = relaytest::refusingPort();
    streamData *player = nullptr;
};

TEST_F(RelayWait, ARelayThatGivesUpEndsTheWaitAndWakesThePlayers)
{
    options.set("relayconnectretries", "1");
    protocol_relay relay = reconnection(lostRelay());
    ASSERT_TRUE(player->waitsForRelay());
    streamData::signal woken;
    // Asks for data from the very end of the buffer, where there is none yet, so the signal stays
    // registered until something wakes it.
    player->waitForDataRaw(woken, player->getRawRingBuffer().total);
    // With one attempt allowed, the first refusal is also the last, and the exception leaves the
    // relay after it has ended the wait.
    EXPECT_THROW(drive(relay), std::runtime_error);
    EXPECT_FALSE(player->waitsForRelay());
    EXPECT_TRUE(isSignalled(woken));
    EXPECT_FALSE(relay.keepsAWait());
    // The signal is a local object, so it must be taken off the stream's list before it goes out
    // of scope.
    player->stopWaitingRaw(woken);
}

struct endedCase {
    const char *name;
    bool killed;   // else replaced by another source's stream
};

class RelayWaitEnded : public RelayWait, public testing::WithParamInterface<endedCase> {};

// The administrator's kick (or a reload, or shutdown) ends the stream: a
// relay reconnecting for it stops at its next slice, without another try.
// A stream replaced by another source's is only let go.
TEST_P(RelayWaitEnded, ARelayWhoseStreamWasEndedStops)
{
    const endedCase &c = GetParam();
    // Enough attempts that the relay would go on by itself, so a stop can come only from the
    // stream's end.
    options.set("relayconnectretries", "5");
    protocol_relay relay = reconnection(lostRelay());
    EXPECT_FALSE(drive(relay).m_done);   // refused; waits a second
    ASSERT_EQ(relay.failureCount(), 1);
    streamData *other = nullptr;
    // Either way the old stream ends while the relay sits in its one-second wait. Creating a
    // stream with the same id puts the new one in the place of the old.
    if (c.killed)
        streamData::killStream(40);
    else
        other = streamData::createStream(40, "", textMap{{"icy-br", "64"}}, "10.0.0.9", 4000,
                                         urlComponents("", "8000", "/stream/40/"), "", 0, true);
    // The old stream is dead in both cases, so its state alone cannot tell the relay whether to
    // stop or to go on.
    EXPECT_TRUE(player->isDead());
    // Called within the one-second wait: the kill must be noticed at once, without another try,
    // while the replaced case just goes on waiting. The failure count stays at 1 in both.
    const timeSliceResult next = relay.timeSlice();
    EXPECT_EQ(next.m_done, c.killed);
    EXPECT_EQ(relay.failureCount(), 1);
    EXPECT_EQ(log.count("I " + prefixOfPort(port) + " Stream ended while the relay reconnected; relay stopped"),
              c.killed ? 1u : 0u);
    // The relay of a killed stream still has its wait when it stops; in the replaced case it has
    // let go of it and carries on as a relay without one.
    EXPECT_EQ(relay.keepsAWait(), c.killed);
    // This stream exists only in the replaced case, and the test is its source, so the test has to
    // release it.
    if (other)
        streamData::releaseSourceStream(other);
}

INSTANTIATE_TEST_SUITE_P(Table, RelayWaitEnded,
                         testing::Values(endedCase{"Killed", true}, endedCase{"Replaced", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Hand-over.

struct handOverCase {
    const char *name;
    // Complete lines, each with its own line end; the test adds the status line before them and
    // the blank line behind.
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
    // After the hand-over the log prefix changes to the one of the relay stream, with RELAY and
    // the stream id, so this line also proves that the connection relay has passed the socket on.
    EXPECT_TRUE(log.waitFor("I [RELAY 127.0.0.1:" + std::to_string(upstream.port()) + "/live sid=31]" + c.connected));
    // Stopped while the connection is still open. Otherwise the runner could see the upstream
    // close at the end of the test and start a new relay.
    runners.stopAll();
}

// A missing content type is relayed as an ICY stream, like audio/mpeg. Both misc/halvane rows go
// to a framed protocol; they differ in the Server version and also in their bitrate headers.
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
    // The lone carriage return must not end the header line: what follows it stays part of the
    // name, and no X-Injected header comes of it. A hex escape takes in all hex digits after it,
    // so the letter behind each one here must not be one.
    connection->send("HTTP/1.1 200 OK\r\nContent-Type:audio/mpeg\r\nicy-name:Evil\x01Name\rX-Injected:1\r\n"
                     "icy-genre:Ja\x1bzz\r\n\r\n");
    // The stream is made on the runner's thread, so the test waits for this line before it looks
    // the stream up.
    ASSERT_TRUE(log.waitFor("I [RELAY 127.0.0.1:" + std::to_string(upstream.port()) +
                            "/live sid=32] Relay connected using Tarnwell 1 protocol"));
    streamData *stream = streamData::getStream(32);
    ASSERT_NE(stream, nullptr);
    // Control bytes are removed without a replacement, which joins the text on either side of
    // them.
    EXPECT_EQ(stream->streamName(), utf8("EvilNameX-Injected:1"));
    EXPECT_EQ(stream->streamGenre(), utf8("Jazz"));
    streamData::releaseStream(stream);
    runners.stopAll();
}

} // namespace
