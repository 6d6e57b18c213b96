// The HTTP request handler over a real socket pair: header blocks fed whole,
// byte by byte and split at every offset, the line and name limits, the
// debug log, and the router's replies byte for byte. The router's decisions
// themselves are tested through its decision function.
#include "protocols/listener/protocol_HTTPStyle.h"

#include "core/banList.h"
#include "core/microServer.h"
#include "core/ripList.h"
#include "core/threadedRunner.h"
#include "protocols/listener/protocol_tarnwell1Client.h"
#include "tests/core/coreTestSupport.h"
#include "tests/platform/socketPairs.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using uniString::utf8;
using routeKind = protocol_HTTPStyle::routeKind;
using pageKind = protocol_HTTPStyle::pageKind;

namespace {

// The log prefix that follows from the host name "host" and the port 1234 that connection hands to
// the handler. The expected error texts below are built from it, so these two constructor
// arguments and this string have to change together.
const std::string prefix = "[DST host:1234]";
const std::string clientAddress = "10.1.2.3";
// Sets the six lowest bits. Router cases that need a narrower socket pass a literal instead, such
// as 0x06 or 0x19.
constexpr int allFlags = 0x3F;
constexpr int noListenerFlags = 0;   // requests end without a hand-over or a page

bool readable(int fd)
{
    // A time-out of 0 makes poll answer at once. A hang-up or the end of input counts as well as
    // waiting bytes, so a closed connection is also reported as readable and run() gives the
    // handler another slice to notice it.
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 0) == 1;
}

// How connection::run() ended: waiting means the handler asked for input that is not in the
// socket, done that a slice set m_done, failed that a slice threw or that the handler did not
// settle within the slice limit.
enum class progress { waiting, done, failed };

// A handler on one end of a local socket pair; the test plays the client on
// the other end.
class connection {
public:
    // The request line is given without its line end, as it has already been taken from the socket
    // when the handler starts; the test sends just what follows it. The accept time can be set in
    // the past to bring the read deadline near without sleeping.
    explicit connection(const std::string &requestLine, int flags = noListenerFlags,
                        const std::string &address = clientAddress, time_t acceptTime = time(nullptr),
                        pendingRequestSlot pending = pendingRequestSlot(), bool countedUnderItsSocket = false)
    {
        m_fd = m_pair.ours;
        // As detection hands it on: the table names this very socket.
        if (countedUnderItsSocket)
            pending = pendingRequestSlot(utf8(address), utf8(prefix), m_fd);
        // The rfind with position 0 is a starts-with test, so the POST argument follows from the
        // request line and the two cannot disagree. The pending slot is moved in, which leaves the
        // handler as its one holder.
        m_handler = std::make_unique<protocol_HTTPStyle>(m_fd, utf8("host"), utf8(address), 1234, requestLine,
                                                         flags, requestLine.rfind("POST", 0) == 0, acceptTime,
                                                         std::move(pending));
        m_pair.ours = -1;   // the handler owns it now
    }

    void send(const std::string &bytes) { m_pair.send(bytes); }

    // One time slice, as a runner calls it.
    timeSliceResult slice() { return m_handler->timeSlice(); }
    // Bytes waiting in the handler's socket.
    size_t pendingBytes() const
    {
        // FIONREAD counts the bytes without taking them, unlike unread(), so a test can measure
        // how much one slice consumed. The variable stays 0 if the call fails.
        int waiting = 0;
        ioctl(m_fd, FIONREAD, &waiting);
        return static_cast<size_t>(waiting);
    }

    // Runs time slices as a runner would until the handler waits for bytes
    // that are not there, ends, or fails.
    progress run()
    {
        // The bound turns a handler that asks to run again without end into a test failure instead
        // of a hang.
        for (int slices = 0; slices < 100000; ++slices) {
            timeSliceResult result;
            try {
                result = m_handler->timeSlice();
            } catch (const std::exception &e) {
                m_error = e.what();
                return progress::failed;
            }
            // Stored just for slices that return. After a failure lastResult() still shows the
            // slice before the one that threw.
            m_last = result;
            // Checked before the socket is looked at, because a handler that is done may have
            // passed the socket to another one.
            if (result.m_done)
                return progress::done;
            // A handler that wants to write is called again at once, without a poll for room. That
            // suits the short replies here; a peer with a full receive buffer would use up the
            // slice limit.
            if (result.m_runAgain || !result.m_writeSet.empty())
                continue;
            // Here the handler wants to read. With something to read the loop goes on as a runner
            // would; with nothing there the state is stable, and the test can look at it or send
            // more.
            if (!readable(m_fd))
                return progress::waiting;
        }
        ADD_FAILURE() << "the handler never settled";
        return progress::failed;
    }

    // Sends the pieces one after another, running the handler after each;
    // stops at the first piece after which it does not wait.
    progress feed(const std::vector<std::string> &pieces)
    {
        // Also the result for an empty list of pieces, in which case the handler is not run.
        progress state = progress::waiting;
        for (const std::string &piece : pieces) {
            send(piece);
            state = run();
            // Pieces after this one are never sent. A request refused in the middle of a block
            // therefore reports the first error, and a finished one leaves the later pieces
            // unsent.
            if (state != progress::waiting)
                break;
        }
        return state;
    }

    // What arrives until the connection closes, whoever holds it now
    // (at most five seconds).
    std::string reply()
    {
        // Destroying the handler drops its hold on the socket. If nobody has taken the connection
        // over, the peer then sees the end of input; if another handler has it, the loop below
        // collects what that one writes. After this call handler() must not be used, while error()
        // and lastResult() still work.
        m_handler.reset();
        std::string got;
        char chunk[4096];
        // At most 500 rounds with up to 10 ms of polling in a round that finds nothing, which
        // gives the five seconds. Rounds that receive data count too, but do not wait.
        for (int waits = 0; waits < 500; ++waits) {
            const ssize_t n = ::recv(m_pair.peer, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0)
                return got;
            if (n > 0) {
                got.append(chunk, static_cast<size_t>(n));
                continue;
            }
            pollfd watched{m_pair.peer, POLLIN, 0};
            poll(&watched, 1, 10);
        }
        ADD_FAILURE() << "the connection stayed open";
        return got;
    }

    // Bytes still waiting in the handler's socket.
    std::string unread() const
    {
        std::string got;
        char chunk[256];
        ssize_t n;
        // Takes the bytes out of the socket, so a second call returns an empty string.
        // MSG_DONTWAIT makes recv return -1 when nothing is left, which ends the loop just as the
        // end of input does.
        while ((n = ::recv(m_fd, chunk, sizeof chunk, MSG_DONTWAIT)) > 0)
            got.append(chunk, static_cast<size_t>(n));
        return got;
    }

