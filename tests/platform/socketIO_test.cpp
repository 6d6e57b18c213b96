/*
 * Tests timed reads and writes on non-blocking sockets, where the caller keeps the state between
 * calls: the partial line or packet, the bytes remaining and the time of last activity. A call
 * reports completion, the seconds left, or an endless wait when the time-out is off; failures are
 * exceptions whose text starts with the prefix. Most tests run over both a local stream pair and
 * loopback TCP, with the test playing the far end by hand. The last group leaves out the explicit
 * limits, so they come from the global configuration.
 */
#include "platform/socketIO.h"

#include "config/config.h"
#include "platform/errnoText.h"
#include "tests/platform/socketPairs.h"
#include "tests/support/tempDir.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <cstdio>
#include <sys/socket.h>
#include <vector>

using testSockets::pairKind;
using testSockets::thrownText;
using testSockets::socketPair;
using uniString::utf8;

namespace {

const utf8 prefix("[DST 127.0.0.1:5000]");
constexpr int timeout = 30;

class TimedIO : public testing::TestWithParam<pairKind> {
protected:
    socketPair pair{GetParam()};
    // Passed by reference to the calls, which compare it with the clock and move it forward when
    // bytes pass.
    time_t last = time(nullptr);

    int readLine(utf8 &line, size_t limit = 2048, int seconds = timeout)
    {
        return readHeaderLineWithTimeout(pair.near(), line, last, prefix, seconds, limit);
    }
};

INSTANTIATE_TEST_SUITE_P(Pairs, TimedIO, testing::Values(pairKind::localStream, pairKind::loopbackTcp),
                         testSockets::kindName);

// --- header lines ---

TEST_P(TimedIO, HeaderLineLimitCountsCrLf)
{
    constexpr size_t limit = 16;
    struct { size_t length; bool accepted; } cases[] = {{limit - 1, true}, {limit, true}, {limit + 1, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // A refused line may leave bytes in its socket, so each length gets a new pair.
        socketPair fresh(GetParam());
        // The two bytes of the line end count: for a length of 16, 14 letters are followed by CR
        // and LF.
        const std::string text = std::string(c.length - 2, 'h') + "\r\n";
        fresh.farWrite(text);
        utf8 line;
        if (c.accepted) {
            EXPECT_EQ(readHeaderLineWithTimeout(fresh.near(), line, last, prefix, timeout, limit), ioComplete);
            EXPECT_EQ(line, text.c_str());
        } else {
            EXPECT_EQ(thrownText([&] { readHeaderLineWithTimeout(fresh.near(), line, last, prefix, timeout, limit); }),
                      toStdString(prefix) + " protocol header line is too large");
        }
    }
}

TEST_P(TimedIO, PartLineOverTheLimitFailsBeforeItsLineFeed)
{
    pair.farWrite(std::string(16, 'x'));
    utf8 line;
    // All 16 bytes are already in the line, yet the limit is not exceeded. The seventeenth byte
    // makes the next call throw, without waiting for a line feed that might never come.
    EXPECT_NE(readLine(line, 16), ioComplete);  // at the limit, still waiting
    EXPECT_EQ(line.size(), 16u);
    pair.farWrite("y");
    EXPECT_EQ(thrownText([&] { readLine(line, 16); }), toStdString(prefix) + " protocol header line is too large");
}

TEST_P(TimedIO, LineSplitAcrossTwoWritesIsKeptUntilItsLineFeed)
{
    utf8 line;
    pair.farWrite("GET / HT");
    // The full time is returned because the bytes just read restarted the clock. The part stays in
    // line, and the next call appends to it, so the caller must not clear it in between.
    EXPECT_EQ(readLine(line), timeout);
    EXPECT_EQ(line, "GET / HT");
    pair.farWrite("TP/1.0\r\nHost: x\r\n");
    EXPECT_EQ(readLine(line), ioComplete);
    EXPECT_EQ(line, "GET / HTTP/1.0\r\n");
    // Nothing after the line feed was taken from the socket.
    line.clear();
    EXPECT_EQ(readLine(line), ioComplete);
    EXPECT_EQ(line, "Host: x\r\n");
}

TEST_P(TimedIO, LineFedByteByByte)
{
    const std::string text = "icy-name:x\n";
    utf8 line;
    for (size_t i = 0; i < text.size(); ++i) {
        pair.farWrite(text.substr(i, 1));
        // Only the line feed, the last byte of the text, completes the line.
        EXPECT_EQ(readLine(line), i + 1 == text.size() ? ioComplete : timeout) << i;
    }
    EXPECT_EQ(line, text.c_str());
}

TEST_P(TimedIO, ByteVectorLineBehavesLikeText)
{
    pair.farWrite("ab");
    std::vector<unsigned char> line;
    EXPECT_EQ(readHeaderLineWithTimeout(pair.near(), line, last, prefix, timeout, 2048), timeout);
    pair.farWrite("\nz");
    // The z behind the line feed must not end up in the vector.
    EXPECT_EQ(readHeaderLineWithTimeout(pair.near(), line, last, prefix, timeout, 2048), ioComplete);
    EXPECT_EQ(std::string(line.begin(), line.end()), "ab\n");
}

TEST_P(TimedIO, EndOfFileMidLine)
{
    pair.farWrite("abc");
    socketOps::forgetTCPSocket(pair.farEnd.fd);
    utf8 line;
    EXPECT_EQ(thrownText([&] { readLine(line); }), toStdString(prefix) + " Remote socket closed while waiting for data");
    // Bytes read before the end of the stream stay in the line even though the call throws.
    EXPECT_EQ(line, "abc");
}

TEST_P(TimedIO, WouldBlockIsNeverCompleteWithTheTimeOutOff)
{
    utf8 line;
    // A time-out of 0 turns the limit off, so there are no seconds left to report.
    EXPECT_EQ(readLine(line, 2048, 0), ioWaitForever);
    pair.farWrite("part");
    EXPECT_EQ(readLine(line, 2048, 0), ioWaitForever);
    size_t wanted = 10;
    char buffer[10];
    EXPECT_EQ(readDataWithTimeout(pair.near(), buffer, 0, wanted, last, prefix, 0), ioWaitForever);
    // Long idle does not matter when the time-out is off.
    last -= 100000;
    pair.farWrite("\n");
    EXPECT_EQ(readLine(line, 2048, 0), ioComplete);
}

// --- time-out rules ---

TEST_P(TimedIO, SecondsLeftCountFromTheLastActivity)
{
    utf8 line;
    last = time(nullptr) - 10;
    const int left = readLine(line);
    // Ten idle seconds out of 30 leave 20, or 19 if the clock ticks over between the two readings.
    EXPECT_GE(left, timeout - 11);
    EXPECT_LE(left, timeout - 10);
    // A byte that arrives restarts the clock.
    pair.farWrite("a");
    const time_t before = time(nullptr);
    EXPECT_EQ(readLine(line), timeout);
    EXPECT_GE(last, before);
}

TEST_P(TimedIO, TimeOutTextsAndTheSocketIsLeftAlone)
{
    pair.farWrite("waiting\n");
    // One second past the limit of 30. Data is ready to read and the socket can take a send, so an
    // error here shows that the time is checked before any bytes are moved.
    const time_t stale = time(nullptr) - 31;
    struct { const char *name; std::function<void(time_t &)> call; const char *verb; } cases[] = {
        {"line", [&](time_t &t) { utf8 l; readHeaderLineWithTimeout(pair.near(), l, t, prefix, timeout, 2048); }, "for"},
        {"data", [&](time_t &t) { char b[4]; size_t n = 4; readDataWithTimeout(pair.near(), b, 0, n, t, prefix, timeout); }, "for"},
        {"packet", [&](time_t &t) { std::vector<unsigned char> p; readPacketWithTimeout(pair.near(), p, 4, t, prefix, timeout); }, "for"},
        {"send", [&](time_t &t) { const char *d = "x"; size_t n = 1; sendDataWithTimeout(pair.near(), d, n, t, prefix, timeout); }, "to send"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, which must come back unchanged because a timed-out call
        // is no activity.
        time_t lastActivity = stale;
        const time_t before = time(nullptr);
        const std::string text = thrownText([&] { c.call(lastActivity); });
        const std::string start = toStdString(prefix) + " Timeout waiting " + c.verb + " data (";
        ASSERT_EQ(text.substr(0, start.size()), start);
        long long now = 0, shownLast = 0, idle = 0;
        int tail = 0;
        // %n stores how far the match got and is not counted in the result of 3. If the closing
        // bracket does not match, tail stays 0 and the length check below fails; text after the
        // bracket fails it too.
        ASSERT_EQ(std::sscanf(text.c_str() + start.size(), "%lld %lld[%lld] )%n", &now, &shownLast, &idle, &tail), 3)
            << text;
        EXPECT_EQ(start.size() + static_cast<size_t>(tail), text.size()) << text;
        EXPECT_GE(now, before);
        EXPECT_LE(now, time(nullptr));
        EXPECT_EQ(shownLast, stale);
        EXPECT_EQ(idle, now - stale);
        EXPECT_EQ(lastActivity, stale);
    }
    EXPECT_EQ(pair.farDrain(), "");  // the send case sent nothing
    utf8 line;
    EXPECT_EQ(readLine(line), ioComplete);  // the reading cases took nothing
    EXPECT_EQ(line, "waiting\n");
}

// --- sending ---

TEST_P(TimedIO, SendIntoAFullBufferKeepsExactBookkeeping)
{
    // A small send buffer keeps the 1 MiB payload from going out in one call.
    int small = 4096;
    setsockopt(pair.near(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string payload(1024 * 1024, '\0');
    // i * 7 alone would repeat every 256 bytes; the slower i / 251 term shifts the pattern, so a
    // lost or repeated block shows in the comparison.
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 7 + i / 251);

    const char *next = payload.data();
    size_t remaining = payload.size();
    last = time(nullptr) - 5;
    const time_t before = time(nullptr);
    // Part of the payload went out, which restarts the clock: the full 30 seconds are left
    // although last was 5 seconds old.
    ASSERT_EQ(sendDataWithTimeout(pair.near(), next, remaining, last, prefix, timeout), timeout);
    ASSERT_GT(remaining, 0u);
    ASSERT_LT(remaining, payload.size());
    // The pointer and the remaining count must move together, as the next call resumes from them.
    EXPECT_EQ(static_cast<size_t>(next - payload.data()), payload.size() - remaining);
    EXPECT_GE(last, before);

    std::string received = pair.farDrain();
    EXPECT_EQ(received.size(), payload.size() - remaining);
    // The bound on rounds turns a transfer that makes no progress into a failed assertion instead
    // of an endless loop.
    for (int rounds = 0; remaining > 0 && rounds < 100000; ++rounds) {
        const size_t beforeCall = remaining;
        const int result = sendDataWithTimeout(pair.near(), next, remaining, last, prefix, timeout);
        EXPECT_EQ(result == ioComplete, remaining == 0);
        EXPECT_EQ(static_cast<size_t>(next - payload.data()), payload.size() - remaining);
        received += pair.farDrain();
        // Without progress, wait for room in the socket instead of spinning through the rounds.
        if (remaining == beforeCall)
            testSockets::waitFor(pair.near(), POLLOUT, 100);
    }
    ASSERT_EQ(remaining, 0u);
    // Over TCP, sent bytes may still be on their way after the last call, so drain until all have
    // arrived or nothing comes for 2 seconds.
    while (received.size() < payload.size() && testSockets::waitFor(pair.far(), POLLIN, 2000))
        received += pair.farDrain();
    EXPECT_TRUE(received == payload);
}

// Several buffers as one run of bytes: a full socket leaves the buffers
// advanced exactly past what went out, and the rest follows in order.
TEST_P(TimedIO, BuffersGoOutInOrderAndAFullSocketAdvancesThemExactly)
{
    int small = 4096;
    setsockopt(pair.near(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    std::string payload(600 * 1024, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>(i * 13 + i / 509);
    // Pieces of every size, an empty one and a single byte among them.
    const size_t cuts[] = {0, 1, 1, 1000, 70000, 70000, 250001, payload.size()};
    std::vector<iovec> buffers;
    for (size_t i = 1; i < std::size(cuts); ++i)
        buffers.push_back(iovec{payload.data() + cuts[i - 1], cuts[i] - cuts[i - 1]});

    std::string received;
    size_t total = 0;
    for (int rounds = 0; total < payload.size() && rounds < 100000; ++rounds) {
        size_t sent = 0;
        const int result =
            sendBuffersWithTimeout(pair.near(), buffers.data(), buffers.size(), sent, last, prefix, timeout);
        total += sent;
        EXPECT_EQ(result == ioComplete, total == payload.size());
        // The call shortens the buffers itself, so their lengths must add up to what is unsent and
        // the same array can be passed again.
        size_t left = 0;
        for (const iovec &b : buffers)
            left += b.iov_len;
        ASSERT_EQ(left, payload.size() - total);
        received += pair.farDrain();
        if (sent == 0)
            testSockets::waitFor(pair.near(), POLLOUT, 100);
    }
    ASSERT_EQ(total, payload.size());
    while (received.size() < payload.size() && testSockets::waitFor(pair.far(), POLLIN, 2000))
        received += pair.farDrain();
    EXPECT_TRUE(received == payload);
}

TEST_P(TimedIO, NothingToSendIsComplete)
{
    const unsigned char *next = nullptr;
    size_t remaining = 0;
    // With a count of zero the null pointer is acceptable and the socket need not be writable.
    EXPECT_EQ(sendDataWithTimeout(pair.near(), next, remaining, last, prefix, timeout), ioComplete);
}

TEST_P(TimedIO, SendToAClosedPeerIsASocketErrorNotASignal)
{
    socketOps::forgetTCPSocket(pair.farEnd.fd);
    const std::string chunk(65536, 'z');
    std::string text;
    // A TCP peer's reset may need a first send to provoke it.
    for (int i = 0; i < 50 && text.empty(); ++i) {
        try {
            const char *next = chunk.data();
            size_t remaining = chunk.size();
            sendDataWithTimeout(pair.near(), next, remaining, last, prefix, timeout);
            // Gives the peer's reset up to 20 ms to arrive before the next attempt.
            testSockets::waitFor(pair.near(), POLLERR, 20);
        } catch (const std::runtime_error &e) {
            text = e.what();
        }
    }
    const std::string start = toStdString(prefix) + " Socket error while waiting to send data. ";
    // Which of the two errors appears depends on how the closed peer is noticed, so both are
    // accepted.
    EXPECT_TRUE(text == start + socketErrorString(EPIPE) || text == start + socketErrorString(ECONNRESET)) << text;
}

// --- reading data ---

TEST_P(TimedIO, ReadDataFillsInOrderAcrossPieces)
{
    unsigned char buffer[120];
    // Filler around the target: 10 bytes before the offset and 10 after the 100 wanted ones must
    // survive, or the read wrote out of its range.
    std::fill(std::begin(buffer), std::end(buffer), 0xEE);
    size_t remaining = 100;
    const size_t offset = 10;

    pair.farWrite(std::string(60, 'a'));
    EXPECT_EQ(readDataWithTimeout(pair.near(), buffer, offset, remaining, last, prefix, timeout), timeout);
    EXPECT_EQ(remaining, 40u);
    pair.farWrite(std::string(30, 'b') + std::string(10, 'c') + "after");
    // The caller moves its own offset on by what arrived.
    EXPECT_EQ(readDataWithTimeout(pair.near(), buffer, offset + 60, remaining, last, prefix, timeout), ioComplete);
    EXPECT_EQ(remaining, 0u);

    const std::string got(reinterpret_cast<char *>(buffer), sizeof(buffer));
    EXPECT_EQ(got, std::string(10, '\xEE') + std::string(60, 'a') + std::string(30, 'b') + std::string(10, 'c')
                       + std::string(10, '\xEE'));
    EXPECT_EQ(pair.farDrain(), "");
    utf8 rest;
    // Completes the "after" still waiting at the near end, which shows that the read took 40 of
    // the 45 bytes and left the rest.
    pair.farWrite("\n");
    EXPECT_EQ(readLine(rest), ioComplete);
    EXPECT_EQ(rest, "after\n");
}

TEST_P(TimedIO, ReadDataInOneCallWhenAllIsThere)
{
    pair.farWrite(std::string(60, 'x') + std::string(40, 'y'));
    char buffer[100];
    size_t remaining = 100;
    EXPECT_EQ(readDataWithTimeout(pair.near(), buffer, 0, remaining, last, prefix, timeout), ioComplete);
    EXPECT_EQ(std::string(buffer, 100), std::string(60, 'x') + std::string(40, 'y'));
}

TEST_P(TimedIO, ReadDataFromAClosedPeer)
{
    pair.farWrite("xy");
    socketOps::forgetTCPSocket(pair.farEnd.fd);
    char buffer[10];
    size_t remaining = 10;
    EXPECT_EQ(thrownText([&] { readDataWithTimeout(pair.near(), buffer, 0, remaining, last, prefix, timeout); }),
              toStdString(prefix) + " Remote socket closed while waiting for data");
    // The two bytes that arrived before the close are still counted: 10 - 2 = 8.
    EXPECT_EQ(remaining, 8u);
}

TEST_P(TimedIO, PacketStopsAtTheWantedSize)
{
    const std::string sent(5000, 'p');
    pair.farWrite(sent.substr(0, 3000));
    std::vector<unsigned char> packet;
    // The size is the total for the packet, not an amount to add: 3000 bytes are kept, then 1500
    // more reach 4500. The other 500 stay in the socket for the read into rest.
    EXPECT_EQ(readPacketWithTimeout(pair.near(), packet, 4500, last, prefix, timeout), timeout);
    EXPECT_EQ(packet.size(), 3000u);
    pair.farWrite(sent.substr(3000));
    EXPECT_EQ(readPacketWithTimeout(pair.near(), packet, 4500, last, prefix, timeout), ioComplete);
    EXPECT_EQ(packet.size(), 4500u);
    std::vector<unsigned char> rest;
    EXPECT_EQ(readPacketWithTimeout(pair.near(), rest, 500, last, prefix, timeout), ioComplete);
    // The packet already holds 4500 bytes, more than the 10 asked for, so the call throws instead
    // of waiting.
    EXPECT_EQ(thrownText([&] { readPacketWithTimeout(pair.near(), packet, 10, last, prefix, timeout); }),
              toStdString(prefix) + " protocol data packet is too large");
}

TEST(SocketErrorString, NameTextAndNumber)
{
    EXPECT_EQ(socketErrorString(EPIPE), "err=" + errnoText(EPIPE) + "(" + std::to_string(EPIPE) + ")");
}

} // namespace

// The handlers' forms read their limits from the global configuration.
class ConfiguredTimedIO : public testing::Test {
protected:
    // The configuration is global to the program; clearing it on both sides keeps limits from
    // leaking between tests.
    void SetUp() override { g_config.clearAllOptions(); }
    void TearDown() override { g_config.clearAllOptions(); }

    void load(const std::string &content)
    {
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(g_config.load(m_dir.writeFile("limits.conf", content).string()));
    }

    testSupport::tempDir m_dir;
    socketPair pair{pairKind::localStream};
    time_t last = time(nullptr);
};

TEST_F(ConfiguredTimedIO, LineLimitIsMaxHeaderLineSize)
{
    utf8 line;
    // 2047 letters and the line feed make 2048 bytes, which must fit when no option is set.
    pair.farWrite(std::string(2047, 'a') + "\n");
    EXPECT_EQ(readHeaderLineWithTimeout(pair.near(), line, last, prefix), ioComplete);

    load("maxheaderlinesize=8\n");
    line.clear();
    // Ten bytes with the line feed, against a limit of 8.
    pair.farWrite("123456789\n");
    EXPECT_EQ(thrownText([&] { readHeaderLineWithTimeout(pair.near(), line, last, prefix); }),
              toStdString(prefix) + " protocol header line is too large");
}

TEST_F(ConfiguredTimedIO, ReceivingWaitsStreamOneSendingTheGlobalTime)
{
    load("autodumpsourcetime=40\nstreamautodumpsourcetime_1=7\n");
    utf8 line;
    // No data is waiting, so the returned seconds reveal which limit applies: 7 from stream one
    // for the reads, 40 from the global option for the send below.
    EXPECT_EQ(readHeaderLineWithTimeout(pair.near(), line, last, prefix), 7);
    char buffer[4];
    size_t wanted = 4;
    EXPECT_EQ(readDataWithTimeout(pair.near(), buffer, 0, wanted, last, prefix), 7);
    std::vector<unsigned char> packet;
    EXPECT_EQ(readPacketWithTimeout(pair.near(), packet, 4, last, prefix), 7);

    int small = 4096;
    setsockopt(pair.near(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    const std::string big(1 << 20, 's');
    const char *next = big.data();
    size_t remaining = big.size();
    // 1 MiB does not fit into the small buffer, so the call returns its time left instead of
    // completion.
    EXPECT_EQ(sendDataWithTimeout(pair.near(), next, remaining, last, prefix), 40);

    // Stream one's value of 7 must go first; without it the global 0 applies to reading too and
    // turns the time-out off, even after 1000 idle seconds.
    g_config.clearAllOptions();
    load("autodumpsourcetime=0\n");
    last -= 1000;
    EXPECT_EQ(readHeaderLineWithTimeout(pair.near(), line, last, prefix), ioWaitForever);
}
