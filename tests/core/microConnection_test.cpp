/*
 * Checks how a new connection is identified from its first bytes and the listener's flag mask, and
 * which handler then takes over its socket. Tests write to one end of a socket pair and call
 * timeSlice() by hand, so each step of reading, waiting and handing over can be checked without a
 * scheduler. A derived connection catches the handler and replaces the clock, which lets deadlines
 * pass without sleeping. Later tests cover refused HTTP methods, TLS probes, the table of
 * unfinished requests per address, and the ways a connection ends early.
 */
#include "core/microConnection.h"

#include "core/globals.h"
#include "protocols/listener/protocol_HTTPStyle.h"
#include "protocols/listener/protocol_RTMPClient.h"
#include "protocols/source/protocol_hvan2Source.h"
#include "protocols/source/protocol_tarnwellSource.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"

#include <chrono>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sys/socket.h>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

using coretest::socketPair;
using coretest::thrownText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Keeps the handler it would have scheduled, and runs on a clock the test sets.
class detectingConnection : public microConnection {
public:
    // A now() call made while the base constructor runs reaches the base version, because the
    // override does not exist yet. Starting the clock at the real time keeps both within about a
    // second of each other.
    detectingConnection(int socket, int flags)
        : microConnection(socket, "client.example", "127.0.0.1", 5000, flags), clock(time(nullptr))
    {
    }
    std::unique_ptr<runnable> handler;
    time_t clock;

protected:
    // Takes ownership of the handler and reports success, but never runs it. The handler stays
    // available for inspection and is deleted with the connection unless a test resets it earlier.
    bool scheduleHandler(runnable *h) override
    {
        handler.reset(h);
        return true;
    }
    time_t now() const override { return clock; }
};

// Builds the string byte by byte because the messages contain zeros, at which a string made from a
// plain literal would end.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += static_cast<char>(v);
    return out;
}

// Bytes five and six hold the payload length, high byte first. Here that is 4, for "2.1" and its
// zero, and one closing zero follows: 6 + 4 + 1 = 11 bytes.
const std::string cipherRequest = bytes({0x5A, 0, 0x10, 0x09, 0, 4, '2', '.', '1', 0, 0});
// The same framing with 0x01 instead of 0x09 as the fourth byte: 6 + 3 + 1 = 10 bytes.
const std::string passwordMessage = bytes({0x5A, 0, 0x10, 0x01, 0, 3, 'a', 'b', 'c', 0});
// A length field of 0x000A puts a line feed at the sixth byte.
const std::string lineFeedLength = bytes({0x5A, 0, 0x10, 0x01, 0, 0x0A});

struct detectionCase {
    const char *what;
    std::string input;
    int flags;
    const char *handler;   // the handler's name; nullptr: dropped
};

// In these rows 0x20 admits the RTMP byte, 0x10 framed messages and 0x08 a password line, while
// the HTTP rows pass with 0x01 or 0x02. An input must not be decidable before its last byte, since
// the split runs expect every earlier piece to ask for more. The literal is divided after "\x03"
// because a, b and c are hex digits and would otherwise become part of the escape.
const detectionCase detectionCases[] = {
    {"RTMP byte", "\x03", 0x3F, "protocol_RTMPClient"},
    {"RTMP byte without 0x20 is read as a line", "\x03" "abc\r\n", 0x1F, "protocol_tarnwellSource"},
    {"RTMP byte without 0x20 or 0x08", "\x03" "abc\r\n", 0x07, nullptr},
    {"cipher request", cipherRequest, 0x10, "protocol_hvan2Source"},
    {"password message", passwordMessage, 0x3F, "protocol_hvan2Source"},
    {"framed message without 0x10", passwordMessage, 0x2F, nullptr},
    {"framed length 0x000A judged as a line", lineFeedLength, 0x08, "protocol_tarnwellSource"},
    {"framed length 0x000A on a framed-only port", lineFeedLength, 0x10, nullptr},
    {"GET", "GET /stream/1/ HTTP/1.0\r\n", 0x3F, "protocol_HTTPStyle"},
    {"POST", "POST /admin.cgi HTTP/1.1\r\n", 0x01, "protocol_HTTPStyle"},
    {"GETX is a GET prefix", "GETX\r\n", 0x02, "protocol_HTTPStyle"},
    {"GET on the source port", "GET / HTTP/1.0\r\n", 0x08, nullptr},
    {"lower-case get is a password", "get / HTTP/1.0\r\n", 0x08, "protocol_tarnwellSource"},
    {"password line", "  secret \t\r\n", 0x08, "protocol_tarnwellSource"},
    {"password without 0x08", "secret\n", 0x37, nullptr},
};