    // Valid until reply() destroys the handler.
    const protocol_HTTPStyle &handler() const { return *m_handler; }
    const std::string &error() const { return m_error; }
    const timeSliceResult &lastResult() const { return m_last; }

private:
    // Declared before m_handler and so destroyed after it: the handler goes first, while the peer
    // end still exists.
    coretest::socketPair m_pair;
    // The number of the handler's socket, kept for polling and peeking after ownership has passed
    // on. It is not closed through this member, and it means nothing once the handler has closed
    // or handed over the socket.
    int m_fd = -1;
    std::unique_ptr<protocol_HTTPStyle> m_handler;
    std::string m_error;
    timeSliceResult m_last;
};

// ---- Reading header blocks

struct headerBlockCase {
    // Becomes the test's name in the suite, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    std::string requestLine;
    std::string block;       // everything after the request line
    std::string error;       // the failure text; empty when the request is read
    // The complete expected map, with names as the reader stores them: trimmed and in lower case.
    // In rows with an error text neither this nor the body is compared.
    textMap headers;
    std::string body;
};

// Rows without an error text must request /x, since the test checks that URL for them. GET and
// POST differ on a line without a colon: GET refuses it, POST stores it under its lower-cased text
// with the original as value. An empty name is refused in both. In a POST without a length, a line
// of spaces ends the request with an empty body, while a truly blank line leads on to waiting for
// one.
const headerBlockCase headerBlockCases[] = {
    {"GetEndsWithCrLf", "GET /x HTTP/1.1", "Host: a\r\nUser-Agent: Player\r\n\r\n", "",
     {{"host", "a"}, {"user-agent", "Player"}}, ""},
    {"GetEndsWithLf", "GET /x HTTP/1.1", "Host: a\n\n", "", {{"host", "a"}}, ""},
    {"GetEndsWithALineOfSpaces", "GET /x HTTP/1.1", "Host: a\r\n   \r\n", "", {{"host", "a"}}, ""},
    {"NamesTrimmedLowerCasedLaterWins", "GET /x HTTP/1.1", " User-Agent : one \r\nuser-AGENT:two\r\n\r\n", "",
     {{"user-agent", "two"}}, ""},
    {"GetLineWithoutColon", "GET /x HTTP/1.1", "Host: a\r\nNo colon here\r\n\r\n",
     prefix + " connection rejected. Bad HTTP header string [No colon here]", {}, ""},
    {"GetEmptyName", "GET /x HTTP/1.1", ": value\r\n\r\n",
     prefix + " connection rejected. Bad HTTP header string [: value]", {}, ""},
    {"PostEmptyName", "POST /x HTTP/1.1", " :value\r\n\r\n",
     prefix + " connection rejected. Bad HTTP header string [:value]", {}, ""},
    {"ControlBytesInARefusedLineAreEscaped", "GET /x HTTP/1.1", "Fake\rline\r\n\r\n",
     prefix + " connection rejected. Bad HTTP header string [Fake%0Dline]", {}, ""},
    // Without a length a pause ends the body (see below), so these give one.
    {"PostLineWithoutColon", "POST /x HTTP/1.1", "No Colon\r\nContent-Length: 6\r\n\r\nbody\r\n", "",
     {{"no colon", "No Colon"}, {"content-length", "6"}}, "body\r\n"},
    {"PostBodyEndsAtItsLineFeedBeforeTheLength", "POST /x HTTP/1.1", "Content-Length: 99\r\n\r\na=1&b=2\r\n", "",
     {{"content-length", "99"}}, "a=1&b=2\r\n"},
    {"PostBodyByContentLength", "POST /x HTTP/1.1", "Content-Length: 5\r\n\r\nhello", "",
     {{"content-length", "5"}}, "hello"},
    {"PostZeroContentLength", "POST /x HTTP/1.1", "Content-Length: 0\r\n\r\n", "", {{"content-length", "0"}}, ""},
    {"PostEndsWithALineOfSpaces", "POST /x HTTP/1.1", "A: 1\r\n  \r\n", "", {{"a", "1"}}, ""},
    {"BadRequestLineFoundAfterTheHeaders", "GET /a b HTTP/1.1", "Host: a\r\n\r\n",
     prefix + " Badly formed HTTP request [GET /a b HTTP/1.1]", {}, ""},
    {"TwoWordRequestLine", "GET /", "\r\n", prefix + " Badly formed HTTP request [GET /]", {}, ""},
    {"PasswordInABadRequestLineIsMasked", "GET /admin.cgi?mode=x&pass=secret HTTP/1.1 x", "\r\n",
     prefix + " Badly formed HTTP request [GET /admin.cgi?mode=x&pass=**** HTTP/1.1 x]", {}, ""},
    {"PasswordInARejectedHeaderLineIsMasked", "GET /x HTTP/1.1", "GET /admin.cgi?pass=secret\r\n\r\n",
     prefix + " connection rejected. Bad HTTP header string [GET /admin.cgi?pass=****]", {}, ""},
};

// Returns the block whole at index 0, byte by byte at index 1, and then cut in two at each inner
// offset, so n bytes (n of 2 or more) give n + 1 feedings. "\r\n" gives three: one whole, one of
// single bytes, one split at offset 1. Other tests pick index 1 directly, so the order matters.
std::vector<std::vector<std::string>> allFeedings(const std::string &block)
{
    std::vector<std::vector<std::string>> feedings{{block}};
    std::vector<std::string> bytes;
    for (const char c : block)
        bytes.emplace_back(1, c);
    feedings.push_back(bytes);
    // Starts at 1 and stops before the size, which keeps both halves non-empty; an empty first
    // half would only repeat the whole block.
    for (size_t at = 1; at < block.size(); ++at)
        feedings.push_back({block.substr(0, at), block.substr(at)});
    return feedings;
}

class headerBlock : public testing::TestWithParam<headerBlockCase> {
protected:
    coretest::optionScope m_options;
};

TEST_P(headerBlock, ReadsTheSameWholeByteByByteAndSplitAtEveryOffset)
{
    const headerBlockCase &c = GetParam();
    // A new connection for each feeding, because a handler reads a single request and keeps its
    // state between slices.
    for (const auto &pieces : allFeedings(c.block)) {
        SCOPED_TRACE(testing::Message() << pieces.size() << " pieces, first of " << pieces[0].size() << " bytes");
        connection conn(c.requestLine);
        // In the split feedings the handler runs after each piece, so it must resume in the middle
        // of a name, a value or a line end. A refusal may come before the last piece; the error
        // text still has to be the same.
        const progress outcome = conn.feed(pieces);
        if (!c.error.empty()) {
            ASSERT_EQ(outcome, progress::failed);
            EXPECT_EQ(conn.error(), c.error);
            // A refused request has no result to compare, and the remaining feedings still have to
            // be tried.
            continue;
        }
        ASSERT_EQ(outcome, progress::done) << conn.error();
        EXPECT_EQ(conn.handler().request().headers, c.headers);
        EXPECT_EQ(conn.handler().request().body, utf8(c.body));
        EXPECT_EQ(conn.handler().request().url, utf8("/x"));
    }
}

