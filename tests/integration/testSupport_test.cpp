// The test-support library itself: the raw client's buffering and deadlines
// against a local listener, and the log-line parser.

#include "tests/support/testSupport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// Listens on a free loopback port; serve() accepts one connection, writes the
// given chunks with a pause between them and closes.
class chunkServer {
public:
    // Binds with port 0, so the kernel picks a free port, and getsockname() then reads it back
    // into address. The socket is already listening when the constructor returns, so a client that
    // connects before the thread reaches accept() waits in the backlog instead of being refused.
    chunkServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~chunkServer()
    {
        // The thread uses m_fd and this, so it has to end before the descriptor is closed. The
        // join also waits for accept() to return, so a test that calls serve() must let a client
        // connect.
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }
    // Returns at once while a thread does the work. Call it once per object: assigning to m_thread
    // while it is still joinable would end the process.
    void serve(std::vector<std::string> chunks, std::chrono::milliseconds pause, bool closeAfter = true)
    {
        // The chunks are captured by copy because the thread outlives this call.
        m_thread = std::thread([this, chunks, pause, closeAfter] {
            const int peer = ::accept(m_fd, nullptr, nullptr);
            for (const std::string &chunk : chunks) {
                ::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL);
                // The pause follows the last chunk too, so the close comes one pause after the
                // final bytes.
                std::this_thread::sleep_for(pause);
            }
            // Keeps the connection open and silent for half a second, so that a client's own
            // deadline can run out first.
            if (!closeAfter)
                std::this_thread::sleep_for(500ms);
            ::close(peer);
        });
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

} // namespace

TEST(RawClient, ReadUntilKeepsWhatFollowsTheNeedle)
{
    chunkServer server;
    // The needle straddles two chunks and the second one also carries "body", so readUntil() has
    // to join what arrives and keep the surplus for readExactly().
    server.serve({"HTTP/1.0 200 OK\r\nA:", "1\r\n\r\nbody", "-rest"}, 20ms);
    rawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    const auto head = client.readUntil("\r\n\r\n", 2s);
    EXPECT_TRUE(head.ok());
    EXPECT_EQ(head.data, "HTTP/1.0 200 OK\r\nA:1\r\n\r\n");
    const auto four = client.readExactly(4, 2s);
    EXPECT_TRUE(four.ok());
    EXPECT_EQ(four.data, "body");
    const auto rest = client.readToClose(2s);
    EXPECT_TRUE(rest.ok());
    EXPECT_EQ(rest.data, "-rest");
}

TEST(RawClient, ReportsCloseAndTimeOutWithWhatArrived)
{
    chunkServer server;
    server.serve({"partial"}, 0ms);
    rawClient client;
    ASSERT_TRUE(client.connect(server.port()));
    const auto missing = client.readUntil("never", 2s);
    EXPECT_EQ(missing.status, rawClient::readStatus::closed);
    EXPECT_EQ(missing.data, "partial");

    chunkServer silent;
    silent.serve({}, 0ms, false);
    rawClient waiting;
    ASSERT_TRUE(waiting.connect(silent.port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waiting.readSome(100ms).status, rawClient::readStatus::timedOut);
    // The server closes only after 500ms, so a return within 400ms must come from the client's
    // 100ms deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(RawClient, ConnectToClosedPortFails)
{
    const int port = freePort();
    ASSERT_GT(port, 0);
    rawClient client;
    EXPECT_FALSE(client.connect(port, 500ms));
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(waitForListening(port, 100ms));
}

TEST(FreePort, PairLeavesBothPortsFree)
{
    const int base = freePortPair();
    ASSERT_GT(base, 0);
    // Binding each port in turn shows that nothing holds it any more.
    for (int port : {base, base + 1}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << port;
        ::close(fd);
    }
}

TEST(LogLines, ParsesCompleteLinesOnly)
{
    // Of the four lines, "garbage" has no fields and the last one lacks its newline, so two
    // remain. An empty text after "msg:" still counts as a line.
    const auto lines = parseLogLines("2011-07-18 09:05:01\tI\tmsg:<***>\tLogger startup\n"
                                     "garbage\n"
                                     "2011-07-18 09:05:02\tE\tmsg:\n"
                                     "2011-07-18 09:05:03\tW\tmsg:half");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].timestamp, "2011-07-18 09:05:01");
    EXPECT_EQ(lines[0].kind, 'I');
    // Only the first two tabs and "msg:" delimit fields; a later tab stays in the text.
    EXPECT_EQ(lines[0].text, "<***>\tLogger startup");
    EXPECT_EQ(lines[1].kind, 'E');
    EXPECT_EQ(lines[1].text, "");
}

TEST(ServerConfig, WritesLoopbackDefaultsAndOverrides)
{
    tempDir dir;
    serverConfig config(dir.path());
    config.set("portbase", "9100").set("maxuser", "3").remove("publicserver").addLine("# note");
    const std::string text = readFile(config.write());
    EXPECT_NE(text.find("portbase=9100\n"), std::string::npos);
    EXPECT_NE(text.find("srcip=127.0.0.1\n"), std::string::npos);
    EXPECT_NE(text.find("logfile=" + (dir.path() / "tw_vive2.log").string() + "\n"), std::string::npos);
    // One needle spans both lines, so this also checks that the added line directly follows the
    // maxuser override.
    EXPECT_NE(text.find("maxuser=3\n# note\n"), std::string::npos);
    EXPECT_EQ(text.find("publicserver"), std::string::npos);
}
