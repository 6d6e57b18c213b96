/*
 * Exercises the kinds of handler a listener can attach to a path, by feeding raw request bytes to
 * a connection and comparing the reply byte for byte. Content, file and polled handlers answer
 * within one get(), while a queued request holds the exchange open until the test pops it from the
 * listener and answers it; a further run() then brings the reply out. A socket handler ends the
 * exchange by giving the descriptor away. The last test checks the lookup table directly, without
 * a connection.
 */
#include "httplib/httpServer_HandlerTable.h"
#include "httplib/httpServer_SocketListener.h"
#include "httplib/httpServer_responses.h"
#include "platform/waitForObjects.h"
#include "tests/httplib/serverConnectionFixture.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using httplibTest::sendAll;

// The body is 90 characters long, so any change to its text must change the Content-Length here as
// well.
const std::string notFound = "HTTP/1.0 404 Resource Not Found\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n"
                             "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Quiblo)</BODY>"
                             "</HTML>";

class ServerHandlers : public httplibTest::serverConnectionTest {
protected:
    std::string get(const std::string &path)
    {
        feed("GET " + path + " HTTP/1.1\r\n\r\n");
        return reply();
    }
};

TEST_F(ServerHandlers, ANewListenerAnswersEveryPathWithTheNotFoundPageAsA200)
{
    start();
    EXPECT_EQ(get("/anything?x=1"), "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:90\r\n\r\n"
                                    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Quiblo)"
                                    "</BODY></HTML>");
}

TEST_F(ServerHandlers, ContentHandlersMatchTheirPathExactly)
{
    start();
    // The query is cut off before the lookup, so "/a?q" finds "/a". A trailing slash or another
    // letter case makes a different path, which falls through to the default page.
    listener().setContentHandler("/a", "text/plain", "A");
    EXPECT_EQ(get("/a?q"), "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:1\r\n\r\nA");
    EXPECT_EQ(get("/a/"), httpServer_okResponse("text/html", httpServer_notFoundBody));
    EXPECT_EQ(get("/A"), httpServer_okResponse("text/html", httpServer_notFoundBody));
    listener().removeHandler("/a");
    EXPECT_EQ(get("/a"), httpServer_okResponse("text/html", httpServer_notFoundBody));
    // A line break in the content type would start a header line of its own in the response, so it
    // is refused when the handler is set, before a request can meet it.
    EXPECT_THROW(listener().setContentHandler("/x", "text/plain\r\nSet-Cookie: a=b", "x"), std::invalid_argument);
}

TEST_F(ServerHandlers, FileHandlersSendTheFileOrNotFound)
{
    testSupport::tempDir dir;
    const std::string full = dir.writeFile("song.txt", "la la").string();
    const std::string empty = dir.writeFile("empty.txt", "").string();
    start();
    listener().setFileHandler("/song", "text/plain", full);
    // An empty file gets the same 404 as a missing one or a directory; it is not sent as a 200
    // with length 0.
    listener().setFileHandler("/empty", "text/plain", empty);
    listener().setFileHandler("/gone", "text/plain", (dir.path() / "missing").string());
    listener().setFileHandler("/dir", "text/plain", dir.path().string());
    EXPECT_EQ(get("/song"), "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:5\r\n\r\nla la");
    EXPECT_EQ(get("/empty"), notFound);
    EXPECT_EQ(get("/gone"), notFound);
    EXPECT_EQ(get("/dir"), notFound);
    // The Not Found status line is HTTP/1.0, yet the request's own version
    // decides: the connection stays.
    EXPECT_FALSE(finished());
}

int pollCalls = 0;

// Returning false means "not ready, ask again". The response has to be filled in before true is
// returned, since that is when it is sent.
bool readyOnThirdCall(refPtr<httpServer_RequestEntry> request)
{
    if (++pollCalls < 3)
        return false;
    request->response = httpServer_okResponse("text/plain", "polled " + request->path);
    return true;
}

TEST_F(ServerHandlers, APolledHandlerIsCalledUntilItIsReady)
{
    pollCalls = 0;
    start();
    listener().setPolledHandler("/p", readyOnThirdCall, 3);
    EXPECT_EQ(get("/p"), httpServer_okResponse("text/plain", "polled /p"));
    EXPECT_EQ(pollCalls, 3);
}