// googletest builds the fixture anew for each test, so every test has a capture of its own, in
// place before its first connection exists.
class Detection : public ::testing::Test {
protected:
    coretest::logCapture log;
};

// Feeds the input in the given pieces, one time slice after each, and
// returns the last result; every earlier one must ask for more.
timeSliceResult feed(detectingConnection &conn, const socketPair &pair, const std::vector<std::string> &pieces)
{
    // Each piece is sent before its slice, so the slice finds the bytes waiting. A single piece
    // skips the checks in the loop, and an empty list returns a default result without running the
    // connection.
    timeSliceResult last;
    for (size_t i = 0; i < pieces.size(); ++i) {
        pair.send(pieces[i]);
        last = conn.timeSlice();
        if (i + 1 < pieces.size()) {
            EXPECT_FALSE(last.m_done) << "piece " << i;
            EXPECT_THAT(last.m_readSet, ElementsAre(pair.ours));
        }
    }
    return last;
}

// Deletes the connection; its socket, which it still held, is closed.
void expectClosedWhenDeleted(std::unique_ptr<detectingConnection> &conn, socketPair &pair)
{
    // The deletion has to come first, as it is what closes the socket. The pair then drops the
    // number, which no longer belongs to it and may be given to another descriptor.
    conn.reset();
    pair.ours = -1;
    EXPECT_TRUE(pair.peerSeesClose());
}

void expectOutcome(const detectionCase &c, const std::vector<std::string> &pieces, const std::string &how)
{
    socketPair pair;
    auto conn = std::make_unique<detectingConnection>(pair.ours, c.flags);
    const timeSliceResult result = feed(*conn, pair, pieces);
    // A failed ASSERT leaves only this helper, so the remaining cases still run; the streamed text
    // tells which case and which split failed.
    ASSERT_TRUE(result.m_done) << c.what << how;
    if (c.handler) {
        ASSERT_TRUE(conn->handler) << c.what << how;
        EXPECT_EQ(conn->handler->name(), c.handler) << c.what << how;
        conn.reset();
        // The handler holds the socket now.
        EXPECT_FALSE(pair.peerSeesClose(std::chrono::milliseconds(0))) << c.what << how;
    } else {
        EXPECT_FALSE(conn->handler) << c.what << how;
        conn.reset();
    }
    pair.ours = -1;   // closed by whoever held it last
    EXPECT_TRUE(pair.peerSeesClose()) << c.what << how;
}

TEST_F(Detection, FirstBytesByListenerMaskWholeBytewiseAndSplit)
{
    for (const auto &c : detectionCases) {
        expectOutcome(c, {c.input}, " (whole)");
        std::vector<std::string> single;
        for (char ch : c.input)
            single.emplace_back(1, ch);
        expectOutcome(c, single, " (byte by byte)");
        // Both parts are non-empty, so a one-byte input has no split run. An input of n bytes uses
        // n + 1 connections in all: "GETX\r\n" has 6 bytes and takes 7.
        for (size_t cut = 1; cut < c.input.size(); ++cut)
            expectOutcome(c, {c.input.substr(0, cut), c.input.substr(cut)}, " (split at " + std::to_string(cut) + ")");
    }
}

TEST(DetectRule, NeedsMoreUntilARuleDecides)
{
    EXPECT_EQ(microConnection::detect(uniString::utf8(""), 0x3F), microConnection::verdict::needMore);
    // Without 0x20 the byte 0x03 is no RTMP start but the beginning of a possible line, so the
    // verdict has to wait for more.
    EXPECT_EQ(microConnection::detect(uniString::utf8("\x03"), 0x1F), microConnection::verdict::needMore);
    // Ten of the eleven bytes hold the whole payload but not the closing zero, and that is not yet
    // a complete message.
    EXPECT_EQ(microConnection::detect(uniString::utf8(cipherRequest.substr(0, 10)), 0x10),
              microConnection::verdict::needMore);
    EXPECT_EQ(microConnection::detect(uniString::utf8(cipherRequest), 0x10),
              microConnection::verdict::framedSourceCipher);
    EXPECT_EQ(microConnection::detect(uniString::utf8(passwordMessage), 0x10), microConnection::verdict::framedSource);
    EXPECT_EQ(microConnection::detect(uniString::utf8("GET /"), 0x3F), microConnection::verdict::needMore);
}

