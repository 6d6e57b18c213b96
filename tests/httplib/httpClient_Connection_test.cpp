/*
 * Runs the HTTP client connection against a server played by the test itself, over loopback
 * sockets. A test opens a connection, queues a request, accepts the connect, then feeds the answer
 * piece by piece or closes the peer, and drives the client after each step. The callbacks write
 * what they are given into one record, whose count of final results also tells the driving loop
 * when to stop. Tables of good and bad responses go through the same steps, the good ones also cut
 * at every offset.
 */
#include "httplib/httpClient_Connection.h"
#include "tests/httplib/httplibTestSupport.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

using httplibTest::drive;
using requestPtr = refPtr<httpClient_Request>;
using entryPtr = refPtr<httpClient_RequestResponseEntry>;

// What the callbacks of one connection were given, in order.
struct record {
    std::vector<std::string> statuses;
    std::vector<std::string> errors;
    std::vector<entryPtr> responses;
    bool abort = false;
    // A request ends in a response or an error, so the sum counts finished requests whichever way
    // they went.
    size_t finals() const { return errors.size() + responses.size(); }
};

void onResponse(requestPtr, entryPtr response, void *user)
{
    static_cast<record *>(user)->responses.push_back(response);
}
void onError(requestPtr, const std::string &text, void *user)
{
    static_cast<record *>(user)->errors.push_back(text);
}
void onStatus(requestPtr, const std::string &text, void *user)
{
    static_cast<record *>(user)->statuses.push_back(text);
}
bool keepGoing(requestPtr, void *user)
{
    // Read each time the connection asks, so a test can set abort in the middle of an exchange.
    return !static_cast<record *>(user)->abort;
}

class ClientConnection : public httplibTest::descriptorCheckedTest {
protected:
    // Lets go of the connection and both server sockets before the base class's TearDown, so that
    // they no longer hold descriptors when it runs.
    void TearDown() override
    {
        m_connection = httpClient_ConnectionPtr();
        m_peer.reset();
        m_server.reset();
        descriptorCheckedTest::TearDown();
    }

    // Without a port it starts a listener and connects there. With one, m_server is not set up, so
    // acceptAndReadRequest() can't be used after it.
    void open(int port = -1)
    {
        if (port < 0) {
            m_server = std::make_unique<testSockets::loopbackListener>();
            port = m_server->port;
        }
        m_connection = httpClient_ConnectionPtr(new httpClient_Machine(resolvedAddress("127.0.0.1", port)));
    }

    // Nothing is sent until the connection is driven, so the caller may still change the returned
    // request, such as giving it a body.
    requestPtr queue(const std::string &path = "/", const std::string &method = "GET")
    {
        const requestPtr request = m_connection->newRequest(method, path);
        m_connection->queueRequest(request, onResponse, onError, onStatus, keepGoing, &m_record);
        return request;
    }

    // Until the current request has its final result, or it waits for bytes.
    void run(size_t finals)
    {
        drive(*m_connection, [this, finals] { return m_record.finals() >= finals; });
    }

    // Accepts the connection's connect and returns the request it sent.
    std::string acceptAndReadRequest()
    {
        run(m_record.finals() + 1);
        EXPECT_TRUE(testSockets::waitFor(m_server->socket.fd, POLLIN, 5000));
        socketOps::endpoint peer;
        m_peer = std::make_unique<testSockets::ownedSocket>(socketOps::acceptTHROW(m_server->socket.fd, peer, false));
        socketOps::setNonblockTHROW(m_peer->fd, true);
        run(m_record.finals() + 1);
        return httplibTest::readRequest(m_peer->fd);
    }

    // Sends one piece of the response and lets the connection take it in.
    void feed(const std::string &piece)
    {
        // Taken before the bytes go out, so that the run below stops at the result this piece
        // brings, if it brings one.
        const size_t finals = m_record.finals();
        httplibTest::sendAll(m_peer->fd, piece);
        // Waits on the client's socket for the size of the piece; running earlier could find part
        // of it and stop too soon.
        httplibTest::waitForQueued(m_connection->socketFd(), piece.size());
        run(finals + 1);
    }

    void closePeer()
    {
        const size_t finals = m_record.finals();
        m_peer.reset();
        // An end of stream makes the socket readable too, so this returns once the close has
        // arrived.
        testSockets::waitFor(m_connection->socketFd(), POLLIN, 2000);
        run(finals + 1);
    }

    std::unique_ptr<testSockets::loopbackListener> m_server;
    std::unique_ptr<testSockets::ownedSocket> m_peer;
    httpClient_ConnectionPtr m_connection;
    record m_record;
};

