/*
 * Runs real server runners on loopback ports and talks to them through a raw client, curl and the
 * library's own client runner. The tests cover which peers are admitted, how listeners are added
 * and removed, what construction does when descriptors run out, and how destroying a runner drains
 * exchanges in progress. Where the application must answer, a test either pops the request itself
 * or leaves that to an applicationThread with echo. The fixture's descriptor count runs after each
 * test, so whatever a runner opened must be closed again by the time it is destroyed.
 */
#include "httplib/httpClient_Runner.h"
#include "httplib/httpClient_sync.h"
#include "httplib/httpServer_Runner.h"
#include "httplib/httpServer_responses.h"
#include "platform/waitForObjects.h"
#include "tests/httplib/applicationThread.h"
#include "tests/httplib/httplibTestSupport.h"
#include "tests/support/rawClient.h"
#include "tests/support/tempDir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using httplibTest::failureText;
using std::chrono::milliseconds;
using testSupport::rawClient;

const std::string defaultPage = httpServer_okResponse("text/html", httpServer_notFoundBody);

class ServerRunner : public httplibTest::descriptorCheckedTest {
protected:
    static socketOps::endpoint local(int port) { return socketOps::endpoint("127.0.0.1", port); }

    // The reply to one request on a fresh connection, up to the server's
    // close (or reset: a refused peer is closed with its request unread). A
    // listener that is being reopened may refuse for a moment.
    static std::string ask(int port, const std::string &request)
    {
        rawClient client;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The retry is bounded by five seconds. If no connection is made by then, the send and
        // read below go ahead on an unconnected client and the caller's comparison shows the
        // failure.
        while (!client.connect(port) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(milliseconds(1));
        client.send(request);
        const rawClient::readResult got = client.readToClose(milliseconds(5000));
        // A close and a reset both pass, so a refused peer simply yields an empty string. Only a
        // server that keeps the connection open without closing it is an error here.
        EXPECT_NE(got.status, rawClient::readStatus::timedOut);
        return got.data;
    }
};

struct admissionCase {
    const char *name;
    httpServer_addressList allow;
    httpServer_addressList deny;
    bool admitted;
};

TEST_F(ServerRunner, AdmitsOrRefusesPeersByTheirAddressLists)
{
    // The client connects from 127.0.0.1. "127.*.*.*" denies it, but "*.*.*.1" in the allow list
    // matches too and wins over the denial. A star counts only as a whole part, so "1*.0.0.1" does
    // not match 127. The last row denies port 1, which the client does not use, and still refuses
    // it, because only the address is compared.
    const admissionCase cases[] = {
        {"no lists", {}, {}, true},
        {"an allow list alone refuses nobody", {local(0)}, {}, true},
        {"denied", {}, {socketOps::endpoint("127.*.*.*", 0)}, false},
        {"denied but allowed", {socketOps::endpoint("*.*.*.1", 0)}, {socketOps::endpoint("127.*.*.*", 0)}, true},
        {"another address denied", {}, {socketOps::endpoint("127.0.0.2", 0)}, true},
        {"a star inside a part is text", {}, {socketOps::endpoint("1*.0.0.1", 0)}, true},
        {"ports take no part", {}, {socketOps::endpoint("127.0.0.1", 1)}, false},
    };
    httpServer_Runner runner(1000000);
    for (const admissionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a port and a listener of its own, since the lists are fixed when the
        // listener is added.
        const int port = testSupport::freePort();
        const httpServer_ListenerPtr listener = runner.addListener(local(port), c.allow, c.deny);
        EXPECT_EQ(ask(port, "GET / HTTP/1.0\r\n\r\n"), c.admitted ? defaultPage : "");
        runner.removeListener(listener);
    }
}

TEST_F(ServerRunner, AMalformedPatternFailsTheAcceptAndTheListenerReopens)
{
    const int port = testSupport::freePort();
    auto runner = std::make_unique<httpServer_Runner>(1000000);
    // "10.0.1" has three parts instead of four. addListener takes it without complaint; the
    // pattern is first found to be bad when a peer has to be compared with it.
    const httpServer_ListenerPtr broken = runner->addListener(local(port), {}, {socketOps::endpoint("10.0.1", 0)});
    // Each accept fails, and each time the listener comes back.
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ(ask(port, "GET / HTTP/1.0\r\n\r\n"), "");
    runner.reset();   // the listener's fields are ours to read now
    EXPECT_EQ(broken->errorText(), "Bad address format in white or black list.");

    // A peer the allow list admits never reaches the broken deny list.
    httpServer_Runner second(1000000);
    const int other = testSupport::freePort();
    // The allow list is tried first and a match ends the search, so the same bad pattern does no
    // harm for this peer.
    second.addListener(local(other), {socketOps::endpoint("127.0.0.1", 0)}, {socketOps::endpoint("10.0.1", 0)});
    EXPECT_EQ(ask(other, "GET / HTTP/1.0\r\n\r\n"), defaultPage);
}

TEST_F(ServerRunner, AConstructorThatFailsHalfWayClosesWhatItOpened)
{
    // Room for exactly one more pipe: the 'done' pipe is made, the 'unlock'
    // pipe is not. A runner made first lets the sanitizers' type checks
    // (which want descriptors of their own) meet these types before the
    // limit is tight.
    { httpServer_Runner warm(0); }
    // New descriptors take the lowest free numbers, so the probe shows which two the next pipe
    // will get. If they are 7 and 8, room is 9: the limit is one above the highest number allowed,
    // so one pipe fits and the next fails.
    int probe[2];
    ASSERT_EQ(pipe(probe), 0);
    const rlim_t room = static_cast<rlim_t>(std::max(probe[0], probe[1]) + 1);
    close(probe[0]);
    close(probe[1]);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, which lets an unprivileged
    // process raise the soft one again afterwards.
    tight.rlim_cur = room;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string text = failureText([] { httpServer_Runner runner(0); });
    // Restored before anything is checked, because reporting a failure or counting descriptors in
    // TearDown may itself need to open one. failureText has caught the exception, so this line is
    // reached when the constructor throws.
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(text, "httpServer_Runner error creating 'unlock' pipe");
}

TEST_F(ServerRunner, NamesTheListenerItAlreadyHasOrDoesNotHave)
{
    httpServer_Runner runner(0);
    const int port = testSupport::freePort();
    const httpServer_ListenerPtr first = runner.addListener(local(port), {}, {});
    const std::string where = " -  Listener for 127.0.0.1:" + std::to_string(port);
    // The message carries the full signature of the throwing method, so renaming it or changing
    // its parameter types changes this text.
    EXPECT_EQ(failureText([&] { runner.addListener(local(port), {}, {}); }),
              "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)"
                  + where + " already exists");
    // Another address text is another listener, even for the same socket address.
    const int other = testSupport::freePort();
    runner.addListener(socketOps::endpoint("", other), {}, {});
    EXPECT_THROW(runner.addListener(socketOps::endpoint("0.0.0.0", other), {}, {}), std::runtime_error);

    runner.removeListener(first);
    // The pointer still keeps the listener object alive, but the runner no longer has it, so a
    // second removal throws. Removal by endpoint fails alike, with the signature of its own
    // overload.
    EXPECT_EQ(failureText([&] { runner.removeListener(first); }),
              "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> "
              ">)"
                  + where + " does not exist");
    EXPECT_EQ(failureText([&] { runner.removeListener(local(port)); }),
              "void httpServer_Runner::removeListener(const socketOps::endpoint&)" + where + " does not exist");
}

TEST_F(ServerRunner, AListenerWhosePortIsTakenIsNotAdded)
{
    // Holds its port until the end of the test, so the bind below must fail.
    testSockets::loopbackListener taken;
    httpServer_Runner runner(0);
    const std::string text = failureText([&] { runner.addListener(local(taken.port), {}, {}); });
    // rfind with position 0 tests for a prefix. The reason after "because" comes from the system
    // and is left unchecked.
    EXPECT_EQ(text.rfind("Could not bind to 127.0.0.1:" + std::to_string(taken.port) + " because ", 0), 0u) << text;
    // Not added: the same endpoint can be removed by nobody.
    EXPECT_THROW(runner.removeListener(local(taken.port)), std::logic_error);
}

TEST_F(ServerRunner, StopsAtOnceWithoutConnectionsAndDrainsAnExchangeInProgress)
{
    const auto idleStart = std::chrono::steady_clock::now();
    {
        // The argument is the drain time-out in microseconds, here ten seconds. Finishing in under
        // two shows that an idle runner does not sit the time-out out.
        httpServer_Runner runner(10000000);
        runner.addListener(local(testSupport::freePort()), {}, {});
    }
    EXPECT_LT(std::chrono::steady_clock::now() - idleStart, std::chrono::seconds(2));

    // A request the application answers only after the stop began still
    // gets its response; the drain then ends.
    const int port = testSupport::freePort();
    auto runner = std::make_unique<httpServer_Runner>(10000000);
    const httpServer_ListenerPtr listener = runner->addListener(local(port), {}, {});
    listener->setDefaultQueuedHandler(0);
    rawClient client;
    ASSERT_TRUE(client.connect(port));
    client.send("GET /slow HTTP/1.1\r\n\r\n");
    // Waiting for the event makes sure the request has reached the queue before the stop begins;
    // otherwise there might be no exchange to drain.
    ASSERT_EQ(waitForSingleObject(listener->requestEvent(), 5000), 1);
    const httpServer_RequestPtr request = listener->popRequest();
    // The lambda holds its own reference to the request, so the entry outlives the test's use of
    // it however the stop goes.
    std::thread answer([request] {
        std::this_thread::sleep_for(milliseconds(100));
        request->respondOK("late", 4, "text/plain");
    });
    const auto drainStart = std::chrono::steady_clock::now();
    // Destroying the runner blocks until the drain is over. The answer comes after about 100 ms,
    // so staying under five seconds proves that the response ended the drain and not the
    // ten-second time-out.
    runner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - drainStart, std::chrono::seconds(5));
    answer.join();
    const rawClient::readResult got = client.readToClose(milliseconds(5000));
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.data, httpServer_okResponse("text/plain", "late"));
}

