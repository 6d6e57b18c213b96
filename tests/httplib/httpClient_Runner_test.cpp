/*
 * Runs the client against real loopback sockets, from the runner's idle waiting to complete
 * exchanges, timeouts, refused connects and a throwing callback. The runner works alongside the
 * test, so the tests poll for its progress up to a deadline instead of assuming a moment. Server
 * behaviour comes from scripts given to scriptedServer, each handed the descriptor of a
 * connection. Failures are compared by their text, which tells a connect timeout from a missing
 * answer.
 */
#include "httplib/httpClient_Runner.h"
#include "httplib/httpClient_sync.h"
#include "tests/httplib/httplibTestSupport.h"
#include "tests/support/rawClient.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using httplibTest::failureText;
using httplibTest::readRequest;
using httplibTest::scriptedServer;
using httplibTest::sendAll;
using requestPtr = refPtr<httpClient_Request>;

class ClientRunner : public httplibTest::descriptorCheckedTest {};

// Answers each request on the connection with the given response.
scriptedServer::script answering(const std::string &response, std::string *request = nullptr)
{
    // The response is captured by value because the script runs after this function has returned.
    // The request pointer is captured as it is, so the string behind it has to outlive the server.
    return [response, request](int fd) {
        const std::string got = readRequest(fd);
        // Stored before the response goes out, so the text is complete once the client has its
        // answer. Each further request overwrites it.
        if (request)
            *request = got;
        sendAll(fd, response);
    };
}

TEST_F(ClientRunner, AnIdleRunnerWaitsLongerEachPassUpToItsBound)
{
    // The first value is the bound that currentWaitUsec() is expected to climb to, here 3000
    // microseconds.
    httpClient_Runner runner(runnerTiming{3000, 100, 1000});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (runner.currentWaitUsec() != 3000 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Looks again over about 10 ms, so a wait that passed the bound or fell back while idle would
    // show.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(runner.currentWaitUsec(), 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

TEST_F(ClientRunner, RemovingAConnectionItDoesNotHoldNamesIt)
{
    httpClient_Runner runner;
    const httpClient_ConnectionPtr held = runner.newConnection(resolvedAddress("127.0.0.1", 8123));
    // This first removal has to succeed; only the second, of the same connection, is expected to
    // throw.
    runner.removeConnection(held);
    EXPECT_EQ(failureText([&] { runner.removeConnection(held); }),
              "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> >)"
              " Connection for 127.0.0.1:8123 does not exist");
}

TEST_F(ClientRunner, BlockingRequestsReturnTheResponse)
{
    std::string sent;
    // Two exchanges use this server, the POST and the later GET, and both get the same four-byte
    // body.
    scriptedServer server(answering("HTTP/1.1 200 Fine\r\nX-Y: z\r\nContent-Length: 4\r\n\r\nbody", &sent), 2);
    const requestPtr request(new httpClient_Request("127.0.0.1", server.port(), "POST", "/in"));
    request->body = "data";
    std::string protocol;
    int status = 0;
    httpClient_headers headers;
    std::string body;
    httpClient_syncRequest(request, protocol, status, headers, body);
    EXPECT_EQ(protocol, "HTTP/1.1");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(headers["X-Y"], "z");
    EXPECT_EQ(body, "body");
    EXPECT_EQ(sent, "POST /in HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\nContent-Length:4\r\n\r\ndata");

    // Without a path the URL asks for "/".
    int getStatus = 0;
    std::string getBody;
    httpClient_getUrl("http://127.0.0.1:" + std::to_string(server.port()), getStatus, getBody);
    EXPECT_EQ(getStatus, 200);
    EXPECT_EQ(getBody, "body");
    // Sixteen characters are the whole request line: 14 for "GET / HTTP/1.1" and 2 for the line
    // end. By now the GET has replaced the POST in sent.
    EXPECT_EQ(sent.substr(0, 16), "GET / HTTP/1.1\r\n");
}

TEST_F(ClientRunner, ARequestTheServerNeverAnswersTimesOut)
{
    // Reads the request, then stays silent until the client gives up.
    scriptedServer server([](int fd) {
        readRequest(fd);
        // Holding the connection for up to 2000 ms outlasts the client's 150 ms, so the client
        // sees silence and not a close.
        httplibTest::readAvailable(fd, 2000);
    });
    httpClient_Runner runner;
    const requestPtr request(new httpClient_Request("127.0.0.1", server.port(), "/"));
    request->timeoutMs = 150;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureText([&] { httpClient_syncRequestOn(request, runner); }), "Timeout");
    // Only the lower bound is checked: the timeout must not fire early, while a slow machine may
    // report it late.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));
}

TEST_F(ClientRunner, AConnectThatNeverCompletesTimesOut)
{
    // A listener that never accepts and whose queue is full drops new
    // connection attempts, so the connect stays under way.
    testSockets::loopbackListener full;
    // Calling listen again with a backlog of 0 shrinks the queue so that a few clients can fill
    // it.
    listen(full.socket.fd, 0);
    // The fillers stay in the vector until the test ends, because closing their sockets early
    // could free places in the queue.
    std::vector<std::unique_ptr<testSupport::rawClient>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<testSupport::rawClient>());
        // The outcome is not checked: once the queue is full, a later filler is expected to fail
        // within its 50 ms.
        fillers.back()->connect(full.port, std::chrono::milliseconds(50));
    }
    httpClient_Runner runner;
    const requestPtr request(new httpClient_Request("127.0.0.1", full.port, "/"));
    request->timeoutMs = 100;
    EXPECT_EQ(failureText([&] { httpClient_syncRequestOn(request, runner); }), "Connect timeout");
}

