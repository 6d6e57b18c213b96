#pragma once
// A server connection driven by hand: its socket is one end of a loopback
// pair, the test plays the peer on the other end, and a listener that never
// opens a socket of its own provides the handlers and the request queue.
#include "httplib/httpServer_Connection.h"
#include "httplib/httpServer_SocketListener.h"
#include "tests/httplib/httplibTestSupport.h"

#include <memory>
#include <string>

namespace httplibTest {

class serverConnectionTest : public descriptorCheckedTest {
protected:
    void TearDown() override
    {
        m_connection = httpServer_ConnectionPtr();
        m_listener = httpServer_ListenerPtr();
        m_pair.reset();
        descriptorCheckedTest::TearDown();
    }

    void start(const httpServer_Limits &limits = {})
    {
        m_listener = httpServer_ListenerPtr(
            new httpServer_ListenerMachine(socketOps::endpoint("127.0.0.1", 0), httpServer_addressList(),
                                           httpServer_addressList(), limits));
        m_pair = std::make_unique<testSockets::socketPair>(testSockets::pairKind::loopbackTcp);
        // The connection owns its end from now on.
        m_serverFd = m_pair->nearEnd.fd;
        m_pair->nearEnd.fd = -1;
        m_connection = httpServer_ConnectionPtr(new httpServer_ConnectionMachine(m_serverFd, listener()));
        m_last = trigger();
        m_errorText.clear();
    }

    httpServer_SocketListener &listener() { return *m_listener; }
    int peer() const { return m_pair->far(); }
    bool finished() const { return m_last.finished; }

    // The connection takes in whatever has arrived. A finished connection
    // is dropped, as its listener would, which closes a socket still open.
    void run()
    {
        if (m_last.finished)
            return;
        m_last = drive(*m_connection);
        if (m_last.finished) {
            m_errorText = m_connection->errorText();
            m_connection = httpServer_ConnectionPtr();
        }
    }

    // The peer sends one piece; the connection takes it in.
    void feed(const std::string &piece)
    {
        sendAll(peer(), piece);
        if (m_last.finished)
            return;
        waitForQueued(m_serverFd, piece.size());
        run();
    }

    // The peer stops sending (its end half-closed); the connection sees it.
    void peerStopsSending()
    {
        shutdown(peer(), SHUT_WR);
        if (!m_last.finished)
            testSockets::waitFor(m_serverFd, POLLIN, 2000);
        run();
    }

    // What the connection sent so far; closed tells whether it also closed.
    std::string reply(bool *closed = nullptr, int quietMs = 50) { return readAvailable(peer(), quietMs, closed); }

    // The request the queued default handler received (set up by queueAll).
    httpServer_RequestPtr takeQueued()
    {
        const httpServer_RequestPtr request = listener().popRequest();
        EXPECT_TRUE(request) << "no request was queued";
        return request;
    }

    void queueAll() { listener().setDefaultQueuedHandler(7); }

    std::string errorText() const { return m_connection ? m_connection->errorText() : m_errorText; }

    std::unique_ptr<testSockets::socketPair> m_pair;
    httpServer_ListenerPtr m_listener;
    httpServer_ConnectionPtr m_connection;
    int m_serverFd = -1;
    trigger m_last;
    std::string m_errorText;   // of the finished connection
};

} // namespace httplibTest
