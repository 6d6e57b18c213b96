/*
 * Drives a server connection slice by slice from the test and compares what the peer receives, or
 * the recorded error, with exact text. A test calls start(), then feed() to send bytes and let the
 * connection work on them, and reads the outcome with reply(). After queueAll() requests wait in
 * the listener's queue, where takeQueued() fetches them for inspection; otherwise handlers or the
 * default page answer at once. Malformed or oversized input is expected to end the connection with
 * nothing sent, while the error text tells which stage refused it.
 */
#include "httplib/httpServer_Connection.h"
#include "httplib/httpServer_responses.h"
#include "tests/httplib/serverConnectionFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using httplibTest::sendAll;
using queryList = std::vector<std::pair<std::string, std::string>>;

// Errors raised while a line is being read begin with the signature of the state that read it, so
// these prefixes also show how far parsing had got.
const std::string requestLineState =
    "trigger httpServer_Connection::readRequestLineState(const httpServer_Connection::message_t&) - ";
const std::string headerLineState =
    "trigger httpServer_Connection::readHeaderLineState(const httpServer_Connection::message_t&) - ";

// What a path without a handler gets: the not-found body, wrapped by the same function as ordinary
// pages.
const std::string defaultPage = httpServer_okResponse("text/html", httpServer_notFoundBody);

class ServerConnection : public httplibTest::serverConnectionTest {
protected:
    // The request was refused: the connection ended and sent nothing.
    void expectClosedSilently()
    {
        // Starts false, so the check below passes only if reply() itself saw the connection end.
        bool closed = false;
        EXPECT_EQ(reply(&closed), "");
        EXPECT_TRUE(closed);
        EXPECT_TRUE(finished());
    }
};

struct requestLineCase {
    const char *name;
    std::string line;
    std::string method;
    std::string path;
    queryList query;
    std::string version;
};

// gtest finds this through the namespace of the type, so it has to stay beside requestLineCase;
// failures then print the case name instead of raw bytes.
void PrintTo(const requestLineCase &c, std::ostream *out)
{
    *out << c.name;
}

// The expected values show the rules: a key without = gets an empty value, an absolute URI loses
// its scheme and host, and %41 is decoded to A in the query while %20 stays as it is in the path.
const requestLineCase goodLines[] = {
    {"PathAndQuery", "GET /a?x=1&y HTTP/1.1", "GET", "/a", {{"x", "1"}, {"y", ""}}, "HTTP/1.1"},
    {"AbsoluteUri", "GET http://host:80/p?q=%41 HTTP/1.0", "GET", "/p", {{"q", "A"}}, "HTTP/1.0"},
    {"EmptyQuery", "HEAD /a? HTTP/1.1", "HEAD", "/a", {}, "HTTP/1.1"},
    {"PathNotDecoded", "POST /x%20y HTTP/1.1", "POST", "/x%20y", {}, "HTTP/1.1"},
    {"VersionKeepsItsSpaces", "GET /v HTTP/1.1 and more", "GET", "/v", {}, "HTTP/1.1 and more"},
};

class ServerRequestLines : public ServerConnection, public ::testing::WithParamInterface<requestLineCase> {};

TEST_P(ServerRequestLines, AreParsedIntoTheEntry)
{
    const requestLineCase &c = GetParam();
    start();
    // Without this the request would be answered with the default page instead of waiting to be
    // inspected.
    queueAll();
    feed(c.line + "\r\nHost: h\r\n\r\n");
    const httpServer_RequestPtr request = takeQueued();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    EXPECT_EQ(request->query, c.query);
    EXPECT_EQ(request->version, c.version);
    EXPECT_EQ(request->peerAddress, "127.0.0.1");
    EXPECT_GT(request->peerPort, 0);
    EXPECT_EQ(request->handlerValue, 7);
}

// The names become part of the test names, so each must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ServerRequestLines, ::testing::ValuesIn(goodLines),
                         [](const auto &info) { return std::string(info.param.name); });