INSTANTIATE_TEST_SUITE_P(table, headerBlock, testing::ValuesIn(headerBlockCases),
                         [](const auto &info) { return std::string(info.param.name); });

class requestReader : public testing::Test {
protected:
    coretest::optionScope m_options;
};

TEST_F(requestReader, NothingAfterTheRequestLeavesTheSocket)
{
    connection get("GET /x HTTP/1.1");
    // NEXT goes out in the same send as the request, so it already waits in the socket while the
    // header block is read. A handler that kept what it read ahead would leave less than NEXT
    // there, and whoever takes the socket over next would miss those bytes.
    get.send("Host: a\r\n\r\nNEXT");
    ASSERT_EQ(get.run(), progress::done);
    EXPECT_EQ(get.unread(), "NEXT");

    connection post("POST /x HTTP/1.1");
    // The body ends by its length of 3 in the middle of a line, so the handler must stop at abc
    // although no line feed follows.
    post.send("Content-Length: 3\r\n\r\nabcNEXT");
    ASSERT_EQ(post.run(), progress::done);
    EXPECT_EQ(post.handler().request().body, utf8("abc"));
    EXPECT_EQ(post.unread(), "NEXT");
}

// Without a length the body is its line, or, when a pause comes first, the
// bytes that have arrived by then.
TEST_F(requestReader, APostBodyWithoutLengthEndsAtItsLineFeedOrAtAPause)
{
    connection line("POST /x HTTP/1.1");
    // The line feed ends the body and belongs to it, along with the carriage return. NEXT arrives
    // in the same piece and has to stay in the socket.
    ASSERT_EQ(line.feed({"A: 1\r\n\r\na=1\r\nNEXT"}), progress::done);
    EXPECT_EQ(line.handler().request().body, utf8("a=1\r\n"));
    EXPECT_EQ(line.unread(), "NEXT");

    connection paused("POST /x HTTP/1.1");
    paused.send("A: 1\r\n\r\n");
    // The pause directly after the blank line does not end the request, since no byte of the body
    // has come yet. Only the pause after a=1&b=2 does.
    ASSERT_EQ(paused.run(), progress::waiting);
    ASSERT_EQ(paused.feed({"a=1&b=2"}), progress::done);
    EXPECT_EQ(paused.handler().request().body, utf8("a=1&b=2"));
}

TEST_F(requestReader, APartHeaderLineIsNoLine)
{
    connection conn("GET /x HTTP/1.1");
    // The carriage return alone completes nothing: the handler must hold "Host: a\r" and wait. The
    // line feed in the next piece ends that line, and the CR LF after it ends the block.
    ASSERT_EQ(conn.feed({"Host: a", "\r"}), progress::waiting);
    ASSERT_EQ(conn.feed({"\n\r\n"}), progress::done);
    EXPECT_EQ(conn.handler().request().headers, (textMap{{"host", "a"}}));
}

TEST_F(requestReader, WaitsWithTheReadTimeOutFromTheFirstSlice)
{
    connection conn("GET /x HTTP/1.1");
    // Nothing has been sent, so the handler goes straight to waiting and reports the full default
    // of 30 seconds.
    ASSERT_EQ(conn.run(), progress::waiting);
    EXPECT_EQ(conn.lastResult().m_timeoutSeconds, 30);

    // A value of 0 switches the read time-out off, and the handler then reports 0 as its wait.
    m_options.set("autodumpsourcetime", "0");
    connection untimed("GET /x HTTP/1.1");
    ASSERT_EQ(untimed.run(), progress::waiting);
    EXPECT_EQ(untimed.lastResult().m_timeoutSeconds, 0);
}

// A client that sends a byte now and then must still have its request in
// within the read time-out counted from the accept.
TEST_F(requestReader, TheRequestMustBeInWithinTheReadTimeOutFromTheAccept)
{
    for (const char *line : {"GET /x HTTP/1.1", "POST /x HTTP/1.1"}) {
        SCOPED_TRACE(line);
        // Accepted 31 seconds ago, one second past the default of 30. The request fails although a
        // valid header line has just arrived, so fresh bytes do not extend the deadline.
        connection late(line, noListenerFlags, clientAddress, time(nullptr) - 31);
        ASSERT_EQ(late.feed({"Host: a\r\n"}), progress::failed);
        // Compares only the beginning, because what follows the parenthesis is not fixed here.
        EXPECT_EQ(late.error().rfind(prefix + " Timeout waiting for data (", 0), 0u) << late.error();

        // Of the 30 seconds 26 are gone, which leaves 4. The clock may tick on while the test
        // runs, hence a range from 1 to 4 and not an exact value. The second line must not set the
        // wait back to 30.
        connection early(line, noListenerFlags, clientAddress, time(nullptr) - 26);
        ASSERT_EQ(early.feed({"Host: a\r\n", "X: 1\r\n"}), progress::waiting);
        EXPECT_GE(early.lastResult().m_timeoutSeconds, 1);
        EXPECT_LE(early.lastResult().m_timeoutSeconds, 4) << "the wait does not reach past the deadline";
    }
    // The same deadline covers the body: with 3 of 10 bytes in, at most 4 seconds remain.
    connection body("POST /x HTTP/1.1", noListenerFlags, clientAddress, time(nullptr) - 26);
    ASSERT_EQ(body.feed({"Content-Length: 10\r\n\r\n", "abc"}), progress::waiting);
    EXPECT_LE(body.lastResult().m_timeoutSeconds, 4);
}

TEST_F(requestReader, TheRequestGivesBackItsPendingSlotOnceRead)
{
    // An address no other test in this file uses. The table of pending requests is one shared
    // instance, so the counts below would be off if another request from this address were open.
    const utf8 address("10.44.0.1");
    pendingRequestSlot slot(address, utf8(prefix), socketOps::invalidSocket);
    ASSERT_TRUE(slot.held());
    // Moving the slot into the handler keeps the count at 1; it does not open a second entry.
    connection conn("GET /x HTTP/1.1", noListenerFlags, "10.44.0.1", time(nullptr), std::move(slot));
    ASSERT_EQ(conn.feed({"Host: a\r\n"}), progress::waiting);
    EXPECT_EQ(pendingRequests::instance().count(address), 1u);
    // The blank line completes the request, and the count drops to 0 while the connection object
    // still exists. The slot covers the reading of a request, not the life of the handler.
    ASSERT_EQ(conn.feed({"\r\n"}), progress::done);
    EXPECT_EQ(pendingRequests::instance().count(address), 0u);

    // The failing request gets a slot of its own. The inner block destroys the handler before the
    // count is checked, so the check covers failure and destruction together.
    pendingRequestSlot failing(address, utf8(prefix), socketOps::invalidSocket);
    {
        connection broken("GET /x HTTP/1.1", noListenerFlags, "10.44.0.1", time(nullptr), std::move(failing));
        ASSERT_EQ(broken.feed({"no colon\r\n"}), progress::failed);
    }
    EXPECT_EQ(pendingRequests::instance().count(address), 0u);
}