TEST_F(ServerHandlers, QueuedRequestsWaitForTheApplication)
{
    start();
    listener().setQueuedHandler("/q", 42);
    feed("GET /q HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply(), "");   // nothing until the application answers
    // The handler was looked up once: changing it now does not change this request.
    listener().setContentHandler("/q", "text/plain", "too late");
    ASSERT_EQ(waitForSingleObject(listener().requestEvent(), 1000), 1);
    const httpServer_RequestPtr request = listener().popRequest();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->handlerValue, 42);
    // The queue held this one request, so a second pop yields a null pointer and does not block.
    EXPECT_FALSE(listener().popRequest());
    request->response = "HTTP/1.1 204 No Content\r\n\r\n";
    request->complete();
    run();
    EXPECT_EQ(reply(), "HTTP/1.1 204 No Content\r\n\r\n");
    // The next request on the same connection is looked up afresh and meets the content handler
    // set above.
    EXPECT_EQ(get("/q"), "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:8\r\n\r\ntoo late");
}

TEST_F(ServerHandlers, RequestsQueuedBeforeTheApplicationWakesNeedOneWakeUp)
{
    start();
    listener().setDefaultQueuedHandler(1);
    // A second connection on the same listener.
    testSockets::socketPair other(testSockets::pairKind::loopbackTcp);
    const int otherFd = other.nearEnd.fd;
    // The descriptor now belongs with the second machine; -1 makes the pair forget it, so that the
    // two do not both hold it.
    other.nearEnd.fd = -1;
    httpServer_ConnectionPtr second(new httpServer_ConnectionMachine(otherFd, listener()));
    feed("GET /1 HTTP/1.1\r\n\r\n");
    sendAll(other.far(), "GET /2 HTTP/1.1\r\n\r\n");
    // "GET /2 HTTP/1.1" is 15 characters and the blank line adds 4, hence 19. drive() returns as
    // soon as the machine waits for something not ready, so bytes still under way would leave the
    // request unread.
    httplibTest::waitForQueued(otherFd, 19);
    httplibTest::drive(*second);

    // One successful wait stands for both requests. An application must therefore pop until the
    // queue is empty; one pop per wake-up would strand "/2".
    EXPECT_EQ(waitForSingleObject(listener().requestEvent(), 1000), 1);
    const httpServer_RequestPtr first = listener().popRequest();
    const httpServer_RequestPtr next = listener().popRequest();
    ASSERT_TRUE(first && next);
    EXPECT_EQ(first->path, "/1");
    EXPECT_EQ(next->path, "/2");
    EXPECT_TRUE(listener().requestQueueEmpty());
    EXPECT_EQ(waitForSingleObject(listener().requestEvent(), 0), 0);
    first->respondOK("one", 3, "text/plain");
    next->respondOK("two", 3, "text/plain");
    run();
    httplibTest::drive(*second);
    EXPECT_EQ(reply(), httpServer_okResponse("text/plain", "one"));
    EXPECT_EQ(httplibTest::readAvailable(other.far()), httpServer_okResponse("text/plain", "two"));
}

int takenSocket = -1;

void takeOverSocket(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET socket)
{
    takenSocket = socket;
}

TEST_F(ServerHandlers, ASocketHandlerTakesTheSocketOver)
{
    takenSocket = -1;
    start();
    listener().setSocketHandler("/raw", takeOverSocket, 0);
    feed("GET /raw HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(finished());
    // The handler is given the very descriptor the connection was using, not a duplicate.
    ASSERT_EQ(takenSocket, m_serverFd);
    bool closed = true;
    EXPECT_EQ(reply(&closed), "");
    EXPECT_FALSE(closed);   // the connection ended without closing it
    sendAll(takenSocket, "raw bytes");
    EXPECT_EQ(reply(), "raw bytes");
    // The connection left the socket open, so closing it falls to whoever took it over.
    socketOps::closeTCPSocket(takenSocket);
}

TEST(ServerHandlerTable, FindsWhatWasSetAndFallsBackToTheDefault)
{
    httpServer_HandlerTable table;
    // find() reports an unset path as HANDLER_NONE, whereas lookup() puts the default in its
    // place, as "/y" shows below.
    EXPECT_EQ(table.find("/x").kind, httpServer_Handler::HANDLER_NONE);
    EXPECT_EQ(table.getDefault().kind, httpServer_Handler::HANDLER_CONTENT);
    EXPECT_EQ(table.getDefault().contentType, "text/html");
    httpServer_Handler queued;
    queued.kind = httpServer_Handler::HANDLER_QUEUED;
    queued.value = 5;
    table.set("/x", queued);
    EXPECT_EQ(table.lookup("/x").value, 5);
    EXPECT_EQ(table.lookup("/y").kind, httpServer_Handler::HANDLER_CONTENT);
    EXPECT_THROW(table.setDefault(httpServer_Handler()), std::logic_error);
}

} // namespace