// Sends the input at once and expects one slice to decide it. The result is null if no handler was
// made or it has another type. The pointer belongs to conn and must not be used after conn is
// reset.
template <class Handler>
Handler *handOverOf(const std::string &input, int flags, socketPair &pair, std::unique_ptr<detectingConnection> &conn)
{
    conn = std::make_unique<detectingConnection>(pair.ours, flags);
    pair.send(input);
    EXPECT_TRUE(conn->timeSlice().m_done);
    return dynamic_cast<Handler *>(conn->handler.get());
}

TEST_F(Detection, HandlersGetTheTrimmedLineTheMaskAndThePostFlag)
{
    socketPair a, b, c;
    std::unique_ptr<detectingConnection> ca, cb, cc;
    // The blank before the line end is cut off, and the mask reaches the handler unchanged. The
    // log prefix uses the host name here, whereas the source handler below shows the numeric
    // address.
    auto *get = handOverOf<protocol_HTTPStyle>("GET /stream/1/ HTTP/1.0 \r\n", 0x3F, a, ca);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->requestLine(), "GET /stream/1/ HTTP/1.0");
    EXPECT_EQ(get->listenerFlags(), 0x3F);
    EXPECT_FALSE(get->isPost());
    EXPECT_EQ(get->logPrefix(), "[DST client.example:5000]");

    auto *post = handOverOf<protocol_HTTPStyle>("POST /admin.cgi HTTP/1.1\r\n", 0x01, b, cb);
    ASSERT_TRUE(post);
    EXPECT_TRUE(post->isPost());

    // Blanks and tabs are trimmed at both ends only; the space inside the password is kept.
    auto *source = handOverOf<protocol_tarnwellSource>(" \tpass word \r\n", 0x08, c, cc);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->passwordLine(), "pass word");
    EXPECT_EQ(source->logPrefix(), "[SRC 127.0.0.1:5000 sid=1]");
    EXPECT_TRUE(log.waitFor("I [SRC 127.0.0.1:5000 sid=1] Tarnwell 1 source connection."));
}

TEST_F(Detection, FramedSourceGetsItsMessageAndVersion)
{
    socketPair a, b;
    std::unique_ptr<detectingConnection> ca, cb;
    auto *cipher = handOverOf<protocol_hvan2Source>(cipherRequest, 0x10, a, ca);
    ASSERT_TRUE(cipher);
    EXPECT_EQ(cipher->version(), "2.1");
    // The handler receives the complete message with its framing, not just the payload, because
    // the connection has already taken these bytes from the socket.
    EXPECT_EQ(std::string(cipher->input().begin(), cipher->input().end()), cipherRequest);
    auto *plain = handOverOf<protocol_hvan2Source>(passwordMessage, 0x10, b, cb);
    ASSERT_TRUE(plain);
    // A password message carries no version text, so the handler reports plain "2", where the
    // cipher request gave "2.1" from its payload.
    EXPECT_EQ(plain->version(), "2");
    EXPECT_TRUE(log.waitFor("I [SRC 127.0.0.1:5000] Tarnwell 2 source connection."));
    EXPECT_TRUE(log.waitFor("I [SRC 127.0.0.1:5000] Halvane source connection."));
}

TEST_F(Detection, NoByteBeyondTheIdentifyingOnesIsTaken)
{
    socketPair pair;
    std::unique_ptr<detectingConnection> conn;
    auto *rtmp = handOverOf<protocol_RTMPClient>("\x03handshake", 0x20, pair, conn);
    ASSERT_TRUE(rtmp);
    EXPECT_EQ(rtmp->firstByte(), 0x03);
    char rest[32];
    // Reads from the descriptor that the handler now holds. All 9 bytes of "handshake" must still
    // be in the socket, since anything the connection had read beyond 0x03 would be lost to the
    // handler.
    EXPECT_EQ(::recv(pair.ours, rest, sizeof(rest), 0), 9);
    EXPECT_EQ(std::string(rest, 9), "handshake");
}