TEST_F(requestReader, AHeaderLineOfTheLimitIsTakenOneMoreByteIsRefused)
{
    // 2048 bytes with the line end.
    const std::string atLimit = "X: " + std::string(2048 - 5, 'v') + "\r\n";
    // The limit is tried with the line in one piece and byte by byte (index 1), because the length
    // has to add up the same over many reads. "X: " is 3 bytes, the value 2043 and the line end 2,
    // together 2048.
    for (const auto &pieces : {std::vector<std::string>{atLimit + "\r\n"}, allFeedings(atLimit + "\r\n")[1]}) {
        connection conn("GET /x HTTP/1.1");
        ASSERT_EQ(conn.feed(pieces), progress::done) << conn.error();
        // The stored value is 2043 bytes long: the space after the colon and the line end count
        // towards the limit but are not kept.
        EXPECT_EQ(conn.handler().request().headers.at("x").size(), 2048u - 5);
    }

    // One more v: 3 + 2044 + 2 = 2049 bytes.
    const std::string overLimit = "X: " + std::string(2048 - 4, 'v') + "\r\n\r\n";
    for (const auto &pieces : {std::vector<std::string>{overLimit}, allFeedings(overLimit)[1]}) {
        connection conn("GET /x HTTP/1.1");
        ASSERT_EQ(conn.feed(pieces), progress::failed);
        EXPECT_EQ(conn.error(), prefix + " protocol header line is too large");
    }
}

TEST_F(requestReader, APostBodyLongerThanTheLineLimitIsRefused)
{
    m_options.set("maxheaderlinesize", "16");
    connection conn("POST /x HTTP/1.1");
    ASSERT_EQ(conn.feed({"Content-Length: 100\r\n", "\r\n", std::string(17, 'b')}), progress::failed);
    EXPECT_EQ(conn.error(), prefix + " protocol header line is too large");
}

// Builds a block whose names all differ, from X-0 to X-(count-1), closed by the blank line.
// Differing names matter because a repeated one replaces the earlier entry and would not raise the
// size of the map. A count of 2 gives "X-0: v\r\nX-1: v\r\n\r\n".
std::string distinctHeaders(int count)
{
    std::string block;
    for (int n = 0; n < count; ++n)
        block += "X-" + std::to_string(n) + ": v\r\n";
    return block + "\r\n";
}

TEST_F(requestReader, NinetyNineNamesAreTakenAHundredFailAtTheBlankLine)
{
    connection accepted("GET /x HTTP/1.1");
    ASSERT_EQ(accepted.feed({distinctHeaders(99)}), progress::done) << accepted.error();
    EXPECT_EQ(accepted.handler().request().headers.size(), 99u);

    // One name more than the accepted block has. Fed whole or byte by byte, the refusal must be
    // the same.
    for (const auto &pieces : {std::vector<std::string>{distinctHeaders(100)}, allFeedings(distinctHeaders(100))[1]}) {
        connection refused("GET /x HTTP/1.1");
        ASSERT_EQ(refused.feed(pieces), progress::failed);
        EXPECT_EQ(refused.error(), prefix + " Max HTTP header lines exceeded");
    }
}

TEST_F(requestReader, FiveThousandRepeatedLinesAreRefused)
{
    // The same name over and over never makes the map larger than one entry, so a limit on names
    // alone would let this run on. The refusal shows that lines count as well.
    std::string block;
    for (int i = 0; i < 5000; ++i)
        block += "X-Same: 1\r\n";
    connection conn("GET /x HTTP/1.1");
    // A line has 11 bytes and the block 55000, so the cut at 60000 keeps it whole. There is no
    // blank line: the request must be refused while its head is still open.
    ASSERT_EQ(conn.feed({block.substr(0, 60000)}), progress::failed);
    EXPECT_EQ(conn.error(), prefix + " Max HTTP header lines exceeded");
}

TEST_F(requestReader, AHeadOverSixteenLongestLinesIsRefused)
{
    // Raises the line count limit well out of the way, so that the size of the head is what
    // decides.
    m_options.set("maxheaderlinecount", "1000");
    const std::string line = "X: " + std::string(2048 - 5, 'v') + "\r\n";
    std::string head;
    // 16 lines of 2048 bytes make 32768, exactly sixteen longest lines. The blank line sent after
    // them brings the head to 32770, which is over.
    for (int i = 0; i < 16; ++i)
        head += line;
    connection full("GET /x HTTP/1.1");
    ASSERT_EQ(full.feed({head, "\r\n"}), progress::failed);
    EXPECT_EQ(full.error(), prefix + " HTTP request head is too large");
    connection taken("GET /x HTTP/1.1");
    ASSERT_EQ(taken.feed({head.substr(line.size()), "\r\n"}), progress::done) << taken.error();
}

// Many lines in one slice, not one line a runner pass; and no more than
// blocksPerSlice blocks of them, whatever waits in the socket.
TEST_F(requestReader, OneSliceReadsManyLinesWithinItsBudget)
{
    std::string browser = "Host: a\r\n";
    for (int i = 0; i < 10; ++i)
        browser += "X-" + std::to_string(i) + ": v\r\n";
    connection quick("GET /x HTTP/1.1");
    quick.send(browser + "\r\n");
    quick.slice();   // the initial state
    // The second slice has to take in the complete head, Host and ten X- lines, and ask to run
    // again so that routing follows without another wait for the socket.
    const timeSliceResult read = quick.slice();
    EXPECT_TRUE(read.m_runAgain) << "on to the dispatch in the same pass";
    EXPECT_EQ(quick.handler().request().headers.size(), 11u);

    const size_t budget = protocol_HTTPStyle::blocksPerSlice * protocol_HTTPStyle::receiveBlock;
    const std::string line = "X: " + std::string(1000, 'v') + "\r\n";
    std::string big;
    // At least three budgets of data, so that a slice which ignored its budget would take visibly
    // more than one.
    while (big.size() < 3 * budget)
        big += line;
    // Both limits are raised so that neither ends the request before the budget does.
    m_options.set("maxheaderlinecount", "1000");
    m_options.set("maxheaderlinesize", "4096");   // a head of 64 KiB
    connection streaming("GET /x HTTP/1.1");
    streaming.send(big);
    // The data must really be in the socket before the slices run, or the count at the end would
    // say nothing about the budget.
    ASSERT_EQ(streaming.pendingBytes(), big.size());
    streaming.slice();
    const timeSliceResult waiting = streaming.slice();
    // The handler stops with data still waiting and asks for its socket to be watched instead of
    // running on. That gives a runner the chance to serve other connections in between.
    EXPECT_FALSE(waiting.m_runAgain);
    EXPECT_EQ(waiting.m_readSet.size(), 1u) << "the rest in the next pass";
    // Exactly one budget is gone after two slices, so the first slice reads nothing.
    EXPECT_EQ(streaming.pendingBytes(), big.size() - budget);
}