TEST_F(ServerRunner, TheDrainEndsAfterItsTimeOut)
{
    const int port = testSupport::freePort();
    // 200000 microseconds are 200 ms. The request is never answered, so the destructor has to wait
    // that long; the lower bound of 190 ms leaves some slack for timer rounding, the upper one for
    // a busy machine.
    auto runner = std::make_unique<httpServer_Runner>(200000);
    const httpServer_ListenerPtr listener = runner->addListener(local(port), {}, {});
    listener->setDefaultQueuedHandler(0);
    rawClient client;
    ASSERT_TRUE(client.connect(port));
    client.send("GET /never HTTP/1.1\r\n\r\n");
    ASSERT_EQ(waitForSingleObject(listener->requestEvent(), 5000), 1);
    const auto start = std::chrono::steady_clock::now();
    runner.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, std::chrono::seconds(5));
}

// The method, path and body of a request, and the client port it came from.
std::string echo(const httpServer_RequestEntry &request)
{
    // The client port at the end lets a test tell whether two requests came over the same
    // connection.
    return request.method + " " + request.path + " " + request.body + " from " + std::to_string(request.peerPort);
}

std::string runCurl(const std::string &arguments)
{
    std::string output;
    // -i puts the response head into the output, so a result can be compared with a whole
    // okResponse. -S with 2>&1 adds curl's error text, which then shows up in the failed
    // comparison. The arguments pass through a shell, so values with spaces need quotes.
    FILE *pipe = popen(("curl -s -S -i --max-time 10 " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return "popen failed";
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0)
        output.append(chunk, n);
    pclose(pipe);
    return output;
}

TEST_F(ServerRunner, CurlIsServed)
{
    // A machine without curl skips the test; it does not fail it.
    if (access("/usr/bin/curl", X_OK) != 0)
        GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh installs it)";
    httpServer_Runner runner(1000000);
    const int port = testSupport::freePort();
    const httpServer_ListenerPtr listener = runner.addListener(local(port), {}, {});
    listener->setContentHandler("/hello", "text/plain", "hello");
    listener->setQueuedHandler("/echo", 1);
    // Declared after the runner and the listener, and so destroyed before them: the thread must
    // not outlive the listener whose queue it serves.
    httplibTest::applicationThread application(*listener, echo);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);

    EXPECT_EQ(runCurl(base + "/hello"), httpServer_okResponse("text/plain", "hello"));
    EXPECT_EQ(runCurl(base + "/nothing"), defaultPage);
    // Two requests over one kept connection.
    EXPECT_EQ(runCurl(base + "/hello " + base + "/hello"),
              httpServer_okResponse("text/plain", "hello") + httpServer_okResponse("text/plain", "hello"));
    // A chunked upload.
    const std::string echoed = runCurl("-H 'Transfer-Encoding: chunked' --data-binary 'a chunked body' " + base + "/echo");
    // The client port varies from run to run, and the Content-Length may vary with it, so only the
    // start of the head and the body are checked.
    EXPECT_EQ(echoed.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\n", 0), 0u) << echoed;
    // Finding the text unbroken after the blank line shows that the chunk sizes were stripped
    // before the application saw the body.
    EXPECT_NE(echoed.find("\r\n\r\nPOST /echo a chunked body from "), std::string::npos) << echoed;
}

