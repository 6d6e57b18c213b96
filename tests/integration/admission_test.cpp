// Admission of connections by the real binary: many players from one
// address (a large NAT, a load test) are all taken, however many of their
// requests are still on the way at once, while slow clients from one
// address are held back and players from elsewhere are served meanwhile;
// idle connections cannot take every descriptor, and clients streaming
// endless header lines cannot hold up a browser's request.

#include "tests/support/icyTestClient.h"
#include "tests/support/loopbackPeers.h"
#include "tests/support/rawClient.h"
#include "tests/support/serverFixture.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace testSupport;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's `password`

class Admission : public serverTest {
protected:
    // Stream 1 fed with audio until the test ends.
    void startFeeding()
    {
        ASSERT_EQ(m_source.login(sourcePort(), sourcePassword), "OK2\r\nicy-caps:11\r\n\r\n");
        ASSERT_TRUE(m_source.sendHeaders({{"icy-name", "Admitted"}, {"icy-br", "128"}, {"content-type", "audio/mpeg"}}));
        m_feeder = std::thread([this] {
            for (uint32_t i = 0; m_feeding && m_source.sendAudio(audioPattern(i, 2000)); ++i)
                std::this_thread::sleep_for(20ms);
        });
    }
    void TearDown() override
    {
        m_feeding = false;
        if (m_feeder.joinable())
            m_feeder.join();
        serverTest::TearDown();
    }

    // What arrives on fd until enough(received) holds, the peer closes or
    // the time is up.
    static std::string receiveUntil(int fd, std::chrono::milliseconds timeout,
                                    const std::function<bool(const std::string &)> &enough)
    {
        std::string received;
        const auto deadline = clock_type::now() + timeout;
        while (!enough(received) && clock_type::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            received.append(buffer, static_cast<size_t>(got));
        }
        return received;
    }
    static std::string statusLine(const std::string &received) { return received.substr(0, received.find("\r\n")); }

    // The status line of the answer on fd; empty when nothing came in time.
    static std::string headFrom(int fd, std::chrono::milliseconds timeout)
    {
        return statusLine(receiveUntil(fd, timeout, [](const std::string &r) {
            return r.find("\r\n\r\n") != std::string::npos;
        }));
    }

    // A player's request from the given address; the status line of the
    // answer, and the count of stream bytes that follow its head.
    size_t playFrom(const char *address, std::string &status)
    {
        constexpr size_t wanted = 20000;
        const int fd = connectFrom(address, port());
        if (fd < 0)
            return 0;
        ::send(fd, playerRequest.data(), playerRequest.size(), MSG_NOSIGNAL);
        const std::string received = receiveUntil(fd, 8s, [](const std::string &r) {
            const size_t end = r.find("\r\n\r\n");
            return end != std::string::npos && r.size() >= end + 4 + wanted;
        });
        ::close(fd);
        status = statusLine(received);
        const size_t end = received.find("\r\n\r\n");
        return end == std::string::npos ? 0 : received.size() - end - 4;
    }

    // Starts the server with soft and hard descriptor limit, so that its
    // own raise at start-up cannot lift it.
    void startWithDescriptorLimit(size_t limit)
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path(),
                                                 std::nullopt, limit);
        ASSERT_TRUE(waitForListening(port(), 10s) && waitForListening(sourcePort(), 5s)) << log();
        EXPECT_TRUE(waitForLog("[MAIN] Descriptor limit is " + std::to_string(limit))) << log();
    }

    // Idle connections (nothing sent) from address; those that could be made.
    static std::vector<int> openIdle(const char *address, int port, size_t count)
    {
        std::vector<int> fds;
        for (size_t i = 0; i < count; ++i) {
            const int fd = connectFrom(address, port);
            if (fd >= 0)
                fds.push_back(fd);
        }
        return fds;
    }
    static void closeAll(std::vector<int> &fds)
    {
        for (const int fd : fds)
            ::close(fd);
        fds.clear();
    }

    // A page request from address: the seconds until its answer is complete
    // (the server closes), and its status line; a negative time when it
    // did not come within the timeout.
    double fetchPage(const char *address, const std::string &request, std::string &status,
                     std::chrono::milliseconds timeout = 10s)
    {
        const auto sent = clock_type::now();
        const int fd = connectFrom(address, port());
        if (fd < 0)
            return -1;
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // Until the server closes: the page is complete.
        const std::string received = receiveUntil(fd, timeout, [](const std::string &) { return false; });
        ::close(fd);
        status = statusLine(received);
        const double seconds = std::chrono::duration<double>(clock_type::now() - sent).count();
        return received.empty() || seconds >= std::chrono::duration<double>(timeout).count() ? -1 : seconds;
    }

    // A page request from address is answered in full within the time.
    void expectAnsweredWithin(const char *address, const std::string &request, double seconds)
    {
        std::string status;
        const double took = fetchPage(address, request, status);
        EXPECT_EQ(status, "HTTP/1.1 200 OK") << log();
        EXPECT_GE(took, 0.0) << "no answer";
        EXPECT_LT(took, seconds);
    }

    static const std::string playerRequest;
    static const std::string pageRequest;