TEST_F(Detection, ALineOverTheLimitFails)
{
    coretest::optionScope options{{"maxheaderlinesize", "16"}};
    {
        socketPair pair;
        detectingConnection conn(pair.ours, 0x08);
        pair.send(std::string(15, 'a') + "\n");   // exactly the limit
        EXPECT_TRUE(conn.timeSlice().m_done);
        EXPECT_TRUE(conn.handler);
    }
    socketPair pair;
    detectingConnection conn(pair.ours, 0x08);
    // Sixteen bytes without a line end still fit the limit, so the connection keeps waiting. The
    // seventeenth goes over it and makes the slice throw.
    pair.send(std::string(16, 'a'));
    EXPECT_FALSE(conn.timeSlice().m_done);
    pair.send("b");
    EXPECT_EQ(thrownText([&] { conn.timeSlice(); }), "[SRC 127.0.0.1:5000] protocol header line is too large");
}

TEST_F(Detection, ASilentClientTimesOutAfterTheSourceTime)
{
    socketPair pair;
    detectingConnection conn(pair.ours, 0x3F);
    const time_t start = conn.clock;
    timeSliceResult waiting = conn.timeSlice();
    EXPECT_FALSE(waiting.m_done);
    EXPECT_THAT(waiting.m_readSet, ElementsAre(pair.ours));
    EXPECT_GE(waiting.m_timeoutSeconds, 29);   // 30 s default, construction may be a second earlier
    EXPECT_LE(waiting.m_timeoutSeconds, 30);

    // The wait shrinks with the time already spent: after 29 of 30 seconds at most one is left.
    conn.clock = start + 29;
    waiting = conn.timeSlice();
    EXPECT_LE(waiting.m_timeoutSeconds, 1);

    // 31 seconds is past the deadline even if the clock and the connection's own start differ by a
    // second in either direction.
    conn.clock = start + 31;
    const std::string text = thrownText([&] { conn.timeSlice(); });
    long long nowText = 0, lastText = 0, idleText = 0;
    char tail[8] = {};
    // The blank before %7s skips nothing that matters: the conversion passes over the space itself
    // and reads the closing bracket. Seven characters and the final zero just fill tail. The exact
    // "] )" is checked separately, because sscanf does not tell whether a space was there.
    ASSERT_EQ(std::sscanf(text.c_str(), "[SRC 127.0.0.1:5000] Timeout waiting for data (%lld %lld[%lld]%7s",
                          &nowText, &lastText, &idleText, tail),
              4)
        << text;
    EXPECT_EQ(std::string(tail), ")") << text;
    EXPECT_EQ(text.substr(text.size() - 3), "] )");
    EXPECT_EQ(nowText, start + 31);
    // The number in square brackets is the idle time, the first number minus the second.
    EXPECT_EQ(nowText - lastText, idleText);
}

TEST_F(Detection, TheSourceTimeOfStreamOneApplies)
{
    coretest::optionScope options;
    // No stream is known while the connection is being identified, so the setting of stream 1
    // counts. With 5 set there, the wait is 5 seconds, or 4 if a second has passed since
    // construction.
    g_config.stream_autoDumpSourceTime_set(1, 5);
    socketPair pair;
    detectingConnection conn(pair.ours, 0x3F);
    const timeSliceResult waiting = conn.timeSlice();
    EXPECT_GE(waiting.m_timeoutSeconds, 4);
    EXPECT_LE(waiting.m_timeoutSeconds, 5);
}

TEST_F(Detection, WithoutSourceTimeASilentClientWaitsWithoutTimeout)
{
    coretest::optionScope options{{"autodumpsourcetime", "0"}};
    socketPair pair;
    detectingConnection conn(pair.ours, 0x3F);
    // The jump lies far beyond the default 30 seconds, so a deadline that was still in force would
    // throw here. A timeout of 0 stands for waiting without a limit.
    conn.clock += 100000;
    const timeSliceResult waiting = conn.timeSlice();
    EXPECT_FALSE(waiting.m_done);
    EXPECT_EQ(timeoutMicroseconds(waiting), 0);
}

