#pragma once
// Connected, non-blocking socket pairs for the socket tests: a local stream
// pair and a loopback TCP connection, so behaviour is checked on both.

#include "platform/socketOps.h"

#include <chrono>
#include <ostream>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testSockets {

enum class pairKind { localStream, loopbackTcp };

// The message of the exception fn throws; fails the test when none comes.
template <typename Fn>
std::string thrownText(Fn fn)
{
    try {
        fn();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    ADD_FAILURE() << "no exception";
    return "";
}

inline void PrintTo(pairKind kind, std::ostream *out)
{
    *out << (kind == pairKind::localStream ? "local stream pair" : "loopback TCP pair");
}

inline std::string kindName(const testing::TestParamInfo<pairKind> &info)
{
    return info.param == pairKind::localStream ? "LocalStream" : "LoopbackTcp";
}

// Closes whatever it still holds.
struct ownedSocket {
    socketOps::tSOCKET fd = socketOps::invalidSocket;
    ownedSocket() = default;
    explicit ownedSocket(socketOps::tSOCKET s) : fd(s) {}
    ownedSocket(const ownedSocket &) = delete;
    ownedSocket &operator=(const ownedSocket &) = delete;
    ownedSocket(ownedSocket &&other) noexcept : fd(other.fd) { other.fd = socketOps::invalidSocket; }
    ~ownedSocket() { socketOps::forgetTCPSocket(fd); }
};

// A loopback listener on an ephemeral port.
struct loopbackListener {
    ownedSocket socket;
    int port = 0;
    loopbackListener()
    {
        socket.fd = socketOps::createTCPSocketTHROW();
        socketOps::bindTHROW(socket.fd, socketOps::endpoint("127.0.0.1", 0));
        socketOps::listenTHROW(socket.fd, 4);
        socketOps::endpoint local;
        socketOps::getSockNameTHROW(socket.fd, local);
        port = local.port;
    }
};

inline bool waitFor(socketOps::tSOCKET s, short events, int milliseconds)
{
    pollfd watched{s, events, 0};
    return poll(&watched, 1, milliseconds) == 1;
}

// Both ends non-blocking: "near" is the end under test, "far" the peer.
struct socketPair {
    ownedSocket nearEnd;
    ownedSocket farEnd;

    explicit socketPair(pairKind kind)
    {
        if (kind == pairKind::localStream) {
            int fds[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
                throw std::runtime_error("socketpair failed");
            nearEnd.fd = fds[0];
            farEnd.fd = fds[1];
        } else {
            loopbackListener listener;
            farEnd.fd = socketOps::createTCPSocketTHROW();
            if (socketOps::connectSocket(farEnd.fd, "127.0.0.1", listener.port) != 0)
                throw std::runtime_error("loopback connect failed");
            socketOps::endpoint peer;
            nearEnd.fd = socketOps::acceptTHROW(listener.socket.fd, peer, false);
        }
        socketOps::setNonblockTHROW(nearEnd.fd, true);
        socketOps::setNonblockTHROW(farEnd.fd, true);
    }

    socketOps::tSOCKET near() const { return nearEnd.fd; }
    socketOps::tSOCKET far() const { return farEnd.fd; }

    // Writes all of text from the far end, waiting while its buffer is full.
    void farWrite(const std::string &text) const
    {
        const size_t queuedBefore = nearQueued();
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = send(far(), text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += static_cast<size_t>(n);
            else if (!waitFor(far(), POLLOUT, 2000))
                throw std::runtime_error("far end never became writable");
        }
        // Let every loopback segment reach the near end before the test
        // reads: bytes the near end holds already make it readable at once,
        // and on a busy machine the new segments may still be on their way.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (nearQueued() < queuedBefore + text.size() && std::chrono::steady_clock::now() < until)
            poll(nullptr, 0, 1);
    }

    // Bytes that have reached the near end and wait there to be read.
    size_t nearQueued() const
    {
        int queued = 0;
        if (ioctl(near(), FIONREAD, &queued) != 0 || queued < 0)
            return 0;
        return static_cast<size_t>(queued);
    }

    // Everything the far end can read now.
    std::string farDrain() const
    {
        std::string got;
        char chunk[65536];
        for (;;) {
            const ssize_t n = recv(far(), chunk, sizeof(chunk), 0);
            if (n <= 0)
                return got;
            got.append(chunk, static_cast<size_t>(n));
        }
    }
};

} // namespace testSockets
