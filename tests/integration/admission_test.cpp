// Admission of connections by the real binary: many players from one
// address (a large NAT, a load test) are all taken, however many of their
// requests are still on the way at once, while slow clients from one
// address are held back and players from elsewhere are served meanwhile.

#include "tests/support/icyTestClient.h"
#include "tests/support/loopbackPeers.h"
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

    static const std::string playerRequest;

private:
    icySource m_source;
    std::atomic<bool> m_feeding{true};
    std::thread m_feeder;
};

const std::string Admission::playerRequest =
    "GET /stream/1/ HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: NatPlayer\r\n\r\n";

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
    size_t heldEarly = 0, closedEarly = 0, closedLate = 0, openLate = 0;
    for (const slowClient &c : slow) {
        const bool closed = closedByServer(c.fd) || ::send(c.fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1;
        if (c.openedAt < 1.0)
            ++(closed ? closedEarly : heldEarly);
        else if (c.openedAt > 4.0)
            ++(closed ? closedLate : openLate);
        ::close(c.fd);
    }
    // The first ones were young when they came and are held to their
    // deadline; later ones found hundreds stalled and were closed. (A
    // second of slack on either side for a slow machine.)
    EXPECT_EQ(closedEarly, 0u);
    EXPECT_GE(heldEarly, 256u);
    EXPECT_EQ(openLate, 0u) << "slow clients were taken although hundreds had stalled";
    EXPECT_GE(closedLate, slowClients / 6);
    EXPECT_TRUE(waitForLog("256 connections from 127.0.0.1 have not finished their request within 2 seconds. "
                           "Closing new ones from there."))
        << log();
}

} // namespace