// Shut down by the table of unfinished requests (out of descriptors): the
// end of input goes without an error.
TEST_F(requestReader, AShedRequestEndsQuietly)
{
    // The last argument makes the constructor replace the empty slot with one that names the
    // handler's own socket. Without the socket the table could count the request but would have
    // nothing to shut down.
    connection conn("GET /x HTTP/1.1", noListenerFlags, "10.45.0.1", time(nullptr), pendingRequestSlot(), true);
    ASSERT_EQ(conn.feed({"Host: a\r\n"}), progress::waiting);
    ASSERT_EQ(pendingRequests::instance().shedOldest(1000), 1u);
    // The shut-down socket polls as readable, so run() calls the handler again; it finds the end
    // of input and must finish as done, not throw.
    EXPECT_EQ(conn.run(), progress::done) << conn.error();
    EXPECT_EQ(conn.reply(), "");
}

TEST_F(requestReader, TheDebugLogMasksCredentialsAndEscapesControlBytes)
{
    coretest::logCapture log;
    m_options.set("httpstyledebug", "1");
    connection conn("GET /a%0Ab?x=1 HTTP/1.1");
    ASSERT_EQ(conn.feed({"User-Agent: A\rB\r\nAuthorization: Basic c2VjcmV0\r\n\r\n"}), progress::done);
    // The complete log, in order. The headers come out sorted by name, authorization before
    // user-agent, though they were sent the other way round. The URL keeps its %0A as sent and is
    // shown without its query.
    const std::vector<std::string> expected = {
        "D " + prefix + " http header [authorization:********]",
        "D " + prefix + " http header [user-agent:A%0DB]",
        "D " + prefix + " Request [GET]",
        "D " + prefix + " Url     [/a%0Ab]",
        "D " + prefix + " Protocol[HTTP]",
        "D " + prefix + " Version [1.1]",
    };
    EXPECT_EQ(log.lines(), expected);
}

// ---- The router's decisions

struct routeCase {
    // Used as the test's name, so it must be unique and free of punctuation other than
    // underscores.
    const char *name;
    // Pairs of key and value that routerFixture writes to a configuration file, one per line.
    std::vector<std::pair<const char *, const char *>> options;
    // List 0 is the server-wide one; another number is the list of the stream with that id.
    std::vector<uint32_t> banLists;      // lists in which the client address is banned
    std::string requestLine;
    std::string agent;
    int flags;
    routeKind kind;
    // Stays at none for decisions of a kind other than page. The test compares it in those rows
    // too.
    pageKind page = pageKind::none;
    std::string detail = "";             // the log text of a refusal, or the redirect target
    std::vector<uint32_t> reserveLists = {};  // lists in which the client address is reserved
};

// The address rules log the client's address in front, while the relay and stream saver refusals
// below use the handler's prefix.
const std::string banned = "[" + clientAddress + "] IP in ban list. Disconnecting";
const std::string notReserved = "[" + clientAddress + "] IP not in rip list. Disconnecting";
const std::string relayRefused = prefix + " Relay not allowed";
const std::string saverRefused = prefix + " Stream savers not allowed";
// Gives stream 2 a ban list and a reserve list of its own. The entries are added by routerFixture,
// not read from these files.
const std::vector<std::pair<const char *, const char *>> stream2HasLists = {
    {"streamid_2", "2"}, {"streambanfile_2", "s2.ban"}, {"streamripfile_2", "s2.rip"}};
const std::vector<std::pair<const char *, const char *>> stream3AtLive = {{"streamid_3", "3"},
                                                                          {"streampath_3", "/live"}};