TEST_F(Detection, ATricklingClientTimesOutFromTheAccept)
{
    socketPair pair;
    detectingConnection conn(pair.ours, 0x3F);
    const time_t start = conn.clock;
    for (const char *piece : {"G", "E", "T"}) {
        conn.clock += 9;
        pair.send(piece);
        const timeSliceResult waiting = conn.timeSlice();
        ASSERT_FALSE(waiting.m_done);
        // The pieces arrive 9, 18 and 27 seconds after the start, leaving at most 21, 12 and 3
        // seconds. A deadline renewed by each byte would give 30 every time.
        EXPECT_LE(waiting.m_timeoutSeconds, 30 - (conn.clock - start)) << "a wait past the deadline";
    }
    conn.clock = start + 31;
    // A byte is ready to be read, yet the slice throws: the deadline counts even when input is
    // waiting.
    pair.send(" ");
    EXPECT_THAT(thrownText([&] { conn.timeSlice(); }), HasSubstr("] Timeout waiting for data ("));
}

// ---- Other HTTP methods.

const std::string notImplemented = "HTTP/1.1 501 Not Implemented\r\nConnection:close\r\n\r\n";

// The true cases have an upper-case method, one space, a target without blanks, one space and
// HTTP/1 with a minor digit. This is what separates "PUT /stream HTTP/1.1" from a password such as
// "PUT me in".
TEST(DetectRule, HttpRequestLinesOfAnyMethod)
{
    const struct {
        const char *line;
        bool http;
    } cases[] = {
        {"PUT /stream HTTP/1.1", true},    {"OPTIONS * HTTP/1.1", true},  {"SOURCE /live HTTP/1.0", true},
        {"GET / HTTP/1.0", true},          {"PUT me in", false},           {"PUT /stream HTTP/2.0", false},
        {"put /stream HTTP/1.1", false},   {"PUT  /stream HTTP/1.1", false}, {"PUT /a b HTTP/1.1", false},
        {"PUT /stream HTTP/1.1 x", false}, {"PUT /stream HTTP/1.", false}, {"secret", false},
        {"OPTIONS-VERY-LONG-METHOD-NAME * HTTP/1.1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(microConnection::isHttpRequestLine(uniString::utf8(c.line)), c.http) << c.line;
}

TEST_F(Detection, OtherMethodsGetNotImplementedAndPasswordsStillLogIn)
{
    // The masks are everything, password lines only, and a mask without 0x08 or 0x10. The refusal
    // must be the same on each, even where a line could otherwise be a password.
    for (const int flags : {0x3F, 0x08, 0x27}) {
        for (const char *line : {"PUT /stream HTTP/1.1", "OPTIONS * HTTP/1.1"}) {
            SCOPED_TRACE(std::string(line) + " on " + std::to_string(flags));
            socketPair pair;
            auto conn = std::make_unique<detectingConnection>(pair.ours, flags);
            // The rest of the request, and a body, are read and dropped.
            pair.send(std::string(line) + "\r\nHost: x\r\nContent-Type: audio/mpeg\r\n\r\n" +
                      std::string(5000, 'a'));
            // The answer goes out in the first slice, but the connection stays open to drain the
            // input. On TCP, closing with unread data can reset the connection and cost the client
            // the answer.
            timeSliceResult result = conn->timeSlice();
            EXPECT_FALSE(conn->handler);
            EXPECT_EQ(handlertest::readAvailable(pair.peer, 0), notImplemented);
            ::shutdown(pair.peer, SHUT_WR);
            // Shutting down the peer's sending side ends the input while leaving it able to read.
            // The count bounds the loop, so a connection that never finishes fails the test
            // instead of hanging it.
            for (int i = 0; i < 10 && !result.m_done; ++i)
                result = conn->timeSlice();
            EXPECT_TRUE(result.m_done) << "closed once the client is done";
            expectClosedWhenDeleted(conn, pair);
        }
    }
    // Of the six runs, three send PUT, one for each mask.
    EXPECT_EQ(log.count("I [SRC 127.0.0.1:5000] PUT requests are not served here. Answered 501 Not Implemented."), 3u);

    // A password that merely starts with a word is a password.
    socketPair a;
    std::unique_ptr<detectingConnection> ca;
    auto *source = handOverOf<protocol_tarnwellSource>("PUT me in\r\n", 0x08, a, ca);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->passwordLine(), "PUT me in");
}

// libshout's probe in its default TLS mode; it goes on in plain text only
// when the connection closes without an answer.
const std::string libshoutProbe = "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nUser-Agent: libshout/2.4.6\r\n"
                                  "Connection: Upgrade\r\nUpgrade: TLS/1.0\r\n\r\n";

// The decision needs the header fields, so it falls at the blank line that ends the head. The
// cases also cover bare line feeds, a lower-case field name and a TLS entry in a list, while
// "X-Upgrade" must not match as "Upgrade".
TEST_F(Detection, ATlsProbeIsClosedWithoutAnAnswerOtherOptionsGetNotImplemented)
{
    const struct {
        const char *what;
        std::string request;
        bool answered;
    } cases[] = {
        {"libshout's probe", libshoutProbe, false},
        {"field names in any case", "OPTIONS * HTTP/1.1\nupgrade:  tls/1.2, HTTP/2.0\n\n", false},
        {"no Upgrade field", "OPTIONS * HTTP/1.1\r\nHost: x\r\nUser-Agent: libshout/2.4.6\r\n\r\n", true},
        {"an upgrade to something else", "OPTIONS * HTTP/1.1\r\nUpgrade: h2c\r\n\r\n", true},
        {"TLS named in another field", "OPTIONS * HTTP/1.1\r\nX-Upgrade: TLS/1.0\r\n\r\n", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool bytewise : {false, true}) {
            socketPair pair;
            auto conn = std::make_unique<detectingConnection>(pair.ours, 0x3F);
            std::vector<std::string> pieces;
            if (bytewise)
                for (const char byte : c.request)
                    pieces.emplace_back(1, byte);
            else
                pieces.push_back(c.request);
            const timeSliceResult result = feed(*conn, pair, pieces);
            EXPECT_FALSE(conn->handler);
            EXPECT_EQ(handlertest::readAvailable(pair.peer, 0), c.answered ? notImplemented : "");
            if (c.answered) {
                ::shutdown(pair.peer, SHUT_WR);
                // The whole request has been read by now, so one slice is enough to see the end of
                // the input.
                EXPECT_TRUE(conn->timeSlice().m_done);
            } else {
                EXPECT_TRUE(result.m_done);
            }
            expectClosedWhenDeleted(conn, pair);
        }
    }
    // Two of the cases are TLS probes, and each runs whole and byte by byte, which makes four
    // lines.
    EXPECT_EQ(log.count("I [SRC 127.0.0.1:5000] OPTIONS request asks to upgrade to TLS, which is not offered here. "
                        "Closed without an answer, so that the client goes on in plain text."),
              4u);
}

// A long OPTIONS head is read over several slices, each of bounded work,
// and its line count is bounded as a request's is.
TEST_F(Detection, AnOptionsHeadIsReadInBoundedSlices)
{
    // Each field is 10 + 90 + 2 = 102 bytes long, so with the 20 bytes of the request line the
    // head comes to 20 + 90 * 102 = 9200 bytes.
    const std::string field = "X-Filler: " + std::string(90, 'f') + "\r\n";
    std::string head = "OPTIONS * HTTP/1.1\r\n";
    for (int i = 0; i < 90; ++i)
        head += field;
    socketPair pair;
    detectingConnection conn(pair.ours, 0x3F);
    pair.send(head + "Upgrade: TLS/1.0\r\n\r\n");
    int slices = 1;
    timeSliceResult result = conn.timeSlice();
    for (; !result.m_done && slices < 10; ++slices) {
        EXPECT_THAT(result.m_readSet, ElementsAre(pair.ours));
        result = conn.timeSlice();
    }
    EXPECT_TRUE(result.m_done);
    // The data sent is longer than head, so a connection that takes at most bytesPerSlice each
    // time needs at least one slice more than the whole slices that fit into head.
    EXPECT_GE(slices, static_cast<int>(head.size() / microConnection::bytesPerSlice) + 1);

    socketPair crowded;
    detectingConnection tooMany(crowded.ours, 0x3F);
    std::string lines = "OPTIONS * HTTP/1.1\r\n";
    // 101 fields go over the line limit, whereas the 91 above pass. The head has no closing blank
    // line, so only the limit can end it, and the loop allows several slices to reach it.
    for (int i = 0; i < 101; ++i)
        lines += "A" + std::to_string(i) + ": b\r\n";
    crowded.send(lines);
    EXPECT_THAT(thrownText([&] {
                    for (int i = 0; i < 10; ++i)
                        tooMany.timeSlice();
                }),
                HasSubstr(" Max HTTP header lines exceeded"));
}

TEST_F(Detection, AClientThatKeepsSendingAfterTheRefusalIsClosedInTime)
{
    socketPair pair;
    detectingConnection conn(pair.ours, 0x3F);
    pair.send("PUT /stream HTTP/1.1\r\n");
    EXPECT_FALSE(conn.timeSlice().m_done);
    pair.send(std::string(1000, 'x'));
    EXPECT_FALSE(conn.timeSlice().m_done);
    // While the clock stands still, further data keeps the connection open. Three seconds later it
    // ends although new bytes are waiting, so sending on does not extend the time.
    conn.clock += 3;
    pair.send("more");
    EXPECT_TRUE(conn.timeSlice().m_done);
}

// ---- Unfinished requests per address.

TEST_F(Detection, AnAddressWithTooManyStalledRequestsIsClosedAtOnce)
{
    // Stalled: unfinished since three seconds.
    const auto stalledSince = pendingRequests::clock::now() - std::chrono::seconds(3);
    // The table supplies the limit, so the test holds whatever its value. The slots are backdated
    // instead of waiting, and they name no real socket.
    const size_t cap = pendingRequests::instance().stalledLimit();
    std::vector<std::unique_ptr<pendingRequestSlot>> held;
    for (size_t i = 0; i < cap; ++i)
        held.push_back(std::make_unique<pendingRequestSlot>(uniString::utf8("127.0.0.1"), uniString::utf8("[t]"),
                                                            socketOps::invalidSocket, stalledSince));
    for (int refused = 0; refused < 3; ++refused) {
        socketPair pair;
        auto conn = std::make_unique<detectingConnection>(pair.ours, 0x3F);
        pair.send("GET / HTTP/1.0\r\n");
        // The request line is complete and would be accepted otherwise, but the full table ends
        // the connection without a handler.
        EXPECT_TRUE(conn->timeSlice().m_done);
        EXPECT_FALSE(conn->handler);
        expectClosedWhenDeleted(conn, pair);
    }
    // Three connections were refused, yet the warning is written once, so a flood from one address
    // does not fill the log.
    EXPECT_EQ(log.count("W [SRC 127.0.0.1:5000] " + std::to_string(cap) +
                        " connections from 127.0.0.1 have not finished their request within 2 seconds. "
                        "Closing new ones from there."),
              1u);

    // One stalled request fewer: new connections are taken, and the HTTP
    // handler holds the slot until it has read the request.
    held.pop_back();
    socketPair pair;
    std::unique_ptr<detectingConnection> conn;
    EXPECT_TRUE(handOverOf<protocol_HTTPStyle>("GET / HTTP/1.0\r\n", 0x3F, pair, conn));
    // The cap - 1 remaining slots and the one the handler holds make cap. Resetting conn deletes
    // the handler with it, which gives that slot back.
    EXPECT_EQ(pendingRequests::instance().count(uniString::utf8("127.0.0.1")), cap);
    conn.reset();
    EXPECT_EQ(pendingRequests::instance().count(uniString::utf8("127.0.0.1")), cap - 1);
}

// Another handler may close the socket on its runner at once, and the
// number may come back with the next accept: the table must not name it
// by then.
TEST_F(Detection, TheSlotIsGivenBackBeforeTheSocketGoesToAnotherHandler)
{
    const uniString::utf8 address("127.0.0.1");
    // A password line, the RTMP byte and a framed message each lead to a different handler. HTTP
    // is left out because its handler keeps the slot until the request is read.
    for (const std::string &input : {std::string("secret\r\n"), std::string("\x03"), passwordMessage}) {
        socketPair pair;
        std::unique_ptr<detectingConnection> conn;
        conn = std::make_unique<detectingConnection>(pair.ours, 0x3F);
        EXPECT_EQ(pendingRequests::instance().count(address), 1u);
        pair.send(input);
        ASSERT_TRUE(conn->timeSlice().m_done);
        ASSERT_TRUE(conn->handler);
        EXPECT_EQ(pendingRequests::instance().count(address), 0u) << uniString::toStdString(conn->handler->name());
        conn->handler.reset();   // closes the socket; the connection task is not deleted yet
        // Asking for far more than the table can hold here and getting 0 shows that no entry still
        // refers to the closed number.
        EXPECT_EQ(pendingRequests::instance().shedOldest(1000), 0u);
        pair.ours = -1;
    }
}

// A connection the table shed (the server ran out of descriptors) sees the
// end of its input and ends without an error line of its own.
TEST_F(Detection, AShedConnectionEndsQuietly)
{
    // Covers a connection that has received nothing and one stopped in the middle of a word. The
    // table holds only this connection, so shedding one entry must hit it.
    for (const char *sent : {"", "GE"}) {
        socketPair pair;
        auto conn = std::make_unique<detectingConnection>(pair.ours, 0x3F);
        pair.send(sent);
        EXPECT_FALSE(conn->timeSlice().m_done);
        ASSERT_EQ(pendingRequests::instance().shedOldest(1), 1u);
        EXPECT_TRUE(conn->timeSlice().m_done);
        EXPECT_FALSE(conn->handler);
        expectClosedWhenDeleted(conn, pair);
    }
    // rfind with position 0 finds only a match at the very start, so this looks for lines of kind
    // E and not for the letter elsewhere.
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.rfind("E ", 0), std::string::npos) << line;
}

