/*
 * Drives microServer over real loopback connections and checks what clients receive, what is
 * logged and what a time slice asks for. Some tests hand the server to a runner pool and judge it
 * from outside through the blocking client; others keep it on the stack and call timeSlice()
 * themselves, so that they decide when it accepts. Servers are first opened on port 0, where the
 * kernel picks a free port, and boundPort() tells which. The descriptor limit, the stop flag and
 * the pendingRequests table belong to the whole process, so a test that changes one puts it back.
 */
#include "core/microServer.h"

#include "core/globals.h"
#include "core/pendingRequests.h"
#include "core/threadedRunner.h"
#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

using coretest::runnerPool;
using coretest::thrownText;

namespace {

// A blocking loopback client whose reads give up after five seconds.
struct client {
    int fd = -1;
    int localPort = 0;
    explicit client(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(static_cast<uint16_t>(port));
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof(where)) != 0)
            throw std::runtime_error("connect failed");
        // The kernel chose the client's port during connect. peer() needs it, as the server's log
        // lines name the connection that way.
        sockaddr_in local{};
        socklen_t size = sizeof(local);
        getsockname(fd, reinterpret_cast<sockaddr *>(&local), &size);
        localPort = ntohs(local.sin_port);
    }
    ~client() { close(fd); }
    // With MSG_NOSIGNAL a server that has already closed makes the send fail instead of killing
    // the test process with SIGPIPE.
    void send(const std::string &text) const { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // What arrives before the server closes; "<timeout>" when it does not close.
    std::string readToClose() const
    {
        std::string got;
        char buffer[512];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n == 0)
                return got;
            // An expired SO_RCVTIMEO shows as EAGAIN or EWOULDBLOCK. Another error, such as a
            // reset, counts as the end and returns what came before it.
            if (n < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK ? "<timeout>" : got;
            got.append(buffer, static_cast<size_t>(n));
        }
    }
    std::string peer() const { return "127.0.0.1:" + std::to_string(localPort); }
};

class MicroServer : public ::testing::Test {
protected:
    coretest::logCapture log;
};


TEST_F(MicroServer, HandsARequestToTheHttpHandler)
{
    coretest::optionScope options{{"microserverdebug", "1"}};
    runnerPool pool(2);
    auto *server = new microServer("127.0.0.1", 0, 0x3F);
    // Read before the server is scheduled: from then on it runs on another thread and the test
    // leaves the pointer alone.
    const int port = server->boundPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(threadedRunner::scheduleRunnable(server));

    client c(port);
    c.send("GET / HTTP/1.0\r\n\r\n");
    // The HTTP handler took the connection: it answers the request itself.
    EXPECT_EQ(c.readToClose(), "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\n"
                               "Location:/index.html\r\n\r\n<html><head><title>Redirect</title></head><body>"
                               "Click <a href=\"/index.html\">HERE</a> for redirect.</body></html>");
    EXPECT_TRUE(log.waitFor("D [MICROSERVER] Connection received from " + c.peer()));
    // The message names the port that was asked for, 0, not the one the kernel chose.
    EXPECT_TRUE(log.waitFor("I [MICROSERVER] Listening for connection on port 0"));
}

TEST_F(MicroServer, AGetOnTheSourcePortIsClosedWithNothingSent)
{
    runnerPool pool(1);
    auto *server = new microServer("127.0.0.1", 0, 0x08);
    const int port = server->boundPort();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(server));
    client c(port);
    c.send("GET / HTTP/1.0\r\n");
    // Empty means closed: a connection left open would give "<timeout>" instead.
    EXPECT_EQ(c.readToClose(), "");
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("[SRC " + c.peer()), std::string::npos) << line;
}