private:
    icySource m_source;
    std::atomic<bool> m_feeding{true};
    std::thread m_feeder;
};

const std::string Admission::playerRequest =
    "GET /stream/1/ HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: NatPlayer\r\n\r\n";
const std::string Admission::pageRequest = "GET /index.html HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";

// Players behind one address whose requests take a while to come (a slow
// link, a load generator behind on its sends): far more than the cap are
// unfinished at once, and every one is taken.
TEST_F(Admission, ManyPlayersFromOneAddressWithRequestsOnTheWayAreAllTaken)
{
    constexpr size_t players = 700;
    raiseDescriptorLimit(players + 200);
    config.set("maxuser", std::to_string(players + 10));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(startFeeding());

    std::vector<int> fds;
    for (size_t i = 0; i < players; ++i) {
        const int fd = connectFrom("127.0.0.3", port());
        ASSERT_GE(fd, 0) << "player " << i;
        fds.push_back(fd);
    }
    // Every request is still on the way after half a second.
    std::this_thread::sleep_for(500ms);
    for (const int fd : fds)
        ASSERT_EQ(::send(fd, playerRequest.data(), playerRequest.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(playerRequest.size()));
    size_t served = 0;
    for (const int fd : fds) {
        if (headFrom(fd, 10s) == "ICY 200 OK")
            ++served;
        ::close(fd);
    }
    EXPECT_EQ(served, players) << log();
    EXPECT_EQ(log().find("have not finished their request"), std::string::npos);
}

// Slow clients from one address (a byte now and then) arrive at players'
// pace; once a few hundred of them have stalled, new ones from there are
// closed at once, while players from another address are served.
TEST_F(Admission, SlowClientsFromOneAddressAreHeldBackWhilePlayersElsewhereAreServed)
{
    constexpr size_t slowClients = 3000;
    constexpr auto arrivalTime = 6s;   // 500 a second
    raiseDescriptorLimit(slowClients + 300);
    config.set("autodumpsourcetime", "60");   // the slow ones outlive the test
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(startFeeding());

    struct slowClient {
        int fd;
        double openedAt;   // seconds from the first
    };
    std::vector<slowClient> slow;
    const auto first = clock_type::now();
    const auto since = [&] { return std::chrono::duration<double>(clock_type::now() - first).count(); };
    std::string playerHead;
    size_t playerBytes = 0;
    for (size_t i = 0; i < slowClients; ++i) {
        while (since() < double(i) * std::chrono::duration<double>(arrivalTime).count() / slowClients)
            std::this_thread::sleep_for(1ms);
        const int fd = connectFrom("127.0.0.1", port());
        ASSERT_GE(fd, 0) << "slow client " << i;
        ASSERT_EQ(::send(fd, "G", 1, MSG_NOSIGNAL), 1);
        slow.push_back({fd, since()});
        // A player from elsewhere, once the slow ones have been held back for a while.
        if (i == slowClients * 5 / 6)
            playerBytes = playFrom("127.0.0.2", playerHead);
    }
    EXPECT_EQ(playerHead, "ICY 200 OK");
    EXPECT_GE(playerBytes, 20000u) << "the player from elsewhere got no stream";

    // The second byte, ten seconds after the first, for those still open.
    while (since() < 10.5)
        std::this_thread::sleep_for(50ms);
    size_t closedEarly = 0, openEarly = 0, openLate = 0, open = 0;
    for (const slowClient &c : slow) {
        const bool closed = closedByServer(c.fd) || ::send(c.fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
        if (!closed)
            ++open;
        if (c.openedAt < 1.0)
            ++(closed ? closedEarly : openEarly);
        else if (c.openedAt > 4.0 && !closed)
            ++openLate;
        ::close(c.fd);
    }
    // The first ones were young when they came and were taken; once more
    // than 256 had stalled, the oldest of them were closed, and later ones
    // were closed at once. What stays is the cap's worth. (A second of slack
    // on either side for a slow machine.)
    EXPECT_EQ(openEarly, 0u) << "the oldest stalled ones were kept beyond the cap";
    EXPECT_GE(closedEarly, 400u);
    EXPECT_EQ(openLate, 0u) << "slow clients were taken although hundreds had stalled";
    EXPECT_GE(open, 200u);
    EXPECT_LE(open, 256u);
    EXPECT_TRUE(waitForLog("256 connections from 127.0.0.1 have not finished their request within 2 seconds. "
                           "Closing new ones from there."))
        << log();
}

// With the descriptor limit of many systems, idle connections from one
// address (nothing sent) take no more than their share, and a page request
// from elsewhere is answered at once.
TEST_F(Admission, IdleConnectionsFromOneAddressLeaveDescriptorsForOthers)
{
    raiseDescriptorLimit(3000);
    config.set("autodumpsourcetime", "60");   // the idle ones outlive the test
    ASSERT_NO_FATAL_FAILURE(startWithDescriptorLimit(1024));
    std::vector<int> idle = openIdle("127.0.0.1", port(), 1100);
    EXPECT_EQ(idle.size(), 1100u);
    expectAnsweredWithin("127.0.0.2", pageRequest, 3.0);
    EXPECT_TRUE(waitForLog("128 connections from 127.0.0.1 are waiting to finish their request. "
                           "Closing new ones from there."))
        << log();
    EXPECT_EQ(log().find("Too many open files"), std::string::npos);
    closeAll(idle);
}

// Idle connections from many addresses, each within its share, fill the
// descriptors: the oldest unfinished requests are shed, and a page request
// and a player from elsewhere still get in.
TEST_F(Admission, OutOfDescriptorsTheOldestUnfinishedRequestsMakeRoom)
{
    raiseDescriptorLimit(3000);
    config.set("autodumpsourcetime", "60");
    ASSERT_NO_FATAL_FAILURE(startWithDescriptorLimit(1024));
    ASSERT_NO_FATAL_FAILURE(startFeeding());
    std::vector<int> idle;
    for (int address = 10; address < 20; ++address) {
        std::vector<int> more = openIdle(("127.0.0." + std::to_string(address)).c_str(), port(), 120);
        idle.insert(idle.end(), more.begin(), more.end());
    }
    EXPECT_EQ(idle.size(), 1200u);
    expectAnsweredWithin("127.0.0.2", pageRequest, 3.0);
    std::string playerHead;
    EXPECT_GE(playFrom("127.0.0.3", playerHead), 20000u);
    EXPECT_EQ(playerHead, "ICY 200 OK");
    EXPECT_TRUE(waitForLog("oldest unfinished requests, so that new connections get in)")) << log();
    size_t shed = 0;
    for (const int fd : idle)
        shed += closedByServer(fd);
    EXPECT_GT(shed, 0u);
    closeAll(idle);
}

// Clients that stream long header lines without end, from one address and
// below its cap, share the one runner with a browser: its request of eleven
// lines is still answered within a second.
TEST_F(Admission, HeaderStreamingClientsDoNotHoldUpABrowser)
{
    config.set("cpucount", "1");
    ASSERT_NO_FATAL_FAILURE(start());
    std::atomic<bool> streaming{true};
    std::atomic<size_t> linesSent{0};
    std::vector<std::thread> streamers;
    const std::string line = "X-Filler: " + std::string(1988, 'f') + "\r\n";   // 2,000 bytes
    for (int i = 0; i < 64; ++i)
        streamers.emplace_back([&] {
            while (streaming) {
                const int fd = connectFrom("127.0.0.1", port());
                if (fd < 0)
                    continue;
                const std::string first = "GET / HTTP/1.1\r\n";
                bool open = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL) > 0;
                while (streaming && open) {
                    open = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
                    linesSent += open;
                }
                ::close(fd);
            }
        });
    std::string browser = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
                          "Accept: text/html,application/xhtml+xml\r\nAccept-Language: en\r\n"
                          "Accept-Encoding: gzip, deflate\r\nConnection: keep-alive\r\n"
                          "Upgrade-Insecure-Requests: 1\r\nSec-Fetch-Dest: document\r\n"
                          "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\nCache-Control: max-age=0\r\n\r\n";
    for (const auto until = clock_type::now() + 20s; linesSent < 10000 && clock_type::now() < until;)
        std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 5; ++i) {
        expectAnsweredWithin("127.0.0.2", browser, 1.0);
        std::this_thread::sleep_for(200ms);
    }
    streaming = false;
    for (std::thread &t : streamers)
        t.join();
    EXPECT_GE(linesSent, 10000u) << "the streaming clients hardly streamed";
}

} // namespace