// The rows also fix the order of the rules. With reserved-only set, a missing reservation is
// reported before a ban, and a reservation, server-wide or for the stream, passes both. The stream
// in the path wins over sid: /stream/2/?sid=1 is judged for stream 2. Stream saver words match
// anywhere in the agent and in any case, so "Description" is refused for the "rip" inside it. The
// directory tester exception is the opposite: it needs its exact lower-case spelling.
const routeCase routeCases[] = {
    // Address rules, judged for the stream that serves the request.
    {"GlobalBanOnStreamPath", {}, {0}, "GET /stream/1/ HTTP/1.1", "", allFlags, routeKind::refuse, pageKind::none,
     banned},
    {"GlobalBanOnStatusPage", {}, {0}, "GET /index.html?sid=1 HTTP/1.1", "", allFlags, routeKind::refuse,
     pageKind::none, banned},
    {"StreamBanOnItsPathWithoutSid", stream2HasLists, {2}, "GET /stream/2/ HTTP/1.1", "", allFlags, routeKind::refuse,
     pageKind::none, banned},
    {"StreamBanOnItsPathDespiteOtherSid", stream2HasLists, {2}, "GET /stream/2/?sid=1 HTTP/1.1", "", allFlags,
     routeKind::refuse, pageKind::none, banned},
    {"StreamBanOnItsSid", stream2HasLists, {2}, "GET /index.html?sid=2 HTTP/1.1", "", allFlags, routeKind::refuse,
     pageKind::none, banned},
    {"StreamBanLeavesOtherStreams", stream2HasLists, {2}, "GET /stream/1/ HTTP/1.1", "", allFlags,
     routeKind::icyListener},
    // A stream's own list adds to the server-wide one, never replaces it.
    {"GlobalBanAppliesBesideTheStreamsOwnList", stream2HasLists, {0}, "GET /stream/2/ HTTP/1.1", "", allFlags,
     routeKind::refuse, pageKind::none, banned},
    {"GlobalBanOnTheSidOfAStreamWithItsOwnList", stream2HasLists, {0}, "GET /index.html?sid=2 HTTP/1.1", "",
     allFlags, routeKind::refuse, pageKind::none, banned},
    {"ReservedInTheStreamsListPassesTheGlobalBan", stream2HasLists, {0}, "GET /stream/2/ HTTP/1.1", "", allFlags,
     routeKind::icyListener, pageKind::none, "", {2}},
    {"GlobalReservationPassesTheStreamsBan", stream2HasLists, {2}, "GET /stream/2/ HTTP/1.1", "", allFlags,
     routeKind::icyListener, pageKind::none, "", {0}},
    {"StreamBanOnConfiguredPath",
     {{"streamid_3", "3"}, {"streampath_3", "/live"}, {"streambanfile_3", "s3.ban"}}, {3}, "GET /live HTTP/1.1", "",
     allFlags, routeKind::refuse, pageKind::none, banned},
    {"ReservedOnlyRefusesBeforeBan", {{"riponly", "1"}}, {0}, "GET /stream/1/ HTTP/1.1", "", allFlags,
     routeKind::refuse, pageKind::none, notReserved},
    {"ReservedPassesReservedOnlyAndBan", {{"riponly", "1"}}, {0}, "GET /stream/1/ HTTP/1.1", "", allFlags,
     routeKind::icyListener, pageKind::none, "", {0}},
    {"StreamReservedOnly", {{"streamriponly_2", "1"}}, {}, "GET /stream/2/ HTTP/1.1", "", allFlags, routeKind::refuse,
     pageKind::none, notReserved},
    {"StreamReservedOnlyLeavesOthers", {{"streamriponly_2", "1"}}, {}, "GET /stream/1/ HTTP/1.1", "", allFlags,
     routeKind::icyListener},
    {"StreamReservedListOnItsPath", {{"riponly", "1"}, {"streamid_2", "2"}, {"streamripfile_2", "s2.rip"}}, {},
     "GET /stream/2/ HTTP/1.1", "", allFlags, routeKind::icyListener, pageKind::none, "", {2}},
    {"StreamReservedListNotForOthers", {{"riponly", "1"}, {"streamid_2", "2"}, {"streamripfile_2", "s2.rip"}}, {},
     "GET /stream/1/ HTTP/1.1", "", allFlags, routeKind::refuse, pageKind::none, notReserved, {2}},
    // Relaying servers and stream savers.
    {"RelayRefused", {{"allowrelay", "0"}}, {}, "GET /stream/1/ HTTP/1.1", "Tarnwell Relay", allFlags,
     routeKind::refuse, pageKind::none, relayRefused},
    {"DirectoryTesterIsNoRelay", {{"allowrelay", "0"}}, {}, "GET /stream/1/ HTTP/1.1", "tarnwell directory tester",
     allFlags, routeKind::icyListener},
    {"DirectoryTesterInCapitalsIsARelay", {{"allowrelay", "0"}}, {}, "GET /stream/1/ HTTP/1.1",
     "Tarnwell Directory Tester", allFlags, routeKind::refuse, pageKind::none, relayRefused},
    {"StreamRelayRefusedOnItsPath", {{"streamallowrelay_2", "0"}}, {}, "GET /stream/2/ HTTP/1.1", "tarnwell",
     allFlags, routeKind::refuse, pageKind::none, relayRefused},
    {"StreamRelayRefusalLeavesOthers", {{"streamallowrelay_2", "0"}}, {}, "GET /stream/1/?sid=2 HTTP/1.1",
     "tarnwell", allFlags, routeKind::icyListener},
    {"StreamRelayAllowedOverGlobal", {{"allowrelay", "0"}, {"streamallowrelay_2", "1"}}, {},
     "GET /index.html?sid=2 HTTP/1.1", "tarnwell", allFlags, routeKind::page, pageKind::status},
    {"SaverByRip", {}, {}, "GET /stream/1/ HTTP/1.1", "Description", allFlags, routeKind::refuse, pageKind::none,
     saverRefused},
    {"SaverByCopyOnAPage", {}, {}, "GET /index.html HTTP/1.1", "StreamCOPY 2", allFlags, routeKind::refuse,
     pageKind::none, saverRefused},
    // Pages, only where the socket carries them.
    {"SummaryWithoutSid", {}, {}, "GET /index.html HTTP/1.1", "", allFlags, routeKind::page, pageKind::summary},
    {"SummaryForSidZero", {}, {}, "GET /index.html?sid=0 HTTP/1.1", "", allFlags, routeKind::page, pageKind::summary},
    {"SummaryForNegativeSid", {}, {}, "GET /index.html?sid=-2 HTTP/1.1", "", allFlags, routeKind::page,
     pageKind::summary},
    {"SummaryForSidNotANumber", {}, {}, "GET /index.html?sid=abc HTTP/1.1", "", allFlags, routeKind::page,
     pageKind::summary},
    {"StatusWithSid", {}, {}, "GET /index.html?sid=2 HTTP/1.1", "", allFlags, routeKind::page, pageKind::status},
    {"StatsHidden", {{"hidestats", "1"}}, {}, "GET /stats?sid=1 HTTP/1.1", "", allFlags, routeKind::page,
     pageKind::summary},
    {"PlayedShortPath", {}, {}, "GET /played?sid=1 HTTP/1.1", "", allFlags, routeKind::page, pageKind::played},
    {"PlaylistWithoutSid", {}, {}, "GET /listen HTTP/1.1", "", allFlags, routeKind::page, pageKind::playlistPls},
    {"CrossDomain", {}, {}, "GET /crossdomain.xml HTTP/1.1", "", allFlags, routeKind::page, pageKind::crossDomain},
    {"Admin", {}, {}, "GET /admin.cgi?sid=1 HTTP/1.1", "", allFlags, routeKind::admin},
    {"PageWithoutPageFlagGoesToAListener", {}, {}, "GET /index.html HTTP/1.1", "", 0x02, routeKind::icyListener},
    {"AdminWithoutPageFlagGoesToAListener", {}, {}, "GET /admin.cgi HTTP/1.1", "", 0x06, routeKind::icyListener},
    // Redirects.
    {"RootRedirects", {}, {}, "GET / HTTP/1.1", "", allFlags, routeKind::redirect, pageKind::none, "/index.html"},
    {"RootRedirectsWithoutPageFlag", {}, {}, "GET / HTTP/1.1", "", 0x06, routeKind::redirect, pageKind::none,
     "/index.html"},
    {"StreamNumberRedirects", {}, {}, "GET /stream/5 HTTP/1.1", "", allFlags, routeKind::redirect, pageKind::none,
     "/index.html?sid=5"},
    {"StreamPathWithSlashIsListened", {}, {}, "GET /stream/5/ HTTP/1.1", "", allFlags, routeKind::icyListener},
    {"StreamWordIsListened", {}, {}, "GET /stream/abc HTTP/1.1", "", allFlags, routeKind::icyListener},
    {"MetadataPullerIsNotRedirected", {}, {}, "GET /stream/5 HTTP/1.1", "halvane metadata puller", allFlags,
     routeKind::icyListener},
    // Listener hand-over.
    {"NoListenerFlagsClose", {}, {}, "GET /stream/1/ HTTP/1.1", "", 0x19, routeKind::close},
    {"OwnServerToFramed", {}, {}, "GET /stream/1/ HTTP/1.1", "tw_vive2 Halvane/2.1 Tarnwell", 0x04,
     routeKind::framedListener},
    {"OwnServerWithoutFramedFlagToIcy", {}, {}, "GET /stream/1/ HTTP/1.1", "tw_vive2 Halvane/2.1 Tarnwell", 0x02,
     routeKind::icyListener},
    {"FramedAgentAnyCase", {}, {}, "GET /stream/1/ HTTP/1.1", "Player HALVANE/2.1", 0x06, routeKind::framedListener},
    {"FramedAgentNeedsTheIcyFlagToo", {}, {}, "GET /stream/1/ HTTP/1.1", "Player Halvane/2.1", 0x04,
     routeKind::close},
    {"PlainPlayerToIcy", {}, {}, "GET /stream/1/ HTTP/1.1", "Player", 0x06, routeKind::icyListener},
};