TEST_F(ServerRunner, TheClientRunnerFetchesFromTheServerRunner)
{
    testSupport::tempDir dir;
    httpServer_Runner server(1000000);
    const int port = testSupport::freePort();
    const httpServer_ListenerPtr listener = server.addListener(local(port), {}, {});
    listener->setContentHandler("/page", "text/html", "<p>hi</p>");
    // The file does not exist, so this path gives the client a 404 to parse, with a status line
    // that says HTTP/1.0.
    listener->setFileHandler("/file", "text/plain", (dir.path() / "none").string());
    listener->setQueuedHandler("/echo", 1);
    httplibTest::applicationThread application(*listener, echo);

    httpClient_Runner client;
    int status = 0;
    std::string body;
    httpClient_syncRequestOn(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", port, "/page")), client,
                             status, body);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "<p>hi</p>");
    std::string protocol;
    httpClient_headers headers;
    // This overload also hands back the protocol and the headers. A 404 is returned as an ordinary
    // result and does not throw.
    httpClient_syncRequestOn(refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", port, "/file")), client,
                             protocol, status, headers, body);
    EXPECT_EQ(protocol, "HTTP/1.0");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(headers["Content-Type"], "text/html");
    EXPECT_EQ(body, httpServer_notFoundBody);

    // One client connection carries several requests, each with its body.
    const httpClient_ConnectionPtr connection = client.newConnection(resolvedAddress("127.0.0.1", port));
    std::string firstPeer;
    for (int i = 0; i < 3; ++i) {
        const refPtr<httpClient_Request> request = connection->newRequest("POST", "/echo");
        request->body = "n" + std::to_string(i);
        refPtr<httpClient_RequestResponseEntry> response;
        // Returns once the response is in, so the three requests follow one another on the
        // connection and do not overlap.
        request->waitForResponse(response, *connection);
        const std::string text = response->body;
        EXPECT_EQ(text.rfind("POST /echo n" + std::to_string(i) + " from ", 0), 0u) << text;
        // From " from " to the end, for example " from 40000". The number in the body, n0 to n2,
        // is left out, so the rest must be equal in each round.
        const std::string peer = text.substr(text.find(" from "));
        if (i == 0)
            firstPeer = peer;
        EXPECT_EQ(peer, firstPeer);   // the same client port: the same connection
    }
    client.removeConnection(connection);
}

} // namespace