TEST_F(ClientConnection, SendsTheExactRequestAndReportsEveryStep)
{
    open();
    const requestPtr request = queue("/status?sid=1");
    request->body = "xy";
    // The body was set after queueing, and its two bytes give the Content-Length of 2.
    EXPECT_EQ(acceptAndReadRequest(), "GET /status?sid=1 HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n"
                                      "Content-Length:2\r\n\r\nxy");
    feed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(m_record.responses.size(), 1u);
    EXPECT_EQ(m_record.statuses,
              (std::vector<std::string>{"Connecting", "Sending request", "Reading response status",
                                        "Reading response headers", "Reading response body (identity encoding)"}));
    EXPECT_TRUE(m_connection->isConnected());
}

struct responseCase {
    const char *name;
    std::string response;
    // Set when the body has no length and ends with the connection.
    bool closeAfter;
    int status;
    std::string reason;
    std::string body;
    std::map<std::string, std::string> headers;   // a subset that must be there
};

// GoogleTest finds this by argument lookup and prints the case's name instead of its raw bytes.
void PrintTo(const responseCase &c, std::ostream *out)
{
    *out << c.name;
}

// Header names and values lose the blanks around them, while the reason keeps its inner double
// space. In the chunked case 1a is hexadecimal for 26, the length of the alphabet, and the
// extension after the semicolon is ignored; the 3 adds "123". The trailer's X-T does not replace
// the one from the head, but X-Late, which is new, joins the headers. A 204 has no body even with
// a Content-Length of 10, and the 100 response gives way to the 201 behind it.
const responseCase responses[] = {
    {"ByLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n  X-Spaced  :  a b  \r\n\r\nhello", false, 200, "OK",
     "hello", {{"X-Spaced", "a b"}, {"Content-Length", "5"}}},
    {"ReasonWithSpaces", "HTTP/1.0 404 Not  Found Here\r\nContent-Length:0\r\nConnection: keep-alive\r\n\r\n", false,
     404, "Not  Found Here", "", {}},
    {"EmptyReason", "HTTP/1.1 200 \r\nContent-Length:0\r\n\r\n", false, 200, "", "", {}},
    {"ChunkedWithTrailers",
     "HTTP/1.1 200 OK\r\ntransfer-encoding: CHUNKED\r\nX-T: head\r\n\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n"
     "3\r\n123\r\n0\r\nX-T: trailer\r\nX-Late: yes\r\n\r\n",
     false, 200, "OK", "abcdefghijklmnopqrstuvwxyz123", {{"X-T", "head"}, {"X-Late", "yes"}}},
    {"UntilClose", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nuntil the end", true, 200, "OK", "until the end", {}},
    {"NoContentHasNoBody", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false, 204, "No Content", "", {}},
    {"InterimResponseIsSkipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length:2\r\n\r\nok",
     false, 201, "Created", "ok", {}},
};

class ClientResponses : public ClientConnection, public ::testing::WithParamInterface<responseCase> {
protected:
    // One exchange with the response cut into the given pieces.
    void exchange(const std::vector<std::string> &pieces)
    {
        const responseCase &c = GetParam();
        open();
        m_record = record();
        queue();
        acceptAndReadRequest();
        for (const std::string &piece : pieces)
            feed(piece);
        if (c.closeAfter)
            closePeer();
        // Checked first, so that a failure shows the error text and not just a missing response.
        ASSERT_EQ(m_record.errors, std::vector<std::string>());
        ASSERT_EQ(m_record.responses.size(), 1u);
        const httpClient_RequestResponseEntry &got = *m_record.responses[0];
        EXPECT_EQ(got.statusCode, c.status);
        EXPECT_EQ(got.text, c.reason);
        EXPECT_EQ(got.body, c.body);
        for (const auto &[name, value] : c.headers) {
            ASSERT_EQ(got.headers.count(name), 1u) << name;
            EXPECT_EQ(got.headers.at(name), value) << name;
        }
        m_connection = httpClient_ConnectionPtr();
        m_peer.reset();
    }
};

TEST_P(ClientResponses, ParsesTheResponseWhole)
{
    exchange({GetParam().response});
}

// With one byte per feed, the parser has to stop and resume inside every token, line end and chunk
// size.
TEST_P(ClientResponses, ParsesTheResponseByteByByte)
{
    std::vector<std::string> bytes;
    for (const char c : GetParam().response)
        bytes.push_back(std::string(1, c));
    exchange(bytes);
}

TEST_P(ClientResponses, ParsesTheResponseSplitAtEveryOffset)
{
    const std::string &whole = GetParam().response;
    // Both pieces hold at least one byte, so a response of 35 bytes gives 34 exchanges. The loop
    // ends at the first cut that fails.
    for (size_t cut = 1; cut < whole.size() && !HasFailure(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        exchange({whole.substr(0, cut), whole.substr(cut)});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientResponses, ::testing::ValuesIn(responses),
                         [](const auto &info) { return std::string(info.param.name); });

struct failureCase {
    const char *name;
    std::string response;
    std::string error;
};

// Three kinds of fault: broken syntax, an encoding the client lacks, and a stream that ends early.
// HugeLength exceeds any 64-bit integer. CutInAChunk announces ten bytes (hexadecimal a) and
// delivers three. In ChunkLongerThanSaid the size is 2, so the "c" stands where the line end
// belongs.
const failureCase failures[] = {
    {"StatusLineWithOneSpace", "HTTP/1.1 200\r\n\r\n", "Badly formed server response"},
    {"HeaderWithoutColon", "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", "Badly formed server response"},
    {"UnsupportedEncoding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "Unsupported transfer encoding (gzip)"},
    {"NegativeLength", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", "Badly formed server response"},
    {"LengthWithJunk", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello", "Badly formed server response"},
    {"HugeLength", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", "Badly formed server response"},
    {"ShortBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "Premature end of stream"},
    {"CutInAChunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc", "Premature end of stream"},
    {"BadChunkSize", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Badly formed server response"},
    {"ChunkLongerThanSaid", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
     "Badly formed server response"},
    {"CutInTheHeaders", "HTTP/1.1 200 OK\r\nServer:", "Premature end of stream"},
    {"NothingAtAll", "", "Premature end of stream"},
};

class ClientFailures : public ClientConnection, public ::testing::WithParamInterface<failureCase> {};

TEST_P(ClientFailures, FailWithTheirText)
{
    open();
    queue();
    acceptAndReadRequest();
    // NothingAtAll sends no bytes; its peer just closes.
    if (!GetParam().response.empty())
        feed(GetParam().response);
    // Broken syntax fails while it is fed; the cut responses leave the client waiting, and the
    // close is what ends them.
    if (m_record.finals() == 0)
        closePeer();
    EXPECT_TRUE(m_record.responses.empty());
    EXPECT_EQ(m_record.errors, std::vector<std::string>{GetParam().error});
    EXPECT_FALSE(m_connection->isConnected());
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientFailures, ::testing::ValuesIn(failures),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ClientConnection, KeepsTheConnectionForTheNextRequestUntilTheServerSaysClose)
{
    open();
    queue("/1");
    queue("/2", "HEAD");
    EXPECT_EQ(acceptAndReadRequest().substr(0, 12), "GET /1 HTTP/");
    feed("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na");
    // The feed above stopped at the first result, before the second request was sent; a total of 2
    // lets the client go on until it waits for that answer.
    run(2);   // the second request goes out on the same connection
    EXPECT_EQ(httplibTest::readRequest(m_peer->fd).substr(0, 13), "HEAD /2 HTTP/");
    // A HEAD answer has no body, whatever its length says.
    feed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nconnection: Close\r\n\r\n");
    ASSERT_EQ(m_record.responses.size(), 2u);
    EXPECT_EQ(m_record.responses[1]->body, "");
    // One connect for two requests proves that the socket was reused.
    EXPECT_EQ(std::count(m_record.statuses.begin(), m_record.statuses.end(), "Connecting"), 1);
    EXPECT_FALSE(m_connection->isConnected());   // "close" in any case ends it
    EXPECT_NE(m_connection->socketFd(), -1);     // a fresh socket waits for the next request
}

TEST_F(ClientConnection, RetriesOnAFreshSocketAndFailsAfterTheLastAttempt)
{
    // Borrows a port from a listener that is closed again at the end of the block, so a connect
    // there is refused.
    int refusedPort;
    {
        testSockets::loopbackListener gone;
        refusedPort = gone.port;
    }
    open(refusedPort);
    const requestPtr request = m_connection->newRequest("GET", "/");
    request->maxAttempts = 2;
    m_connection->queueRequest(request, onResponse, onError, onStatus, keepGoing, &m_record);
    // Sleeps 5 ms between turns to give each refusal time to arrive; the limit of 100 turns makes
    // a client that doesn't finish fail the checks below.
    for (int i = 0; i < 100 && m_record.finals() == 0; ++i) {
        run(1);
        poll(nullptr, 0, 5);
    }
    const std::string refused = socketOps::errMsg(ECONNREFUSED);
    // The first refusal is reported as a status since an attempt is left; the second goes to the
    // error callback.
    EXPECT_EQ(m_record.statuses, (std::vector<std::string>{"Connecting", refused, "Connecting"}));
    EXPECT_EQ(m_record.errors, std::vector<std::string>{refused});
}

TEST_F(ClientConnection, TheContinueTestAbortsTheRequest)
{
    open();
    queue();
    acceptAndReadRequest();
    m_record.abort = true;
    // A status line alone completes nothing, so the error can come from the continue test only.
    feed("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(m_record.errors, std::vector<std::string>{"User abort"});
}

TEST_F(ClientConnection, RefusesAResponseBeyondItsLimit)
{
    open();
    const requestPtr request = m_connection->newRequest("GET", "/");
    request->maxResponseBytes = 64;
    m_connection->queueRequest(request, onResponse, onError, onStatus, keepGoing, &m_record);
    acceptAndReadRequest();
    // The announced 100 bytes exceed the limit of 64, so the headers are enough to refuse it, with
    // no body sent.
    feed("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    EXPECT_EQ(m_record.errors, std::vector<std::string>{"Badly formed server response"});
    m_record = record();
    m_connection->queueRequest(request, onResponse, onError, onStatus, keepGoing, &m_record);
    acceptAndReadRequest();
    // Without a length the excess shows only as bytes arrive, which gives a different error text.
    feed("HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'x'));
    EXPECT_EQ(m_record.errors, std::vector<std::string>{"Response too large"});

    // Chunk framing counts too, though its parsed bytes are dropped.
    m_record = record();
    request->maxResponseBytes = 100000;
    m_connection->queueRequest(request, onResponse, onError, onStatus, keepGoing, &m_record);
    acceptAndReadRequest();
    feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
    // Each chunk is 4007 bytes on the wire for one byte of body. After 25 of them 100175 bytes
    // have come, past the limit of 100000, so 40 turns are ample, while the body itself would stay
    // tiny.
    for (int i = 0; i < 40 && m_record.errors.empty(); ++i)
        feed(chunk);
    EXPECT_EQ(m_record.errors, std::vector<std::string>{"Response too large"});
    EXPECT_TRUE(m_record.responses.empty());
}

TEST_F(ClientConnection, ASocketConnectedElsewhereIsUsedWithoutConnecting)
{
    open(1);   // nothing listens there: a connect would fail
    testSockets::socketPair pair(testSockets::pairKind::localStream);
    m_connection->adoptConnectedSocket(pair.nearEnd.fd);
    // The connection owns the descriptor now; without this the pair would close it a second time.
    pair.nearEnd.fd = -1;
    queue("/x");
    // Sends the request, then returns because the client waits for the answer.
    run(1);
    EXPECT_EQ(httplibTest::readRequest(pair.far()).rfind("GET /x HTTP/1.1\r\n", 0), 0u);
    httplibTest::sendAll(pair.far(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    testSockets::waitFor(m_connection->socketFd(), POLLIN, 2000);
    run(1);
    ASSERT_EQ(m_record.responses.size(), 1u) << ::testing::PrintToString(m_record.errors);
    EXPECT_EQ(m_record.responses[0]->body, "ok");
    EXPECT_EQ(std::count(m_record.statuses.begin(), m_record.statuses.end(), "Connecting"), 0);
}

TEST_F(ClientConnection, DropsChunkFramingAsTheBodyIsRead)
{
    open();
    const requestPtr request = m_connection->newRequest("GET", "/");
    // The framing counts towards the limit, so it must lie above the 8 MB sent here.
    request->maxResponseBytes = int64_t(64) << 20;
    m_connection->queueRequest(request, onResponse, onError, onStatus, keepGoing, &m_record);
    acceptAndReadRequest();
    feed("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One-byte chunks behind long extensions: about 8 MB for a 2000-byte body.
    const std::string chunk = "1;" + std::string(4000, 'e') + "\r\nx\r\n";
    size_t most = 0;
    // Takes 250 turns of eight chunks, 32056 bytes each, 2000 chunks in all.
    for (int i = 0; i < 2000 && !HasFailure(); i += 8) {
        std::string piece;
        for (int j = 0; j < 8; ++j)
            piece += chunk;
        feed(piece);
        // Keeps the peak over all turns, since the buffer may shrink again before the end.
        most = std::max(most, m_connection->bufferedResponseBytes());
    }
    feed("0\r\n\r\n");
    // If the framing were kept, the buffer would grow to about 8 MB; 256 KB leaves room for
    // several pieces but not for that.
    EXPECT_LT(most, size_t(256) << 10);
    ASSERT_EQ(m_record.responses.size(), 1u) << ::testing::PrintToString(m_record.errors);
    EXPECT_EQ(m_record.responses[0]->body, std::string(2000, 'x'));
}

} // namespace