// Loads the case's options from a configuration file (the way per-stream
// keys are given), adds its list entries, and takes all back afterwards.
class routerFixture {
public:
    // The members, m_options among them, are built before this body runs, so the option scope is
    // in place before the file changes anything. An empty option list still loads an empty file,
    // which has to succeed.
    routerFixture(const std::vector<std::pair<const char *, const char *>> &options,
                  const std::vector<uint32_t> &banLists, const std::vector<uint32_t> &reserveLists)
        : m_banLists(banLists), m_reserveLists(reserveLists)
    {
        std::string lines;
        for (const auto &[key, value] : options)
            lines += std::string(key) + "=" + value + "\n";
        EXPECT_TRUE(g_config.load(utf8(m_dir.writeFile("router.conf", lines).string())));
        // The lists are global objects. Whatever is added here must be removed with the same
        // address, value and id in the destructor, or later tests using this client address would
        // be refused.
        for (const uint32_t id : banLists)
            g_banList.add(utf8(clientAddress), 255, "test", id);
        for (const uint32_t id : reserveLists)
            g_ripList.add(utf8(clientAddress), id);
    }
    ~routerFixture()
    {
        for (const uint32_t id : m_banLists)
            g_banList.remove(utf8(clientAddress), 255, id, false);
        for (const uint32_t id : m_reserveLists)
            g_ripList.remove(utf8(clientAddress), id, false);
    }

private:
    testSupport::tempDir m_dir;
    coretest::optionScope m_options;
    // Copies, not references: callers pass temporaries such as {0}, which are gone by the time the
    // destructor needs the ids.
    std::vector<uint32_t> m_banLists, m_reserveLists;
};

// Asks the router without a socket or handler. The header names are written in lower case because
// the reader stores them that way and the router is given the finished map.
protocol_HTTPStyle::routeDecision decide(const std::string &requestLine, const std::string &agent, int flags,
                                         const std::string &host = "")
{
    httpRequestInfo request;
    // EXPECT and not ASSERT, as the function returns a value and ASSERT only works in functions
    // returning void.
    EXPECT_EQ(request.parseRequestLine(requestLine), httpRequestInfo::requestLineStatus::parsed);
    // An empty agent or host leaves the header out altogether, which is how a client that does not
    // send it looks to the router.
    if (!agent.empty())
        request.headers["user-agent"] = agent;
    if (!host.empty())
        request.headers["host"] = host;
    return protocol_HTTPStyle::decideRoute(request, clientAddress, flags, utf8(prefix));
}

class router : public testing::TestWithParam<routeCase> {};

TEST_P(router, Decides)
{
    const routeCase &c = GetParam();
    // Must live until the end of the test: the decision depends on the options and list entries it
    // holds in place.
    routerFixture fixture(c.options, c.banLists, c.reserveLists);

    const auto decision = decide(c.requestLine, c.agent, c.flags);
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.page, c.page);
    // Picks the text that belongs to the kind: the log line of a refusal or the target of a
    // redirect. For other kinds it is empty, so their rows must leave detail empty. RootRedirects,
    // for example, compares the location with /index.html.
    const utf8 detail = decision.kind == routeKind::refuse     ? decision.logText
                        : decision.kind == routeKind::redirect ? decision.location
                                                               : utf8();
    EXPECT_EQ(detail, utf8(c.detail));
}

INSTANTIATE_TEST_SUITE_P(table, router, testing::ValuesIn(routeCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(routerValues, StreamIdPathAndHostForThePages)
{
    routerFixture fixture(stream3AtLive, {}, {});
    // Stream 2 has no configured path, so the path is built from its number, /stream/2/. The port
    // is cut from the Host header.
    const auto plain = decide("GET /listen.pls?sid=2 HTTP/1.1", "", allFlags, "radio.example:8000");
    EXPECT_EQ(plain.streamId, 2);
    EXPECT_FALSE(plain.noSid);
    EXPECT_EQ(plain.streamPath, utf8("/stream/2/"));
    EXPECT_EQ(plain.hostHeader, utf8("radio.example"));

    // Stream 3 has streampath_3 set, and that path replaces the numbered form.
    const auto configured = decide("GET /stats?sid=3 HTTP/1.1", "", allFlags);
    EXPECT_EQ(configured.page, pageKind::stats);
    EXPECT_EQ(configured.streamPath, utf8("/live"));

    // Without a sid the pages fall back to stream 1, and noSid records that the number was not
    // asked for. A request without a Host header leaves hostHeader empty.
    const auto noSid = decide("GET /listen.m3u HTTP/1.1", "", allFlags);
    EXPECT_EQ(noSid.streamId, 1);
    EXPECT_TRUE(noSid.noSid);
    EXPECT_EQ(noSid.streamPath, utf8("/stream/1/"));
    EXPECT_TRUE(noSid.hostHeader.empty());

    // A negative sid is kept as the stream id but also sets noSid. Code that uses the decision
    // therefore cannot take noSid to mean stream 1.
    const auto negative = decide("GET /listen.m3u?sid=-2 HTTP/1.1", "", allFlags);
    EXPECT_EQ(negative.streamId, -2);
    EXPECT_TRUE(negative.noSid);
}

TEST(routerValues, AConfiguredPathWithoutLeadingSlashGetsOne)
{
    routerFixture fixture({{"streamid_4", "4"}, {"streampath_4", "radio"}}, {}, {});
    EXPECT_EQ(decide("GET /listen.pls?sid=4 HTTP/1.1", "", allFlags).streamPath, utf8("/radio"));
}

// ---- Replies on the connection, byte for byte

class routerReplies : public testing::Test {
protected:
    // Reads a GET with the given header block and returns what it answered.
    std::string answer(const std::string &requestLine, const std::string &block, int flags = allFlags)
    {
        // The handler routes the request within run(), and reply() then lets go of it and reads to
        // the end of the connection. The returned text is thus the whole answer, and extra bytes
        // would show in the comparison.
        connection conn(requestLine, flags);
        conn.send(block);
        EXPECT_EQ(conn.run(), progress::done) << conn.error();
        return conn.reply();
    }

    coretest::optionScope m_options;
};

TEST_F(routerReplies, ABannedAddressGetsTheRefusalAndALogLine)
{
    coretest::logCapture log;
    routerFixture fixture({}, {0}, {});
    EXPECT_EQ(answer("GET /stream/1/ HTTP/1.1", "\r\n"), "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    // The whole log must be this one line, at level I, so a refusal is not logged twice.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I " + banned});
}

TEST_F(routerReplies, StreamSaversGetTheRefusal)
{
    coretest::logCapture log;
    EXPECT_EQ(answer("GET /index.html HTTP/1.1", "User-Agent: StreamRipper\r\n\r\n"),
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"I " + saverRefused});
}