TEST_F(MicroServer, APortInUseCannotBeOpened)
{
    microServer first("127.0.0.1", 0, 0x3F);
    const int port = first.boundPort();
    // first still holds the port, so the second bind must fail. Just the start of the message is
    // compared; the reason after "because" is left open.
    const std::string text = thrownText([&] { microServer second("127.0.0.1", port, 0x3F); });
    EXPECT_EQ(text.rfind("Error opening port " + std::to_string(port) + " because ", 0), 0u) << text;
}

TEST_F(MicroServer, TwoAddressesShareAPortOnlyWithReusePort)
{
    {
        microServer specific("127.0.0.1", 0, 0x19, true);
        const int port = specific.boundPort();
        EXPECT_NO_THROW(microServer any("", port, 0x27, true));
    }
    // Both servers of the block above are gone, so this pair starts on a fresh port, now without
    // the flag.
    microServer specific("127.0.0.1", 0, 0x19);
    const int port = specific.boundPort();
    EXPECT_THROW(microServer any("", port, 0x27), std::runtime_error);
}

TEST_F(MicroServer, EndsWhenTheServerStops)
{
    microServer server("127.0.0.1", 0, 0x3F);
    timeSliceResult r = server.timeSlice();
    EXPECT_FALSE(r.m_done);
    EXPECT_EQ(r.m_readSet.size(), 1u);
    // Reset straight after the slice, before the check, because servers in later tests would see
    // the flag too.
    setStopRequested(true);
    r = server.timeSlice();
    setStopRequested(false);
    EXPECT_TRUE(r.m_done);
}

// Lowers the descriptor limit and fills every free number below it, so the
// next descriptor the process asks for is refused with EMFILE.
class descriptorsExhausted {
public:
    descriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        // F_GETFD fails on a free number, so this ends as the highest open descriptor.
        int highest = 0;
        for (int fd = 0; fd < 4096; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                highest = fd;
        rlimit low = m_saved;
        // The soft limit is one more than the highest number that may be handed out. With 0, 1, 2
        // and 5 open the limit becomes 6, the fillers take 3 and 4, and the next open fails. The
        // hard limit stays, so release() can raise the soft one again.
        low.rlim_cur = static_cast<rlim_t>(highest + 1);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            m_fillers.push_back(fd);
    }
    ~descriptorsExhausted() { release(); }
    void release()
    {
        for (int fd : m_fillers)
            close(fd);
        // Emptied so that the destructor, after an explicit release(), does not close numbers that
        // may be in use again.
        m_fillers.clear();
        setrlimit(RLIMIT_NOFILE, &m_saved);
    }

private:
    rlimit m_saved;
    std::vector<int> m_fillers;
};

TEST_F(MicroServer, OutOfDescriptorsPausesAcceptingAndLogsOnce)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own while reporting";
#endif
    microServer server("127.0.0.1", 0, 0x3F);
    // Connected while descriptors are still to be had: the client needs one itself, and its
    // connection then waits in the listen queue for an accept that will fail.
    client c(server.boundPort());
    timeSliceResult first, second;
    {
        // The block gives the descriptors back before the checks and before the later slice that
        // has to accept.
        descriptorsExhausted exhausted;
        first = server.timeSlice();
        second = server.timeSlice();
    }
    // Out of the read set, called again after about one second.
    EXPECT_TRUE(first.m_readSet.empty());
    // The pause of 1000 ms is 1000000 microseconds; the lower bound leaves 100 ms for time already
    // spent.
    EXPECT_LE(timeoutMicroseconds(first), 1000000);
    EXPECT_GT(timeoutMicroseconds(first), 900000);
    EXPECT_TRUE(second.m_readSet.empty());
    EXPECT_GT(timeoutMicroseconds(second), 0);
    // Two slices ran without descriptors, but the second fell within the pause and must not report
    // again.
    size_t reports = 0;
    for (const std::string &line : log.lines())
        if (line.rfind("E [MICROSERVER] ", 0) == 0) {
            ++reports;
            EXPECT_NE(line.find("(new connections wait for 1000 ms)"), std::string::npos) << line;
        }
    EXPECT_EQ(reports, 1u);

    std::this_thread::sleep_for(microServer::exhaustionPause);
    // Tried again: the connection is accepted (and, with no runner to take
    // it, closed).
    const timeSliceResult resumed = server.timeSlice();
    EXPECT_EQ(resumed.m_readSet.size(), 1u);
    EXPECT_EQ(c.readToClose(), "");
}