TEST_F(Detection, PeerCloseFails)
{
    socketPair pair;
    detectingConnection conn(pair.ours, 0x3F);
    pair.send("GE");
    EXPECT_FALSE(conn.timeSlice().m_done);
    // The client itself goes away after half a request. Unlike a shed connection, which ends
    // quietly, this one throws.
    socketOps::forgetTCPSocket(pair.peer);
    EXPECT_EQ(thrownText([&] { conn.timeSlice(); }), "[SRC 127.0.0.1:5000] Remote socket closed while waiting for data");
}

TEST_F(Detection, AHalfReadConnectionEndsWhenTheServerStops)
{
    socketPair pair;
    auto conn = std::make_unique<detectingConnection>(pair.ours, 0x3F);
    pair.send("GE");
    EXPECT_FALSE(conn->timeSlice().m_done);
    // The flag is set before the rest of the request arrives, so the slice has a complete line to
    // read and must still end without a handler.
    setStopRequested(true);
    pair.send("T / HTTP/1.0\r\n");
    const timeSliceResult result = conn->timeSlice();
    // The flag is global and has to be cleared again, or the connections of later tests would end
    // at once too.
    setStopRequested(false);
    EXPECT_TRUE(result.m_done);
    EXPECT_FALSE(conn->handler);
    expectClosedWhenDeleted(conn, pair);
}