const std::pair<std::string, std::string> badLines[] = {
    {"GET  /a HTTP/1.1", "Badly formed http request. Request URI empty"},
    {"GET /a", "Badly formed http request"},
    {"GET", "Badly formed http request"},
    {"GET http://host HTTP/1.1", "Badly formed http request. There is no path."},
    {"GET http:// HTTP/1.1", "Badly formed http request. URI has no host after protocol specifier"},
    {"GET * HTTP/1.1", "Badly formed http request. Absolute URI missing protocol specifier."},
};

TEST_F(ServerConnection, MalformedRequestLinesEndTheConnectionWithNothingSent)
{
    for (const auto &[line, text] : badLines) {
        SCOPED_TRACE(line);
        // The previous case ended its connection, so each one needs a new start.
        start();
        feed(line + "\r\n\r\n");
        expectClosedSilently();
        EXPECT_EQ(errorText(), requestLineState + text);
    }
}

TEST_F(ServerConnection, MalformedHeadersEndTheConnectionWithNothingSent)
{
    // The length must be plain digits: a sign, an exponent and a value beyond 64 bits all fail
    // with the same text as a missing colon.
    const std::pair<std::string, std::string> cases[] = {
        {"No colon\r\n", "Badly formed http request"},
        {"Transfer-Encoding: gzip\r\n", "Unsupported transfer encoding (gzip)"},
        {"Content-Length: -1\r\n", "Badly formed http request"},
        {"Content-Length: 1e3\r\n", "Badly formed http request"},
        {"Content-Length: 99999999999999999999\r\n", "Badly formed http request"},
    };
    for (const auto &[header, text] : cases) {
        SCOPED_TRACE(header);
        start();
        feed("GET / HTTP/1.1\r\n" + header + "\r\n");
        expectClosedSilently();
        EXPECT_EQ(errorText(), headerLineState + text);
    }
}

TEST_F(ServerConnection, StoresHeaderNamesTrimmedAndInLowerCase)
{
    start();
    queueAll();
    // The length field has spaces around its name and value, and the two X-Dup fields differ only
    // in case, so they share one entry and the later value, 2, wins.
    feed("POST /in HTTP/1.1\r\n  Content-Length : 5 \r\nX-Dup: 1\r\nx-dup:  2\r\n\r\nhello");
    const httpServer_RequestPtr request = takeQueued();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->header("content-length"), "5");
    EXPECT_EQ(request->header("x-dup"), "2");
    EXPECT_TRUE(request->hasHeader("x-dup"));
    // Lookup does not fold case: stored names are lower case, and callers have to ask for them
    // that way.
    EXPECT_FALSE(request->hasHeader("X-Dup"));
    EXPECT_EQ(request->header("missing"), "");
    EXPECT_EQ(request->body, "hello");
}

// Hex 1a announces the 26 letters, with an extension after the semicolon to be skipped, and 3
// announces the digits, so the body is 29 bytes. The zero chunk ends it and the trailer fields run
// up to the empty line.
const std::string chunkedRequest =
    "POST /up HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nX-Kept: header\r\n\r\n"
    "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
    "3\r\n123\r\n"
    "0\r\nX-Kept: trailer\r\nX-Trailer:  t \r\n\r\n";

class ServerRequestParsing : public ServerConnection {
protected:
    // Sends the chunked request in the given pieces, then answers it.
    void exchange(const std::vector<std::string> &pieces)
    {
        start();
        queueAll();
        for (const std::string &piece : pieces)
            feed(piece);
        const httpServer_RequestPtr request = takeQueued();
        ASSERT_TRUE(request) << errorText();
        EXPECT_EQ(request->body, "abcdefghijklmnopqrstuvwxyz123");
        EXPECT_EQ(request->header("x-kept"), "header");   // a trailer never replaces a header
        EXPECT_EQ(request->header("x-trailer"), "t");
        // The whole input makes one request; leftover framing or trailer bytes must not be taken
        // for another.
        EXPECT_TRUE(listener().requestQueueEmpty());
        request->respondOK("done", 4, "text/plain");
        // The answer is given outside a slice, so the connection has to run again before the peer
        // can read it.
        run();
        EXPECT_EQ(reply(), httpServer_okResponse("text/plain", "done"));
        // An HTTP/1.1 request without a Connection field leaves the connection open after the
        // answer.
        EXPECT_FALSE(finished());
    }
};

