/*
 * Checks how a client request turns into bytes and which requests a connection accepts, with no
 * server involved. The first tests resolve addresses and compare serialize() with exact text, so
 * field order and spacing count. The queue tests use a connection that no runner drives, so what
 * it accepts stays queued and its capacity can be counted exactly.
 */
#include "httplib/httpClient_Connection.h"
#include "httplib/httpClient_Request.h"
#include "httplib/httpClient_sync.h"
#include "httplib/resolvedAddress.h"
#include "tests/httplib/httplibTestSupport.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

using httplibTest::failureText;
using httplibTest::descriptorCheckedTest;
using requestPtr = refPtr<httpClient_Request>;

TEST(ResolvedAddress, TakesADottedTextWithALeadingDigitAsItIsAndLooksUpNames)
{
    const resolvedAddress dotted("10.1.2.3", 81);
    EXPECT_EQ(dotted.address, "10.1.2.3");
    EXPECT_EQ(dotted.port, 81);
    const resolvedAddress unchecked("1.x", 80);   // no validation beyond the shape
    EXPECT_EQ(unchecked.address, "1.x");
    const resolvedAddress named("localhost", 80);
    EXPECT_EQ(named.host, "localhost");
    EXPECT_EQ(named.address, "127.0.0.1");
    EXPECT_EQ(failureText([] { resolvedAddress(std::string(), 80); }), "Could not resolve address for ");
}

TEST(ClientRequest, SerializesTheDefaultGetExactly)
{
    const requestPtr request(new httpClient_Request("example.org", 8080, "/a b/c"));
    // The space is escaped as %20 while the slashes stay. Content-Length is written even for an
    // empty body, last and with no space after its colon.
    EXPECT_EQ(request->serialize(), "GET /a%20b/c HTTP/1.1\r\n"
                                    "Accept: */*\r\n"
                                    "Host: example.org\r\n"
                                    "Content-Length:0\r\n"
                                    "\r\n");
    EXPECT_EQ(request->port(), 8080);
    EXPECT_EQ(request->host(), "example.org");
}

TEST(ClientRequest, SendsAQueryAsAQueryAndOnlyItsOwnContentLength)
{
    const requestPtr request(new httpClient_Request("h", 80, "POST", "/p?x=1&y"));
    request->headers["content-length"] = "99";   // would contradict the real length
    request->headers["X-Name"] = "v";
    request->body = "hello";
    // The ?, = and & of the query stay unescaped, and the caller's 99 gives way to 5, the size of
    // "hello".
    EXPECT_EQ(request->serialize(), "POST /p?x=1&y HTTP/1.1\r\n"
                                    "Accept: */*\r\n"
                                    "Host: h\r\n"
                                    "X-Name: v\r\n"
                                    "Content-Length:5\r\n"
                                    "\r\n"
                                    "hello");
}

TEST(ClientRequest, RefusesLineBreaksAndNulInCallerText)
{
    // The explicit length 3 keeps the NUL and the b; built from the literal alone, the string
    // would end after the a and hold nothing to refuse.
    const std::string nul("a\0b", 3);
    EXPECT_THROW(httpClient_Request("h", 80, "GET\r\nX: y", "/"), std::invalid_argument);
    EXPECT_THROW(httpClient_Request("h", 80, "GET", "/a\nb"), std::invalid_argument);
    EXPECT_THROW(httpClient_Request("h", 80, "GET", "/" + nul), std::invalid_argument);
    EXPECT_THROW(httpClient_Request("h\r", 80, "/"), std::invalid_argument);

    // Fields changed after construction are checked when the request goes out.
    const requestPtr request(new httpClient_Request("h", 80, "/"));
    request->headers["X-Injected"] = "1\r\nEvil: 2";
    EXPECT_THROW(request->serialize(), std::invalid_argument);
    // Removed so that the next refusal can only come from the line break in the field name.
    request->headers.erase("X-Injected");
    request->headers["Bad\nName"] = "1";
    EXPECT_THROW(request->serialize(), std::invalid_argument);
}

class ClientQueue : public descriptorCheckedTest {};

TEST_F(ClientQueue, RefusesRequestsForAnotherHostOrPortAndQueuesNothing)
{
    const char *const alone = "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";
    httpClient_Machine connection{resolvedAddress("localhost", 80)};
    // localhost resolves to this same address, yet the request is refused: the connection compares
    // host texts, not resolved addresses.
    const requestPtr byAddress(new httpClient_Request("127.0.0.1", 80, "/"));
    EXPECT_EQ(failureText([&] { connection.queueRequest(byAddress); }),
              std::string(alone) + " - IP host in request does not match connection object");
    const requestPtr otherPort(new httpClient_Request("localhost", 81, "/"));
    EXPECT_EQ(failureText([&] { connection.queueRequest(otherPort); }),
              std::string(alone) + " - IP port in request does not match connection object");
    // newRequest supplies a host and port that match the connection, so only the header value is
    // left to cause the refusal.
    const requestPtr injected = connection.newRequest("GET", "/");
    injected->headers["X"] = "a\rb";
    EXPECT_THROW(connection.queueRequest(injected), std::invalid_argument);

    const requestPtr fine = connection.newRequest("GET", "/");
    // Filling exactly maxQueuedRequests places also shows that the three refused requests took
    // none: one stray entry would make the last pass throw. Queueing the same object repeatedly is
    // allowed.
    for (size_t i = 0; i < httpClient_Connection::maxQueuedRequests; ++i)
        connection.queueRequest(fine);
    EXPECT_EQ(failureText([&] { connection.queueRequest(fine); }), std::string(alone) + " - Request queue is full");
}

TEST_F(ClientQueue, GetUrlRefusesWhatIsNotAnHttpUrl)
{
    int status = 0;
    std::string body;
    EXPECT_EQ(failureText([&] { httpClient_getUrl("https://x/", status, body); }), "Not an http url");
    EXPECT_EQ(failureText([&] { httpClient_getUrl("http://", status, body); }), "Address is blank");
    EXPECT_EQ(failureText([&] { httpClient_getUrl("http://:80/a", status, body); }), "Address is blank");
}

} // namespace