TEST_F(Detection, AHandlerThatRefusesTheConnectionLeavesItClosed)
{
    // Raised above the 16385 bytes of the message, so that the header line limit does not stop it
    // before the handler's own check does.
    coretest::optionScope options{{"maxheaderlinesize", "20000"}};
    // The length 0x3FFA is 16378. With 6 bytes in front and the closing zero that gives 16385.
    std::string big = bytes({0x5A, 0, 0x10, 0x01, 0x3F, 0xFA});   // payload 16378: 16385 bytes in all
    big += std::string(16378, 'x');
    big += '\0';
    socketPair pair;
    auto conn = std::make_unique<detectingConnection>(pair.ours, 0x10);
    // Larger than the socket buffer may take at once.
    std::thread writer([&] { pair.send(big); });
    std::string text;
    // Bounded by time, not by a count of slices: a loaded machine may
    // deliver the bytes slowly.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.empty() && std::chrono::steady_clock::now() < deadline) {
        try {
            if (conn->timeSlice().m_done)
                break;
        } catch (const std::exception &e) {
            text = e.what();
        }
    }
    writer.join();
    EXPECT_EQ(text, "protocol_hvan2Source Initial data packet too large (16385)");
    // The socket is checked before conn is deleted, which shows that it was already closed when
    // the handler refused the data.
    pair.ours = -1;
    EXPECT_TRUE(pair.peerSeesClose());
    conn.reset();
}

} // namespace