TEST_F(ClientRunner, EachFailedAttemptIsReportedAndTheLastOneThrown)
{
    int refusedPort;
    {
        // Takes a free port and gives it up at the end of the block, so that connecting to it
        // afterwards is refused.
        testSockets::loopbackListener gone;
        refusedPort = gone.port;
    }
    httpClient_Runner runner;
    const httpClient_ConnectionPtr connection = runner.newConnection(resolvedAddress("127.0.0.1", refusedPort));
    const requestPtr request = connection->newRequest("GET", "/");
    request->maxAttempts = 3;
    connection->queueRequest(request);
    std::vector<std::string> texts;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Starts as STATUS so that the loop is entered; the first entry of another type ends it.
    int type = httpClient_RequestResponseEntry::STATUS;
    while (type == httpClient_RequestResponseEntry::STATUS && std::chrono::steady_clock::now() < until) {
        // popEntry gives an empty pointer while nothing is waiting, and the loop then sleeps
        // briefly before it asks again.
        if (const refPtr<httpClient_RequestResponseEntry> entry = request->popEntry()) {
            texts.push_back(entry->text);
            type = entry->type;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Also shows that the runner still holds the connection after the final error, since removing
    // an unknown one throws.
    runner.removeConnection(connection);
    const std::string refused = socketOps::errMsg(ECONNREFUSED);
    EXPECT_EQ(type, httpClient_RequestResponseEntry::ERROR);
    // Three attempts give six entries. The first two refusals arrive as STATUS, or the loop would
    // have stopped there; the third is the ERROR.
    EXPECT_EQ(texts, (std::vector<std::string>{"Connecting", refused, "Connecting", refused, "Connecting", refused}));
}

void throwingOnResponse(requestPtr, refPtr<httpClient_RequestResponseEntry>, void *called)
{
    // Set before the throw, since nothing after it runs. The flag is atomic because the test polls
    // it while the runner makes the call.
    static_cast<std::atomic<bool> *>(called)->store(true);
    throw std::runtime_error("callback failed");
}

TEST_F(ClientRunner, ACallbackThatThrowsEndsOnlyItsConnection)
{
    scriptedServer server(answering("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), 2);
    httpClient_Runner runner;
    const httpClient_ConnectionPtr doomed = runner.newConnection(resolvedAddress("127.0.0.1", server.port()));
    std::atomic<bool> called{false};
    doomed->queueRequest(doomed->newRequest("GET", "/"), throwingOnResponse, nullptr, nullptr, &called);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!called && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(called);
    // Dropped in the pass that called it, before the runner lets us in.
    EXPECT_NE(failureText([&] { runner.removeConnection(doomed); }).find("does not exist"), std::string::npos);
    // A value no response here carries, so the empty body at the end must have been written by the
    // call.
    std::string body = "unset";
    // Uses the same runner again, which shows that the exception did not stop it from serving
    // other connections.
    httpClient_syncRequestOn(requestPtr(new httpClient_Request("127.0.0.1", server.port(), "/")), runner, body);
    EXPECT_EQ(body, "");
}

} // namespace
