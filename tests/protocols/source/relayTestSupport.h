#pragma once
// A fake upstream server for the relay tests: a loopback listener whose
// connections the test reads and answers by hand, every wait bounded.
#include "config/config.h"
#include "core/globals.h"
#include "protocols/source/relayFactory.h"
#include "tests/core/coreTestSupport.h"
#include "tests/platform/socketPairs.h"
#include "tests/protocols/handlerTestSupport.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

namespace relaytest {

using testSockets::ownedSocket;

// One accepted connection, blocking, seen from the upstream's side.
class upstreamConnection {
public:
    explicit upstreamConnection(socketOps::tSOCKET fd) : m_socket(fd) {}

    // The bytes up to and including the blank line that ends a request head;
    // what arrived before a close or the time-out otherwise.
    std::string readRequest(int milliseconds = 5000)
    {
        std::string got;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (got.find("\r\n\r\n") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !testSockets::waitFor(m_socket.fd, POLLIN, static_cast<int>(left.count())))
                break;
            char byte;
            if (::recv(m_socket.fd, &byte, 1, 0) != 1)
                break;
            got += byte;
        }
        return got;
    }

    // False when the relay has gone away.
    bool send(const std::string &bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(m_socket.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // True when the relay closes its end within the time.
    bool seesClose(int milliseconds = 5000)
    {
        char buffer[4096];
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < until) {
            if (!testSockets::waitFor(m_socket.fd, POLLIN, 50))
                continue;
            const ssize_t n = ::recv(m_socket.fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return true;
        }
        return false;
    }

    void close() { socketOps::forgetTCPSocket(m_socket.fd); }
    socketOps::tSOCKET fd() const noexcept { return m_socket.fd; }

private:
    ownedSocket m_socket;
};

class fakeUpstream {
public:
    int port() const noexcept { return m_listener.port; }
    std::string url(const std::string &path = "/live") const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

    // The next connection, or null when none comes within the time.
    std::unique_ptr<upstreamConnection> accept(int milliseconds = 5000)
    {
        if (!testSockets::waitFor(m_listener.socket.fd, POLLIN, milliseconds))
            return nullptr;
        socketOps::endpoint peer;
        const socketOps::tSOCKET fd = socketOps::acceptTHROW(m_listener.socket.fd, peer, true);
        if (fd < 0)
            return nullptr;
        socketOps::setNonblockTHROW(fd, false);
        return std::make_unique<upstreamConnection>(fd);
    }

private:
    testSockets::loopbackListener m_listener;
};

// The server's identity as start-up sets it, for the relay's request;
// put back at the end of the test.
class userAgentScope {
public:
    userAgentScope() : m_saved(g_userAgent) { g_userAgent = g_userAgentBase + getVersionString(); }
    ~userAgentScope() { g_userAgent = m_saved; }
    userAgentScope(const userAgentScope &) = delete;
    userAgentScope &operator=(const userAgentScope &) = delete;

private:
    uniString::utf8 m_saved;
};

inline config::streamConfig relayOf(const std::string &url, uint32_t id)
{
    return config::streamConfig(id, "", "", uniString::utf8(url), 0, "", "", "", true, true);
}

// A relay stream on a local socket pair, handed over as the relay
// connection would: its peer end plays the upstream "up.example:8002".
template <typename Task>
struct pairedRelay {
    coretest::socketPair pair;
    std::unique_ptr<Task> relay;

    // The hand-over for the task to be made from; the task owns the socket.
    relayHandOver handOver(uint32_t id, const std::string &path, const textMap &headers)
    {
        relayHandOver h;
        h.socket = pair.ours;
        pair.ours = -1;
        h.stream = relayOf("http://up.example:8002" + path, id);
        h.host = "up.example";
        h.port = 8002;
        h.path = uniString::utf8(path);
        h.headers = headers;
        return h;
    }

    // Sends from the upstream's end and runs the task until it settles.
    timeSliceResult send(const std::string &bytes)
    {
        if (!bytes.empty())
            pair.send(bytes);
        return handlertest::drive(*relay);
    }
};

// What one call of a runner does with the task: slices while it asks to run
// again, up to a bound far above any sane chain. The last result.
inline timeSliceResult oneRunnerCall(runnable &task, int *slices = nullptr)
{
    timeSliceResult result;
    int calls = 0;
    do {
        result = task.timeSlice();
    } while (result.m_runAgain && ++calls < 1000000);
    if (slices)
        *slices = calls;
    return result;
}

// A free loopback port that nothing listens on: connecting is refused.
inline int refusingPort()
{
    testSockets::loopbackListener gone;
    return gone.port;   // closed again as it goes
}

} // namespace relaytest
