// Shedding unfinished requests from another thread while their tasks run on
// the runners. The interleavings that matter, and what rules them:
// - a shed and the owner's release of the same connection: both under the
//   table's lock, so either the shed comes first (the owner then sees the
//   end of its input, finds itself shed and ends quietly; its release finds
//   nothing) or the release does (the shed no longer sees the connection);
// - a shed and the owner's close: the owner leaves the table before it
//   closes, so a shed never reaches a closed (or reused) descriptor;
// - a shed during the hand-over from detection to the HTTP handler: the
//   record moves along unchanged with the same socket.
// The shed here comes while connections sit in detection and in the HTTP
// handler on two runners, and while others are being accepted and served.
#include "core/microServer.h"
#include "core/pendingRequests.h"
#include "core/threadedRunner.h"
#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What arrives until the server closes (at most five seconds); "<open>"
// when it does not close.
std::string readToClose(int fd)
{
    std::string got;
    char buffer[1024];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return "<open>";
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

TEST(PendingRequestsConcurrency, ShedWhileTheOwnersRunOnTheirRunners)
{
    coretest::logCapture log;
    coretest::runnerPool pool(2);
    auto *server = new microServer("127.0.0.1", 0, 0x3F);
    const int port = server->boundPort();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(server));
    const uniString::utf8 address("127.0.0.1");

    std::vector<int> unfinished;
    for (int i = 0; i < 40; ++i) {
        const int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        // Half in detection (nothing sent), half in the HTTP handler.
        if (i % 2 == 1)
            ::send(fd, "GET / HTTP/1.0\r\nHost: a\r\n", 25, MSG_NOSIGNAL);
        unfinished.push_back(fd);
    }
    ASSERT_TRUE(coretest::eventually([&] { return pendingRequests::instance().count(address) == 40; }));

    // Players come and go meanwhile: accepted, read, answered, closed.
    std::atomic<bool> serving{true};
    std::atomic<int> served{0};
    std::thread players([&] {
        while (serving) {
            const int fd = connectTo(port);
            if (fd < 0)
                continue;
            ::send(fd, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
            served += readToClose(fd).rfind("HTTP/1.1 302 Found", 0) == 0;
            ::close(fd);
        }
    });
    // The sheds start once players are being served, and players are served
    // again after them, so both sides of every shed are under way.
    EXPECT_TRUE(coretest::eventually([&] { return served > 0; }));
    size_t shed = 0;
    while (shed < 40)
        shed += pendingRequests::instance().shedOldest(1);
    const int servedBefore = served;
    for (const int fd : unfinished) {
        EXPECT_EQ(readToClose(fd), "");
        ::close(fd);
    }
    EXPECT_TRUE(coretest::eventually([&] { return served > servedBefore; }));
    serving = false;
    players.join();
    EXPECT_TRUE(coretest::eventually([&] { return pendingRequests::instance().count(address) == 0; }));
    for (const std::string &line : log.lines())
        EXPECT_NE(line.rfind("E ", 0), 0u) << line;
}

} // namespace
