// Threads that add and remove listeners, change handlers and queue client
// requests while both runners are busy; run under ThreadSanitizer.
#include "httplib/httpClient_Runner.h"
#include "httplib/httpClient_sync.h"
#include "httplib/httpServer_Runner.h"
#include "httplib/httpServer_responses.h"
#include "platform/waitForObjects.h"
#include "tests/httplib/applicationThread.h"
#include "tests/httplib/httplibTestSupport.h"
#include "tests/support/rawClient.h"

#include <atomic>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

socketOps::endpoint local(int port)
{
    return socketOps::endpoint("127.0.0.1", port);
}

std::string bodyOf(const httpServer_RequestEntry &request)
{
    return request.body;
}

// The inherited descriptor count makes each test a leak check as well: listeners and connections
// made under load must all be closed by the end.
class HttpLibUnderLoad : public httplibTest::descriptorCheckedTest {};

// Threads 0 to 2 send a fixed load of 20 rounds each, threads 3 and 4 add and remove listeners on
// the same runner, and thread 5 keeps replacing a handler. The last three run until loadDone, so
// the load meets changes for its whole length.
TEST_F(HttpLibUnderLoad, ListenersComeAndGoWhileOthersServe)
{
    httpServer_Runner server(2000000);
    const int port = testSupport::freePort();
    const httpServer_ListenerPtr stable = server.addListener(local(port), {}, {});
    stable->setQueuedHandler("/echo", 1);
    stable->setContentHandler("/fixed", "text/plain", "fixed");
    httplibTest::applicationThread application(*stable, bodyOf);
    httpClient_Runner client;

    // Worker threads only count failures; the check is made once, on the test's own thread, after
    // the joins.
    std::atomic<int> failures{0};
    std::atomic<bool> loadDone{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Unique to each thread and round, such as "t2i19", so a body delivered to the
                // wrong request is noticed.
                const std::string text = "t" + std::to_string(t) + "i" + std::to_string(i);
                const refPtr<httpClient_Request> echo(new httpClient_Request("127.0.0.1", port, "POST", "/echo"));
                echo->body = text;
                std::string body;
                int status = 0;
                try {
                    httpClient_syncRequestOn(echo, client, status, body);
                    if (status != 200 || body != text)
                        ++failures;
                    httpClient_syncRequestOn(
                        refPtr<httpClient_Request>(new httpClient_Request("127.0.0.1", port, "/fixed")), client, body);
                    // The handler may be replaced before or after this request is looked up, so
                    // both texts are right. Anything else would be a mixture.
                    if (body != "fixed" && body != "changed")
                        ++failures;
                } catch (const std::exception &) {
                    ++failures;
                }
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!loadDone) {
                const int churnPort = testSupport::freePort();
                try {
                    // When this throws, no listener was added and there is nothing to remove.
                    // Otherwise the removal below is reached even if the peer could not connect.
                    const httpServer_ListenerPtr churn = server.addListener(local(churnPort), {}, {});
                    testSupport::rawClient peer;
                    if (peer.connect(churnPort)) {
                        peer.send("GET / HTTP/1.0\r\n\r\n");
                        // The reply is not checked; the exchange is there so that listeners are
                        // removed after real traffic.
                        peer.readToClose(std::chrono::milliseconds(2000));
                    }
                    server.removeListener(churn);
                } catch (const std::runtime_error &) {
                    // The free port was taken meanwhile: try another.
                }
            }
        });
    threads.emplace_back([&] {
        while (!loadDone)
            stable->setContentHandler("/fixed", "text/plain", "changed");
    });
    for (int t = 0; t < 3; ++t)
        threads[static_cast<size_t>(t)].join();
    // Set only after the load threads are joined. Joining the others first would hang, since they
    // loop until this flag is true.
    loadDone = true;
    for (size_t t = 3; t < threads.size(); ++t)
        threads[t].join();
    EXPECT_EQ(failures, 0);
}

TEST_F(HttpLibUnderLoad, ManyThreadsQueueOnOneClientConnection)
{
    httpServer_Runner server(1000000);
    const int port = testSupport::freePort();
    const httpServer_ListenerPtr listener = server.addListener(local(port), {}, {});
    listener->setDefaultQueuedHandler(0);
    httplibTest::applicationThread application(*listener, bodyOf);
    httpClient_Runner client;
    // All four threads share this one connection, so their requests have to queue on it.
    const httpClient_ConnectionPtr connection = client.newConnection(resolvedAddress("127.0.0.1", port));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const refPtr<httpClient_Request> request = connection->newRequest("POST", "/");
                // With i below 15 the ranges do not meet: thread 0 sends 0 to 14, thread 3 sends
                // 300 to 314. A response given to the wrong thread therefore cannot match.
                request->body = std::to_string(t * 100 + i);
                refPtr<httpClient_RequestResponseEntry> response;
                try {
                    request->waitForResponse(response, *connection);
                    if (response->body != request->body)
                        ++failures;
                } catch (const std::exception &) {
                    ++failures;
                }
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    // Comes after the joins, when no thread still waits for a response on the connection.
    client.removeConnection(connection);
    EXPECT_EQ(failures, 0);
}

} // namespace
