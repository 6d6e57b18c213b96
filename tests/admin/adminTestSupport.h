#pragma once
// Driving one /admin.cgi request through the handler over a local socket
// pair, the way its runner would, and reading what the browser gets.
#include "admin/protocol_admincgi.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/sourceTestSupport.h"

#include <memory>
#include <poll.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <string>
#include <utility>
#include <vector>

namespace admintest {

using utf8 = uniString::utf8;

// A request as the router hands it over: request line and header fields.
inline httpRequestInfo request(const std::string &requestLine,
                               const std::vector<std::pair<std::string, std::string>> &headers = {},
                               const std::string &body = "")
{
    httpRequestInfo r;
    r.parseRequestLine(requestLine);
    for (const auto &[name, value] : headers)
        r.headers[utf8(name)] = utf8(value);
    r.body = body;
    return r;
}

// One handler on one connection; the handler owns its end.
class exchange {
public:
    explicit exchange(const httpRequestInfo &r)
    {
        m_handler = std::make_unique<protocol_admincgi>(m_pair.ours, "host", "10.1.2.3", 1234, r);
        m_handlerSocket = m_pair.ours;
        m_pair.ours = -1;
    }

    // Runs slices, reading as they send, until the task ends (or 10 s).
    // Standard exceptions end it as the runner would; their text is kept.
    std::string run()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_handler && std::chrono::steady_clock::now() < until) {
            try {
                const timeSliceResult result = handlertest::drive(*m_handler);
                if (result.m_done)
                    m_handler.reset();
            } catch (const std::exception &e) {
                m_error = e.what();
                m_handler.reset();
            }
            m_reply += handlertest::readAvailable(m_pair.peer, 1);
        }
        m_reply += handlertest::readAvailable(m_pair.peer, 1);
        return m_reply;
    }

    // One round of slices; what arrived since the last call.
    std::string step(int waitMs = 20)
    {
        if (m_handler) {
            try {
                if (handlertest::drive(*m_handler).m_done)
                    m_handler.reset();
            } catch (const std::exception &e) {
                m_error = e.what();
                m_handler.reset();
            }
        }
        const std::string got = handlertest::readAvailable(m_pair.peer, waitMs);
        m_reply += got;
        return got;
    }

    bool finished() const noexcept { return !m_handler; }
    const std::string &error() const noexcept { return m_error; }
    // The browser goes away.
    void closePeer() { socketOps::forgetTCPSocket(m_pair.peer); }
    // The browser sends bytes the handler has not asked for.
    void peerSends(const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::send(m_pair.peer, bytes.data() + at, bytes.size() - at, 0);
            if (n <= 0)
                throw std::runtime_error("send to the handler failed");
            at += static_cast<size_t>(n);
        }
    }
    // Bytes waiting on the handler's side, not yet read by it.
    int unreadByHandler() const
    {
        int count = 0;
        return ::ioctl(m_handlerSocket, FIONREAD, &count) == 0 ? count : -1;
    }

private:
    coretest::socketPair m_pair;
    int m_handlerSocket = -1;   // owned by the handler
    std::unique_ptr<protocol_admincgi> m_handler;
    std::string m_reply;
    std::string m_error;
};

// The whole answer to one request line with the global admin's "pass".
inline std::string answer(const std::string &requestLine,
                          const std::vector<std::pair<std::string, std::string>> &headers = {})
{
    exchange e(request(requestLine, headers));
    return e.run();
}

// The body of an HTTP answer.
inline std::string bodyOf(const std::string &reply)
{
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

inline std::string redirectTo(const std::string &url)
{
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
           "\">HERE</a> for redirect.</body></html>";
}

} // namespace admintest