// Unfinished requests hold descriptors that players and the administrator
// need: out of descriptors, the oldest of them are shut down (their tasks
// then close them) and accepting resumes soon.
TEST_F(MicroServer, OutOfDescriptorsShedsTheOldestUnfinishedRequests)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own while reporting";
#endif
    pendingRequests &table = pendingRequests::instance();
    const size_t savedLimit = table.descriptorLimit();
    table.setDescriptorLimit(1024);   // sheds 64 at a time
    // Declared before slots, so destroyed after them: the slots go while their sockets still
    // exist.
    std::vector<std::unique_ptr<coretest::socketPair>> idle;
    std::vector<std::unique_ptr<pendingRequestSlot>> slots;
    const auto acceptedAt = pendingRequests::clock::now();
    // Request i is i ms younger than the first, so 0 to 63 are the oldest 64 and 64 to 69 must
    // survive. The three addresses alternate, which shows that age decides and not the address.
    for (int i = 0; i < 70; ++i) {
        idle.push_back(std::make_unique<coretest::socketPair>());
        slots.push_back(std::make_unique<pendingRequestSlot>(uniString::utf8("10.26.0." + std::to_string(i % 3)),
                                                             uniString::utf8("[t]"), idle.back()->ours,
                                                             acceptedAt + std::chrono::milliseconds(i)));
    }
    microServer server("127.0.0.1", 0, 0x3F);
    client c(server.boundPort());
    timeSliceResult paused;
    {
        descriptorsExhausted exhausted;
        paused = server.timeSlice();
    }
    table.setDescriptorLimit(savedLimit);
    for (int i = 0; i < 70; ++i)
        EXPECT_EQ(slots[i]->shed(), i < 64) << "request " << i;
    EXPECT_TRUE(idle[0]->peerSeesClose());
    EXPECT_TRUE(idle[63]->peerSeesClose());
    // The first survivor. Nothing is expected to arrive here, so the wait is kept short.
    EXPECT_FALSE(idle[64]->peerSeesClose(std::chrono::milliseconds(50)));
    EXPECT_TRUE(paused.m_readSet.empty());
    EXPECT_GT(timeoutMicroseconds(paused), 0);
    // At most 100 ms, against the full second of the test above, where there was no request to
    // shed.
    EXPECT_LE(timeoutMicroseconds(paused), 100000) << "tried again soon";
    EXPECT_TRUE(log.waitForMatch([](const std::string &line) {
        return line.rfind("E [MICROSERVER] ", 0) == 0 &&
               line.find("Too many open files (closed the 64 oldest unfinished requests, so that new connections "
                         "get in)") != std::string::npos;
    }));
}

} // namespace

TEST_F(MicroServer, ABurstOfConnectionsIsTakenInOneSlice)
{
    coretest::optionScope options{{"microserverdebug", "1"}};
    runnerPool pool(1);
    microServer server("127.0.0.1", 0, 0x3F);
    // More than the old queue of 4 wait before the listener runs at all.
    std::vector<std::unique_ptr<client>> clients;
    // The connects succeed before any accept, since the kernel completes them into the listen
    // queue.
    for (int i = 0; i < 20; ++i)
        clients.push_back(std::make_unique<client>(server.boundPort()));
    // The server was not scheduled, so this is its one slice: all 20 clients, told apart by their
    // ports, must show up in the log from it.
    server.timeSlice();
    for (const auto &c : clients)
        EXPECT_TRUE(log.waitFor("D [MICROSERVER] Connection received from " + c->peer())) << c->peer();
}
