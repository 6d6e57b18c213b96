/*
 * Drives a non-blocking loopback socket with poll and picks ports for servers under test. Each
 * timed read turns its time-out into a deadline, lets fill append received bytes to m_pending and
 * hands bytes out through take, so what one read leaves over serves the next. connect must succeed
 * before send can work; close drops the descriptor together with the buffered bytes.
 */
#include "tests/support/rawClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <mutex>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testSupport {

using clock = std::chrono::steady_clock;

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Clamps at 0 because poll takes a negative time-out as waiting without limit.
int remainingMs(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// True when the descriptor became ready for events before the deadline.
bool waitReady(int fd, short events, clock::time_point deadline)
{
    // The remaining time is worked out afresh on each round, so a signal that interrupts poll does
    // not lengthen the wait.
    for (;;) {
        pollfd entry{fd, events, 0};
        const int n = ::poll(&entry, 1, remainingMs(deadline));
        // poll also reports errors and hang-ups that were not asked for, so ready does not mean
        // healthy; the caller's next socket call finds out.
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// Binds a fresh socket to the loopback port (0: any) and returns the port, or
// -1. The socket is closed again at once.
int tryBind(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address = loopback(port);
    int result = -1;
    socklen_t length = sizeof address;
    // getsockname is needed for port 0, where the kernel chooses the number; otherwise it gives
    // back the port asked for.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        result = ntohs(address.sin_port);
    ::close(fd);
    return result;
}

// The first port the kernel hands out to outgoing connections and to
// binds on port 0 (the lower end of ip_local_port_range).
int ephemeralLow()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low))
        return 32768;
    return low;
}

// A port nothing was bound to a moment ago. Chosen at random below the
// ephemeral range where there is room: there no outgoing connection of a
// test running alongside (nor the kernel's pick for another test's port 0)
// can take it before the server binds it.
int pickPort()
{
    constexpr int lowest = 10000;
    // Stopping 2 below the ephemeral range keeps port + 1 out of it too, for freePortPair: with a
    // low end of 32768 the highest pick is 32766, and its partner is 32767.
    const int high = ephemeralLow() - 2;
    // With too few ports below the range the kernel picks instead: a low end of 10500 gives high
    // 10498, a span of 498.
    if (high - lowest < 1000)
        return tryBind(0);
    static std::mutex lock;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(lowest, high);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int candidate;
        {
            // The lock covers just the shared generator; the bind attempt runs outside it.
            std::lock_guard<std::mutex> hold(lock);
            candidate = pick(random);
        }
        const int port = tryBind(candidate);
        if (port > 0)
            return port;
    }
    return tryBind(0);
}

} // namespace

int freePort()
{
    return pickPort();
}

int freePortPair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = freePort();
        // Port 65535 is ruled out because it has no successor. The first port is already released
        // here, so both are merely known to have been free a moment ago.
        if (port > 0 && port < 65535 && tryBind(port + 1) == port + 1)
            return port;
    }
    return -1;
}

bool waitForListening(int port, milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    do {
        // A fresh client each round, closed by its destructor, so a listening server sees one
        // short connection without data. The loop tests the deadline last, so even a zero time-out
        // makes one attempt.
        rawClient probe;
        if (probe.connect(port, milliseconds(200)))
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    } while (clock::now() < deadline);
    return false;
}

rawClient::~rawClient()
{
    close();
}

bool rawClient::connect(int port, milliseconds timeout)
{
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return false;
    const sockaddr_in address = loopback(port);
    if (::connect(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return true;
    int error = errno;
    // A non-blocking connect becomes writable when it finishes, whether it worked or not; SO_ERROR
    // then holds the outcome, with 0 for success.
    if (error == EINPROGRESS && waitReady(m_fd, POLLOUT, clock::now() + timeout)) {
        socklen_t length = sizeof error;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
            return true;
    }
    close();
    return false;
}

bool rawClient::send(std::string_view bytes, milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    while (m_fd >= 0 && !bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would by default end the test process.
        const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            bytes.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitReady(m_fd, POLLOUT, deadline))
            continue;
        return false;
    }
    // Sending nothing succeeds exactly when the client is connected.
    return m_fd >= 0;
}

void rawClient::shutdownWrite()
{
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_WR);
}

void rawClient::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    // Without this, a client that connects again would read left-over bytes of the previous
    // connection.
    m_pending.clear();
}

rawClient::readStatus rawClient::fill(clock::time_point deadline)
{
    if (m_fd < 0)
        return readStatus::error;
    // Tries recv before waiting, so bytes the kernel already holds are returned even when the
    // deadline has passed.
    for (;;) {
        char buffer[16384];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got > 0) {
            m_pending.append(buffer, static_cast<size_t>(got));
            return readStatus::done;
        }
        if (got == 0)
            return readStatus::closed;
        if (errno == EINTR)
            continue;
        // A reset counts as closed, like an orderly end of stream, so callers need not tell the
        // two apart.
        if (errno == ECONNRESET)
            return readStatus::closed;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return readStatus::error;
        if (!waitReady(m_fd, POLLIN, deadline))
            return readStatus::timedOut;
    }
}

std::string rawClient::take(size_t count)
{
    std::string head = m_pending.substr(0, count);
    m_pending.erase(0, count);
    return head;
}

rawClient::readResult rawClient::readSome(milliseconds timeout)
{
    readResult result;
    // Buffered bytes are returned at once without touching the socket, so this can succeed after
    // the peer has closed.
    result.status = m_pending.empty() ? fill(clock::now() + timeout) : readStatus::done;
    result.data = take(m_pending.size());
    return result;
}

rawClient::readResult rawClient::readExactly(size_t count, milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    readResult result;
    result.status = readStatus::done;
    while (m_pending.size() < count && result.status == readStatus::done)
        result.status = fill(deadline);
    // On failure this hands out the shorter remainder: asked for 10 with 6 received before the
    // peer closes, data holds those 6 and status is closed.
    result.data = take(count);
    if (result.data.size() == count)
        result.status = readStatus::done;
    return result;
}

rawClient::readResult rawClient::readUntil(std::string_view needle, milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    readResult result;
    result.status = readStatus::done;
    size_t found;
    while ((found = m_pending.find(needle)) == std::string::npos && result.status == readStatus::done)
        result.status = fill(deadline);
    if (found != std::string::npos) {
        result.status = readStatus::done;
        // With "OK\n12" pending and "\n" as needle, found is 2, so take(3) returns "OK\n" and "12"
        // stays in m_pending.
        result.data = take(found + needle.size());
    } else {
        result.data = take(m_pending.size());
    }
    return result;
}

rawClient::readResult rawClient::readToClose(milliseconds timeout, size_t maxBytes)
{
    const auto deadline = clock::now() + timeout;
    readResult result;
    readStatus status = readStatus::done;
    while (status == readStatus::done && m_pending.size() < maxBytes)
        status = fill(deadline);
    // Stopping at the cap is a failure: the peer sent more than the test allows.
    result.status = status == readStatus::closed ? readStatus::done
                    : status == readStatus::done ? readStatus::error
                                                 : status;
    // One fill can append up to 16384 bytes and overshoot the cap; with a cap of 10 and 16 bytes
    // received, 10 are returned and 6 stay buffered.
    result.data = take(maxBytes);
    return result;
}

} // namespace testSupport