TEST_F(routerReplies, RedirectsOfTheRootAndOfAStreamNumber)
{
    // Sent with flags 0x02 only: the root redirects even on a socket that does not carry the
    // pages. The target appears twice in the reply, in the Location header and in the link of the
    // body.
    EXPECT_EQ(answer("GET / HTTP/1.1", "\r\n", 0x02),
              "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:/index.html\r\n\r\n"
              "<html><head><title>Redirect</title></head><body>Click <a href=\"/index.html\">HERE</a> for "
              "redirect.</body></html>");
    EXPECT_EQ(answer("GET /stream/5 HTTP/1.1", "\r\n"),
              "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:/index.html?sid=5\r\n\r\n"
              "<html><head><title>Redirect</title></head><body>Click <a href=\"/index.html?sid=5\">HERE</a> for "
              "redirect.</body></html>");
}

TEST_F(routerReplies, ARedirectTargetCannotBreakTheHeader)
{
    // CR and LF are dropped from the target and the rest is kept, which leaves /xSet-Cookie: a=b
    // on a single Location line. Without that, the text after the line end would become a header
    // of its own.
    const utf8 reply = protocol_HTTPStyle::redirectResponse(utf8("/x\r\nSet-Cookie: a=b"));
    EXPECT_EQ(reply.find(utf8("\r\nSet-Cookie")), utf8::npos);
    EXPECT_NE(reply.find(utf8("Location:/xSet-Cookie: a=b\r\n\r\n")), utf8::npos);
}

// The administration handler takes the connection and answers a request
// without credentials itself.
TEST_F(routerReplies, AnAdminRequestIsHandedToTheAdministration)
{
    // A hand-over needs a runner to pick up the new handler; without one the connection would just
    // close, as AHandOverNoRunnerTakesClosesTheConnection shows.
    coretest::runnerPool pool(1);
    connection conn("GET /admin.cgi HTTP/1.1", allFlags);
    conn.send("\r\n");
    ASSERT_EQ(conn.run(), progress::done) << conn.error();
    // Only the status line is compared, since the rest of the answer is up to the administration
    // handler.
    EXPECT_EQ(conn.reply().rfind("HTTP/1.0 401 Unauthorized\r\n", 0), 0u) << conn.reply();
}

TEST_F(routerReplies, AStreamRequestOnASocketWithoutListenersIsClosedSilently)
{
    // 0x19 contains neither 0x02 nor 0x04, the bits with which the table's requests reach a
    // listener. The handler ends as done, and the client sees the connection close without a byte.
    EXPECT_EQ(answer("GET /stream/1/ HTTP/1.1", "\r\n", 0x19), "");
}

// The ICY listener takes the connection and answers it itself; without a
// stream it refuses with its own text.
TEST_F(routerReplies, APlayerIsHandedToTheIcyListener)
{
    coretest::logCapture log;
    coretest::runnerPool pool(1);
    connection conn("GET /stream/1/ HTTP/1.1", allFlags);
    conn.send("User-Agent: Player\r\n\r\n");
    ASSERT_EQ(conn.run(), progress::done) << conn.error();
    EXPECT_EQ(conn.reply(), protocol_tarnwell1Client::unavailableText());
    // Waits for the line instead of reading the log at once, because the listener runs on a
    // runner's thread and may write it after the client has its answer.
    EXPECT_TRUE(log.waitFor("E [DST host:1234 sid=1] Tarnwell 1 client connection rejected. Stream not available. "
                            "Player"));
}

TEST_F(routerReplies, AHandOverNoRunnerTakesClosesTheConnection)
{
    // No runnerPool here, so nobody can take the new listener. This handler still counts as done,
    // and the socket must not stay open: reply() would otherwise fail after its five seconds.
    connection conn("GET /stream/1/ HTTP/1.1", allFlags);
    conn.send("\r\n");
    ASSERT_EQ(conn.run(), progress::done) << conn.error();
    EXPECT_EQ(conn.reply(), "");
}

// The whole road on loopback: listening socket, protocol detection, this
// handler, and its answer.
TEST_F(routerReplies, ThroughTheListeningSocket)
{
    coretest::logCapture log;
    coretest::runnerPool pool(2);
    // Port 0 lets the system choose a free port, and boundPort() tells which one the client must
    // connect to. The server is not deleted here; it is handed to a runner.
    auto *server = new microServer("127.0.0.1", 0, allFlags);
    const int port = server->boundPort();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(server));

    testSockets::ownedSocket client(socketOps::createTCPSocketTHROW());
    ASSERT_EQ(socketOps::connectSocket(client.fd, "127.0.0.1", port), 0);
    const std::string request = "GET /stream/7 HTTP/1.0\r\nHost: localhost\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error return, so the test fails
    // instead of being killed by SIGPIPE.
    ASSERT_EQ(::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    char chunk[1024];
    ssize_t n;
    // Waits up to 5000 ms for each chunk and ends when the server closes, on an error or when the
    // wait runs out. In the last two cases the text received so far is compared, so a missing or
    // cut reply fails below.
    while (testSockets::waitFor(client.fd, POLLIN, 5000) && (n = ::recv(client.fd, chunk, sizeof chunk, 0)) > 0)
        got.append(chunk, static_cast<size_t>(n));
    // The expected bytes come from redirectResponse itself; RedirectsOfTheRootAndOfAStreamNumber
    // checks that form against literal text.
    EXPECT_EQ(got, std::string(protocol_HTTPStyle::redirectResponse(utf8("/index.html?sid=7")).charData()));
}

TEST_F(routerReplies, ABadRequestLineClosesWithoutAnswer)
{
    connection conn("GET /a b HTTP/1.1", allFlags);
    conn.send("\r\n");
    // The request line has four words, which is found once the header block is complete. The
    // handler throws instead of answering, so the client just sees the connection close.
    EXPECT_EQ(conn.run(), progress::failed);
    EXPECT_EQ(conn.reply(), "");
}

} // namespace