TEST_F(ServerRequestParsing, ReadsAChunkedRequestWithTrailersWhole)
{
    exchange({chunkedRequest});
}

TEST_F(ServerRequestParsing, ReadsAChunkedRequestByteByByte)
{
    std::vector<std::string> bytes;
    // Puts a pause after each byte, so every line end and chunk boundary is met half received.
    for (const char c : chunkedRequest)
        bytes.push_back(std::string(1, c));
    exchange(bytes);
}

TEST_F(ServerRequestParsing, ReadsAChunkedRequestSplitAtEveryOffset)
{
    // Cuts run from 1 to size - 1, so neither piece is empty. HasFailure() is needed because an
    // ASSERT inside exchange() leaves only exchange(), not this loop.
    for (size_t cut = 1; cut < chunkedRequest.size() && !HasFailure(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        exchange({chunkedRequest.substr(0, cut), chunkedRequest.substr(cut)});
    }
}

TEST_F(ServerConnection, ReadsBytesAlreadyBufferedBeforeBelievingTheClose)
{
    start();
    queueAll();
    // Sent directly and not with feed(), which would let the connection read before the close.
    // This way the data and the end of stream are both waiting at its next slice.
    sendAll(peer(), "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    peerStopsSending();
    const httpServer_RequestPtr request = takeQueued();
    ASSERT_TRUE(request) << errorText();
    EXPECT_EQ(request->body, "hello");
    request->respondOK("ok", 2, "text/plain");
    run();
    bool closed = false;
    EXPECT_EQ(reply(&closed), httpServer_okResponse("text/plain", "ok"));
    EXPECT_TRUE(closed);   // then the close ends the connection
}

TEST_F(ServerConnection, AnswersPipelinedRequestsInTurnAndKeepsEachBodyToItsLength)
{
    start();
    listener().setContentHandler("/a", "text/plain", "A");
    listener().setContentHandler("/b", "text/plain", "B");
    // The length 3 ends the first body at "xyz", so the G right after it starts the next request.
    // The last request is HTTP/1.0 without a Connection field, which closes the connection after
    // its answer.
    feed("POST /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyzGET /b HTTP/1.1\r\n\r\nGET /a HTTP/1.0\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(reply(&closed), httpServer_okResponse("text/plain", "A") + httpServer_okResponse("text/plain", "B")
                                  + httpServer_okResponse("text/plain", "A"));
    EXPECT_TRUE(closed);
}

struct keepAliveCase {
    const char *version;
    const char *connection;   // null: no field
    bool keep;
};

TEST_F(ServerConnection, KeepsOrClosesByVersionAndConnectionField)
{
    // HTTP/1.0 closes unless the field is keep-alive in any letter case, and HTTP/1.1 stays open
    // unless it is close. The value is compared whole: "keep-alive, Upgrade" does not keep a 1.0
    // connection open. An empty version behaves like 1.1.
    const keepAliveCase cases[] = {
        {"HTTP/1.0", nullptr, false},
        {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "keep-alive, Upgrade", false},
        {"HTTP/1.1", nullptr, true},
        {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "Close", false},
        {"HTTP/1.1", "keep-alive, Upgrade", true},
        {"", nullptr, true},
    };
    for (const keepAliveCase &c : cases) {
        SCOPED_TRACE(std::string(c.version) + " / " + (c.connection ? c.connection : "none"));
        start();
        // For the empty version the space after the path is still sent; without it the line would
        // be refused as malformed, like "GET /a" in badLines.
        std::string request = std::string("GET / ") + c.version + "\r\n";
        if (c.connection)
            request += std::string("Connection: ") + c.connection + "\r\n";
        feed(request + "\r\n");
        bool closed = false;
        EXPECT_EQ(reply(&closed), defaultPage);
        // The peer's view and the server's own state are checked separately, and both must agree
        // with the case.
        EXPECT_EQ(closed, !c.keep);
        EXPECT_EQ(finished(), !c.keep);
    }
}

TEST_F(ServerConnection, AnswersHeadWithTheHeadAlone)
{
    start();
    feed("HEAD / HTTP/1.1\r\n\r\n");
    // Adding 4 keeps the blank line that ends the head, so HEAD gets the same head as GET, only
    // without the body.
    EXPECT_EQ(reply(), defaultPage.substr(0, defaultPage.find("\r\n\r\n") + 4));
}

TEST_F(ServerConnection, APeerThatLeavesMidRequestEndsTheConnection)
{
    start();
    feed("GET / HTTP/1.1\r\nHost:");
    peerStopsSending();
    expectClosedSilently();
    EXPECT_EQ(errorText(), headerLineState + "Premature end of stream");

    start();
    // Only 3 of the 10 announced bytes arrive. The header block is already complete, so this error
    // carries no line-state prefix.
    feed("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    peerStopsSending();
    expectClosedSilently();
    EXPECT_EQ(errorText(), "Premature socket close");
}

TEST_F(ServerConnection, RefusesRequestsBeyondTheLimits)
{
    httpServer_Limits limits;
    limits.maxRequestLine = 32;
    limits.maxHeaderBytes = 64;
    limits.maxBodyBytes = 10;
    // The first two lines never end, so they must be refused on size alone: 45 bytes against 32,
    // and 73 against 64. A length of 11 is refused before any body arrives, and chunks of 6 and 5
    // are refused at the second size line, since 11 exceeds 10.
    const std::pair<std::string, std::string> cases[] = {
        {"GET /" + std::string(40, 'a'), requestLineState + "Request line too long"},
        {"GET / HTTP/1.1\r\nX: " + std::string(70, 'b'), headerLineState + "Header block too large"},
        {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n", headerLineState + "Badly formed http request"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nabcdef\r\n5\r\n", "Badly formed http request"},
    };
    for (const auto &[request, text] : cases) {
        SCOPED_TRACE(text);
        start(limits);
        feed(request);
        expectClosedSilently();
        EXPECT_EQ(errorText(), text);
    }
}

// Chunks of one byte, each behind a long extension: little body, much framing.
std::string framingHeavyChunks(size_t chunks, size_t extensionBytes)
{
    // With an extension of 4000 bytes a chunk takes 4007 bytes: 2 + 4000 + 2 for the size line and
    // 1 + 2 for the data, of which a single byte is body.
    const std::string chunk = "1;" + std::string(extensionBytes, 'e') + "\r\nx\r\n";
    std::string out;
    for (size_t i = 0; i < chunks; ++i)
        out += chunk;
    return out;
}

class ServerChunkFraming : public ServerConnection {
protected:
    // Sends the chunks in pieces; returns the most bytes the connection held.
    size_t feedChunks(const std::string &chunks)
    {
        feed("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        size_t most = 0;
        constexpr size_t piece = 32768;
        // Stops once the connection has ended, so a refusal midway does not leave the rest being
        // sent to a finished connection.
        for (size_t at = 0; at < chunks.size() && !finished() && !HasFailure(); at += piece) {
            feed(chunks.substr(at, piece));
            // Measured after each feed, so the peak is what remains between pieces. The pointer is
            // tested because that feed may have ended the connection.
            if (m_connection)
                most = std::max(most, m_connection->bufferedBytes());
        }
        return most;
    }
};

TEST_F(ServerChunkFraming, DropsTheFramingAsTheBodyIsRead)
{
    httpServer_Limits limits;
    // 64 MiB, far above the 8 MB of framing sent here, so this test measures buffering without
    // meeting the limit.
    limits.maxFramingBytes = int64_t(64) << 20;
    start(limits);
    queueAll();
    const size_t chunks = 2000;
    const size_t most = feedChunks(framingHeavyChunks(chunks, 4000));
    // The closing chunk is sent apart from the others, since feedChunks() is given data chunks
    // only and the body stays open until now.
    feed("0\r\n\r\n");
    // About 8 MB went through; what stays is in the order of one receive.
    EXPECT_LT(most, size_t(256) << 10);
    const httpServer_RequestPtr request = takeQueued();
    ASSERT_TRUE(request) << errorText();
    EXPECT_EQ(request->body, std::string(chunks, 'x'));
}

TEST_F(ServerChunkFraming, RefusesABodyWhoseFramingExceedsItsLimit)
{
    httpServer_Limits limits;
    // The 50 chunks carry about 200,000 bytes of framing for 50 bytes of body, so this limit is
    // passed about halfway through.
    limits.maxFramingBytes = 100000;
    start(limits);
    queueAll();
    feedChunks(framingHeavyChunks(50, 4000));
    expectClosedSilently();
    EXPECT_EQ(errorText(), "Request too large");
    EXPECT_TRUE(listener().requestQueueEmpty());

    // Ordinary framing of a body that fills its limit stays within the default.
    start();
    queueAll();
    std::string chunks;
    // Hex 400 is 1024, so 1000 chunks make a body of 1,024,000 bytes with only 7 bytes of framing
    // each.
    for (int i = 0; i < 1000; ++i)
        chunks += "400\r\n" + std::string(1024, 'y') + "\r\n";
    feedChunks(chunks + "0\r\n\r\n");
    const httpServer_RequestPtr request = takeQueued();
    ASSERT_TRUE(request) << errorText();
    EXPECT_EQ(request->body.size(), 1024000u);
}

TEST_F(ServerConnection, APeerSilentForTheIdleTimeIsClosed)
{
    httpServer_Limits limits;
    limits.idleTimeoutMs = 40;
    start(limits);
    feed("GET / HTTP/1.1\r\n");
    // The last slice asks to be called again within the idle time; a longer wait would let the
    // timeout go by unnoticed.
    EXPECT_GT(m_last.waitMs, 0);
    EXPECT_LE(m_last.waitMs, 40);
    // With no descriptors poll is a plain sleep, here 60 ms and so past the 40 ms limit. The
    // connection notices only when run() gives it another slice.
    poll(nullptr, 0, 60);
    run();
    expectClosedSilently();
    // The request line was complete, so the timeout is reported from the header state.
    EXPECT_EQ(errorText(), headerLineState + "Idle timeout");
}

TEST_F(ServerConnection, WhenTheListenerClosesAnIdleConnectionEndsAndABusyOneFinishesFirst)
{
    start();
    m_connection->setClosing();
    run();
    EXPECT_TRUE(finished());

    // A response far larger than the socket buffers goes out over many
    // slices; closing does not cut it short.
    start();
    const std::string big(4 << 20, 'z');
    listener().setContentHandler("/big", "application/octet-stream", big);
    feed("GET /big HTTP/1.1\r\n\r\n");
    // The peer has read nothing yet, so part of the 4 MiB must still be waiting when closing is
    // requested.
    EXPECT_FALSE(finished());
    m_connection->setClosing();
    std::string got;
    bool closed = false;
    // The extra 200 bytes leave room for the response head, and the bound ends the loop if the
    // connection sends too much without closing.
    while (!closed && got.size() < big.size() + 200) {
        // Reading makes room in the socket buffers and run() fills it again, so the two have to
        // alternate until the close arrives.
        got += reply(&closed, 20);
        run();
    }
    // Collects what is still unread if the loop ended on its size bound, so surplus bytes would
    // fail the comparison.
    got += reply(&closed);
    EXPECT_EQ(got, httpServer_okResponse("application/octet-stream", big));
    EXPECT_TRUE(finished());
}

} // namespace
