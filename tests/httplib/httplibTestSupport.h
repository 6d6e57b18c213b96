#pragma once
// Shared pieces of the HTTP library tests: a fixture that counts open
// descriptors, a driver that slices a machine by hand until it waits for
// something that has not happened, and a scripted loopback peer.
#include "httplib/fsm.h"
#include "httplib/httpLibWait.h"
#include "platform/socketOps.h"
#include "tests/platform/socketPairs.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace httplibTest {

// The text of what fn throws, or "no exception".
template <class Fn>
std::string failureText(Fn fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        return e.what();
    }
    return "no exception";
}

inline int openDescriptorCount()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// Every test leaves as many descriptors open as it found.
class descriptorCheckedTest : public ::testing::Test {
protected:
    void SetUp() override { m_descriptorsAtStart = openDescriptorCount(); }
    void TearDown() override { EXPECT_EQ(openDescriptorCount(), m_descriptorsAtStart) << "a descriptor was left open"; }

private:
    int m_descriptorsAtStart = 0;
};

inline bool anyReady(const trigger &t)
{
    return httpLib::waitForSockets(t.readFds, t.writeFds, 0) > 0;
}

// Slices the machine as a runner would, without waiting: on while it asks to
// run again or what it waits for is ready, until it finishes, stop() holds,
// or it waits for something that has not happened yet.
template <class Machine>
trigger drive(Machine &machine, const std::function<bool()> &stop = nullptr, int maxSlices = 100000)
{
    trigger t;
    for (int i = 0; i < maxSlices; ++i) {
        t = machine.timeSlice();
        if (t.finished || (stop && stop()))
            return t;
        if (!t.runAgain && !anyReady(t))
            return t;
    }
    ADD_FAILURE() << "the machine never settled";
    return t;
}

// Bytes that have arrived at fd and wait to be read.
inline size_t queuedBytes(int fd)
{
    int queued = 0;
    return ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

// Until at least count bytes wait at fd (bounded).
inline void waitForQueued(int fd, size_t count)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (queuedBytes(fd) < count && std::chrono::steady_clock::now() < until)
        poll(nullptr, 0, 1);
    ASSERT_GE(queuedBytes(fd), count) << "bytes did not arrive";
}

inline void sendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (!testSockets::waitFor(fd, POLLOUT, 2000))
            throw std::runtime_error("peer never became writable");
    }
}

// Everything fd can read within timeoutMs of silence, up to the close.
inline std::string readAvailable(int fd, int timeoutMs = 200, bool *closed = nullptr)
{
    std::string got;
    char chunk[65536];
    if (closed)
        *closed = false;
    while (testSockets::waitFor(fd, POLLIN, timeoutMs)) {
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n <= 0) {
            if (closed && (n == 0 || errno != EAGAIN))
                *closed = true;
            if (n == 0 || errno != EAGAIN)
                break;
            continue;
        }
        got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// Reads one request head (and a body by Content-Length) from a blocking or
// non-blocking socket; empty when the peer closed or nothing came in time.
inline std::string readRequest(int fd, int timeoutMs = 5000)
{
    std::string got;
    char chunk[4096];
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t needed = std::string::npos;
    while (std::chrono::steady_clock::now() < until) {
        const size_t headEnd = got.find("\r\n\r\n");
        if (headEnd != std::string::npos && needed == std::string::npos) {
            needed = headEnd + 4;
            const size_t length = got.find("Content-Length:");
            if (length != std::string::npos && length < headEnd)
                needed += std::stoul(got.substr(length + 15));
        }
        if (needed != std::string::npos && got.size() >= needed)
            return got;
        if (!testSockets::waitFor(fd, POLLIN, 50))
            continue;
        const ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN))
            return got;
        if (n > 0)
            got.append(chunk, static_cast<size_t>(n));
    }
    return got;
}

// A loopback server on a thread of its own: for each of the connections it
// expects it accepts one and runs the script on it, then closes it. Bounded:
// it gives up on a connection that does not come within five seconds.
class scriptedServer {
public:
    using script = std::function<void(int fd)>;

    explicit scriptedServer(script perConnection, int connections = 1)
        : m_thread([this, perConnection, connections] { serve(perConnection, connections); })
    {
    }
    ~scriptedServer() { m_thread.join(); }
    scriptedServer(const scriptedServer &) = delete;
    scriptedServer &operator=(const scriptedServer &) = delete;

    int port() const { return m_listener.port; }
    int accepted() const { return m_accepted; }

private:
    void serve(const script &perConnection, int connections)
    {
        for (int i = 0; i < connections; ++i) {
            if (!testSockets::waitFor(m_listener.socket.fd, POLLIN, 5000))
                return;
            socketOps::endpoint peer;
            testSockets::ownedSocket connection(socketOps::acceptTHROW(m_listener.socket.fd, peer, false));
            ++m_accepted;
            perConnection(connection.fd);
        }
    }

    testSockets::loopbackListener m_listener;
    std::atomic<int> m_accepted{0};
    std::thread m_thread;
};

} // namespace httplibTest
