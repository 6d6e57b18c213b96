/*
 * Exercises the socket helpers against real kernel sockets on the loopback interface, so expected
 * errno values come from actual failures. Calls ending in THROW are checked by the text of their
 * exception, caught through thrownText, while the plain forms are checked by return value and by
 * what they leave in their output arguments. Sockets sit in ownedSocket, which closes them when a
 * test ends or an ASSERT leaves early. Non-blocking connects go through settleConnect, which
 * alternates checkConnect with a bounded poll.
 */
#include "platform/socketOps.h"

#include "platform/errnoText.h"
#include "platform/socketIO.h"
#include "tests/platform/socketPairs.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/resource.h>
#include <vector>

using testSockets::loopbackListener;
using testSockets::ownedSocket;
using testSockets::thrownText;
using testSockets::waitFor;

namespace {

// F_GETFD reads just the descriptor flags, so it has no effect on the socket and fails when the
// number is not open. Numbers are reused, so the answer means something only while nothing else
// has been opened since the close.
bool isOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// Follows a non-blocking connect until it is settled (bounded).
int settleConnect(socketOps::tSOCKET s, std::string &errorText)
{
    // Fifty rounds of at most 100 ms bound the wait to about five seconds. A connect still pending
    // then is returned as connectInProgress, which fails the caller's expectation instead of
    // hanging the run.
    for (int i = 0; i < 50; ++i) {
        const int state = socketOps::checkConnect(s, errorText);
        if (state != socketOps::connectInProgress)
            return state;
        // The poll result is ignored on purpose: ready or timed out, the next checkConnect
        // decides. A failed connect also wakes the poll, so a refusal does not cost the full 100
        // ms.
        waitFor(s, POLLOUT, 100);
    }
    return socketOps::connectInProgress;
}

TEST(SocketOps, ForgetClosesOnceAndLeavesTheInvalidValue)
{
    socketOps::tSOCKET none = socketOps::invalidSocket;
    socketOps::forgetTCPSocket(none);
    EXPECT_EQ(none, -1);

    socketOps::tSOCKET s = socketOps::createTCPSocketTHROW();
    // The number is copied first because forgetTCPSocket overwrites its argument with the invalid
    // value, and isOpen still needs the old one.
    const int fd = s;
    socketOps::forgetTCPSocket(s);
    EXPECT_EQ(s, -1);
    EXPECT_FALSE(isOpen(fd));
}

TEST(SocketOps, ErrorTexts)
{
    EXPECT_EQ(socketOps::errMsg(ECONNREFUSED), errnoText(ECONNREFUSED));
    EXPECT_EQ(socketOps::errMsg(98765), "error code 98765");
    // errMsg() without an argument reads errno, so nothing that could change errno may come
    // between these two lines.
    errno = EPIPE;
    EXPECT_EQ(socketOps::errMsg(), errnoText(EPIPE));
    EXPECT_TRUE(socketOps::wouldBlock(EAGAIN));
    EXPECT_TRUE(socketOps::wouldBlock(EWOULDBLOCK));
    EXPECT_FALSE(socketOps::wouldBlock(EINPROGRESS));
}

TEST(SocketOps, EndpointEqualityAndText)
{
    const socketOps::endpoint a("127.0.0.1", 8000);
    EXPECT_EQ(a, socketOps::endpoint("127.0.0.1", 8000));
    EXPECT_NE(a, socketOps::endpoint("127.0.0.1", 8001));
    EXPECT_NE(a, socketOps::endpoint("127.0.0.10", 8000));
    EXPECT_EQ(socketOps::endpointText(a), "127.0.0.1:8000");
}

TEST(SocketOps, BindAnyAddressAndBindFailures)
{
    ownedSocket any(socketOps::createTCPSocketTHROW());
    // Port 0 lets the kernel pick a free port and the empty address binds to all interfaces. The
    // chosen port is known only by asking the socket afterwards.
    socketOps::bindTHROW(any.fd, 0, "");
    socketOps::endpoint local;
    socketOps::getSockNameTHROW(any.fd, local);
    EXPECT_EQ(local.address, "0.0.0.0");
    EXPECT_GT(local.port, 0);

    // 192.0.2.1 is a documentation address no machine here holds.
    ownedSocket foreign(socketOps::createTCPSocketTHROW());
    // A failed bind leaves the socket unbound, so the same one serves both failures: first a
    // well-formed address that is not local, then text that is no numeric address.
    EXPECT_EQ(thrownText([&] { socketOps::bindTHROW(foreign.fd, 8000, "192.0.2.1"); }),
              "Could not bind to 192.0.2.1:8000 because " + errnoText(EADDRNOTAVAIL));
    EXPECT_EQ(thrownText([&] { socketOps::bindTHROW(foreign.fd, socketOps::endpoint("not.an.address", 80)); }),
              "Could not bind to not.an.address:80 because " + errnoText(EINVAL));
}

TEST(SocketOps, AcceptToleratesNothingPendingAndReportsThePeer)
{
    loopbackListener listener;
    // Without this the accept on an empty queue would block forever.
    socketOps::setNonblockTHROW(listener.socket.fd, true);
    socketOps::endpoint peer("untouched", 7);
    // The last argument decides what an empty queue means: true gives -1 and leaves peer as it
    // was, false turns the same EAGAIN into an exception.
    EXPECT_EQ(socketOps::acceptTHROW(listener.socket.fd, peer, true), -1);
    EXPECT_EQ(peer, socketOps::endpoint("untouched", 7));
    EXPECT_EQ(thrownText([&] { socketOps::acceptTHROW(listener.socket.fd, peer, false); }), errnoText(EAGAIN));

    ownedSocket client(socketOps::createTCPSocketTHROW());
    // This client is blocking, so 0 means the handshake is complete. The kernel finishes it from
    // the listen backlog, before accept is called.
    ASSERT_EQ(socketOps::connectTHROW(client.fd, "127.0.0.1", listener.port), 0);
    ASSERT_TRUE(waitFor(listener.socket.fd, POLLIN, 2000));
    ownedSocket accepted(socketOps::acceptTHROW(listener.socket.fd, peer, true));
    ASSERT_NE(accepted.fd, -1);
    socketOps::endpoint clientSide;
    socketOps::getSockNameTHROW(client.fd, clientSide);
    // The client's own local address and its ephemeral port are what the accepting side must see
    // as the peer.
    EXPECT_EQ(peer, clientSide);
    std::string address;
    int port = 0;
    EXPECT_EQ(socketOps::getPeerName(accepted.fd, address, port), 0);
    EXPECT_EQ(socketOps::endpoint(address, port), clientSide);
}

TEST(SocketOps, AcceptOnANonListeningSocketThrows)
{
    ownedSocket plain(socketOps::createTCPSocketTHROW());
    socketOps::endpoint peer;
    // Passing true here shows that the tolerance covers an empty queue and not other accept
    // errors.
    EXPECT_EQ(thrownText([&] { socketOps::acceptTHROW(plain.fd, peer, true); }),
              "Could not call accept() on socket because " + errnoText(EINVAL));
}

TEST(SocketOps, PeerNameOfAnUnconnectedSocketIsEmpty)
{
    ownedSocket s(socketOps::createTCPSocketTHROW());
    // Starting from non-empty values proves that a failed lookup clears both outputs, unlike
    // acceptTHROW, which keeps the old peer.
    std::string address = "x";
    int port = 9;
    EXPECT_EQ(socketOps::getPeerName(s.fd, address, port), -1);
    EXPECT_EQ(address, "");
    EXPECT_EQ(port, 0);
    EXPECT_EQ(thrownText([&] { socketOps::getPeerNameTHROW(s.fd, address, port); }), errnoText(ENOTCONN));
}

TEST(SocketOps, CheckConnectToAnAcceptingPort)
{
    loopbackListener listener;
    ownedSocket s(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(s.fd, true);
    const int started = socketOps::connectTHROW(s.fd, socketOps::endpoint("127.0.0.1", listener.port));
    // A loopback connect may finish at once or still be under way. Both are legal, and
    // connectTHROW must not throw for the second.
    EXPECT_TRUE(started == 0 || started == -1);
    std::string errorText = "unwritten";
    EXPECT_EQ(settleConnect(s.fd, errorText), socketOps::connectDone);
    EXPECT_EQ(errorText, "unwritten");
}

TEST(SocketOps, CheckConnectToARefusedPort)
{
    // A bound but not listening socket holds the port, so the refusal is sure.
    ownedSocket holder(socketOps::createTCPSocketTHROW());
    socketOps::bindTHROW(holder.fd, socketOps::endpoint("127.0.0.1", 0));
    socketOps::endpoint target;
    socketOps::getSockNameTHROW(holder.fd, target);

    ownedSocket s(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(s.fd, true);
    std::string errorText;
    // errCode has to be read directly after connectSocket, before another call can replace errno.
    if (socketOps::connectSocket(s.fd, target) == -1 && socketOps::errCode() != EINPROGRESS) {
        // Refused at once: the attempt is over, and checkConnect must not call it connected.
        EXPECT_EQ(socketOps::errCode(), ECONNREFUSED);
        EXPECT_EQ(socketOps::checkConnect(s.fd, errorText), socketOps::connectFailed);
    } else {
        EXPECT_EQ(settleConnect(s.fd, errorText), socketOps::connectFailed);
        EXPECT_EQ(errorText, errnoText(ECONNREFUSED));
    }

    // A fresh socket keeps this attempt independent of the one above, whose connect has already
    // failed.
    ownedSocket again(socketOps::createTCPSocketTHROW());
    const std::string text = thrownText([&] {
        // Blocking, so the refusal comes from connect() itself.
        socketOps::connectTHROW(again.fd, target);
    });
    EXPECT_EQ(text, "Could not connect to " + socketOps::endpointText(target) + " because " + errnoText(ECONNREFUSED));
}

TEST(SocketOps, CheckConnectOfANeverConnectedSocketIsAFailure)
{
    ownedSocket s(socketOps::createTCPSocketTHROW());
    socketOps::setNonblockTHROW(s.fd, true);
    std::string errorText;
    // No connect was made, so the socket has no pending error. A check that looked at SO_ERROR
    // alone would take it for connected.
    EXPECT_EQ(socketOps::checkConnect(s.fd, errorText), socketOps::connectFailed);
    EXPECT_FALSE(errorText.empty());
}

// Raises the soft descriptor limit for the test and puts it back afterwards.
class manyDescriptors {
public:
    // Leaves m_fds short when the limit cannot be raised or descriptors run out, and ready() then
    // reports false. The extra 200 leave room for the test's own sockets: a count of 1100 asks for
    // a limit of 1300.
    explicit manyDescriptors(size_t count)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit raised = m_saved;
        const rlim_t wanted = count + 200;
        if (raised.rlim_cur < wanted) {
            if (raised.rlim_max != RLIM_INFINITY && raised.rlim_max < wanted)
                return;
            raised.rlim_cur = wanted;
            if (setrlimit(RLIMIT_NOFILE, &raised) != 0)
                return;
        }
        const int base = open("/dev/null", O_RDONLY);
        if (base < 0)
            return;
        m_fds.push_back(base);
        // dup returns the lowest free number, so the fillers close all gaps. With 1100 of them
        // held, the next descriptor is at least 1100.
        while (m_fds.size() < count) {
            const int fd = dup(base);
            if (fd < 0)
                break;
            m_fds.push_back(fd);
        }
    }
    ~manyDescriptors()
    {
        for (const int fd : m_fds)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool ready(size_t count) const { return m_fds.size() == count; }

private:
    rlimit m_saved{};
    std::vector<int> m_fds;
};

TEST(SocketOps, DescriptorsAbove1024AreWaitedOn)
{
    constexpr size_t count = 1100;
    // Declared first so that it is destroyed last, after the sockets opened above its range are
    // closed.
    manyDescriptors filler(count);
    if (!filler.ready(count))
        GTEST_SKIP() << "cannot open " << count << " descriptors here";

    loopbackListener listener;
    ownedSocket client(socketOps::createTCPSocketTHROW());
    // Descriptors from 1024 up do not fit in the fd_set of select() on Linux, so the waits below
    // must work without one. The assertion makes sure the test really reaches that range.
    ASSERT_GE(client.fd, 1024);
    socketOps::setNonblockTHROW(client.fd, true);
    // The return value is not needed: -1 for a connect in progress is normal, and settleConnect
    // follows it to the end.
    socketOps::connectTHROW(client.fd, "127.0.0.1", listener.port);
    std::string errorText;
    ASSERT_EQ(settleConnect(client.fd, errorText), socketOps::connectDone) << errorText;

    socketOps::endpoint peer;
    ASSERT_TRUE(waitFor(listener.socket.fd, POLLIN, 2000));
    ownedSocket accepted(socketOps::acceptTHROW(listener.socket.fd, peer, false));
    ASSERT_GE(accepted.fd, 1024);
    socketOps::setNonblockTHROW(accepted.fd, true);
    ASSERT_EQ(send(client.fd, "hi\r\n", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(waitFor(accepted.fd, POLLIN, 2000));
    uniString::utf8 line;
    time_t last = time(nullptr);
    EXPECT_EQ(readHeaderLineWithTimeout(accepted.fd, line, last, "[SRC x]", 30, 2048), ioComplete);
    EXPECT_EQ(line, "hi\r\n");
}

TEST(SocketOps, NameLookups)
{
    EXPECT_EQ(socketOps::hostNameToAddress("127.0.0.1", 0), "127.0.0.1");
    EXPECT_EQ(socketOps::hostNameToAddress("localhost", 80), "127.0.0.1");
    // An empty name gives an empty result from the plain form, while the THROW form reports the
    // resolver's own error text.
    EXPECT_EQ(socketOps::hostNameToAddress("", 0), "");
    EXPECT_EQ(thrownText([] { socketOps::hostNameToAddressTHROW("", 0); }), gai_strerror(EAI_NONAME));

    std::string host = "untouched";
    EXPECT_EQ(socketOps::addressToHostName("127.0.0.1", 80, host), 0);
    EXPECT_FALSE(host.empty());
    host = "untouched";
    EXPECT_NE(socketOps::addressToHostName("", 80, host), 0);
    EXPECT_EQ(host, "untouched");
    EXPECT_EQ(thrownText([&] { socketOps::addressToHostNameTHROW(socketOps::endpoint("", 80), host); }),
              gai_strerror(EAI_NONAME));
}

TEST(SocketOps, SendBufferStopsWhenFullAndReportsAClosedPeer)
{
    testSockets::socketPair pair(testSockets::pairKind::localStream);
    // 8 MiB is meant to exceed what the socket buffers take while the far end reads nothing, so
    // the send has to stop partway.
    const std::vector<unsigned char> data(8 * 1024 * 1024, 'd');
    size_t sent = 0;
    EXPECT_FALSE(socketOps::sendBuffer(pair.near(), data.data(), data.size(), sent));
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, data.size());
    // Draining exactly the reported count shows that no byte was lost or counted twice when the
    // send stopped.
    EXPECT_EQ(pair.farDrain().size(), sent);

    // Closing through forgetTCPSocket also resets the field, so the pair's destructor does not
    // close the number a second time.
    socketOps::forgetTCPSocket(pair.farEnd.fd);
    EXPECT_EQ(thrownText([&] { socketOps::sendBuffer(pair.near(), data.data(), data.size(), sent); }),
              "Socket error " + std::to_string(EPIPE));
}

} // namespace
