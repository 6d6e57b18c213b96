#pragma once
// A directory server on 127.0.0.1 for the tests of the directory clients: it
// accepts one connection at a time, reads one HTTP request (head and
// Content-Length body), records it, writes the answer its responder gives and
// closes. It can go away (stop) and come back on the same port (start).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testSupport {

using std::chrono::milliseconds;

struct directoryRequest {
    std::string head;   // request line and header lines, the blank line included
    std::string body;
    std::chrono::steady_clock::time_point received;   // when its last byte arrived

    std::string requestLine() const;   // without its CR LF
    std::string method() const;
    std::string target() const;        // path and query as sent
    std::string path() const;          // target up to "?"
    // The decoded value of a form or query field; empty when absent.
    std::string field(const std::string &name) const;
    // The text of the first <name> element of an XML body; empty when absent.
    std::string element(const std::string &name) const;
};

class fakeDirectory {
public:
    // Returns the raw bytes to answer with; empty: close without an answer.
    using responder = std::function<std::string(const directoryRequest &)>;

    explicit fakeDirectory(responder answer);
    ~fakeDirectory();
    fakeDirectory(const fakeDirectory &) = delete;
    fakeDirectory &operator=(const fakeDirectory &) = delete;

    // The pause between two bytes of the answer to a request (a directory
    // that drips its answer); zero, the default: the answer goes at once.
    using pacing = std::function<milliseconds(const directoryRequest &)>;

    int port() const noexcept { return m_port; }
    void setResponder(responder answer);
    void setPacing(pacing gap);

    // Closes the listening socket: connects are refused until start().
    void stop();
    void start();

    std::vector<directoryRequest> requests() const;
    size_t requestCount() const;
    // True once at least `count` requests were recorded.
    bool waitForRequests(size_t count, milliseconds timeout) const;
    // True once a recorded request satisfies the test.
    bool waitFor(const std::function<bool(const directoryRequest &)> &test, milliseconds timeout) const;
    // True once the requests recorded so far satisfy the test, which runs
    // with the recorder's lock held and must not call back into it.
    bool waitForAll(const std::function<bool(const std::vector<directoryRequest> &)> &test,
                    milliseconds timeout) const;

private:
    void listen();
    void serve();
    void serveOne(int fd);
    // One byte per gap until all is sent, the peer is gone or the fake quits.
    void drip(int fd, const std::string &bytes, milliseconds gap);

    int m_port;
    int m_listenFd = -1;
    int m_wakeRead = -1, m_wakeWrite = -1;
    bool m_quit = false;                 // guarded by m_lock
    responder m_answer;                  // guarded by m_lock
    pacing m_pacing;                     // guarded by m_lock
    std::vector<directoryRequest> m_requests;   // guarded by m_lock
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::thread m_thread;
};

// "HTTP/1.1 200 OK" with a Content-Length and the body.
std::string httpOk(const std::string &body, const std::string &contentType = "text/xml");

// Reply documents of the second directory protocol.
std::string yp2AddAccepted(const std::string &id, int updateFrequency, const std::string &name,
                           const std::string &genre);
// An accepted add whose station name is "&e<depth>;", of the entities of
// nestedEntityDoctype (hostileXml.h): 100 * fanOut^depth bytes of name.
std::string yp2AddAcceptedWithEntities(const std::string &id, int depth, int fanOut, size_t padding);
std::string yp2Status(int code, const std::string &text);   // <resp> with a status only
std::string yp2RemoveAccepted();

} // namespace testSupport
