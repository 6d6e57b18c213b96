/*
 * Runs a small HTTP server on a loopback port, with one thread that accepts a connection, reads
 * one request, records it, answers it through the test's responder and closes. Connections are
 * served one after another, so a slow answer holds up the next. m_lock guards the listener, the
 * requests, the responder, the pacing and the quit flag; m_changed reports new requests and a
 * closed listener, and a pipe wakes the thread from its poll. The functions at the end build the
 * replies a responder can give.
 */
#include "tests/support/fakeDirectory.h"

#include "platform/urlComponents.h"
#include "tests/support/hostileXml.h"
#include "tests/support/rawClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace testSupport {

namespace {

using clock = std::chrono::steady_clock;

// A request that takes longer than this to arrive is given up.
constexpr auto requestDeadline = std::chrono::seconds(5);

std::string percentDecoded(const std::string &text)
{
    return uniString::toStdString(urlDecode(text));
}

// Reads until the head is complete and `length` body bytes followed it.
bool readRequest(int fd, directoryRequest &request)
{
    // One deadline for the whole request, so a sender that trickles bytes cannot extend it.
    const auto deadline = clock::now() + requestDeadline;
    std::string data;
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    for (;;) {
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            headEnd += 4;
            request.head = data.substr(0, headEnd);
            // The name is matched in exactly this spelling, 15 characters with the colon; the
            // number may follow a blank. Without the header no body is expected and the request
            // ends with its head.
            const size_t at = request.head.find("Content-Length:");
            wanted = at == std::string::npos ? 0 : std::stoul(request.head.substr(at + 15));
        }
        if (headEnd != std::string::npos && data.size() >= headEnd + wanted) {
            request.body = data.substr(headEnd, wanted);
            request.received = clock::now();
            return true;
        }
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now()).count();
        pollfd entry{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        data.append(buffer, static_cast<size_t>(n));
    }
}

void sendAll(int fd, const std::string &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<size_t>(n);
    }
}

} // namespace

std::string directoryRequest::requestLine() const
{
    return head.substr(0, head.find("\r\n"));
}

std::string directoryRequest::method() const
{
    const std::string line = requestLine();
    return line.substr(0, line.find(' '));
}

std::string directoryRequest::target() const
{
    const std::string line = requestLine();
    // Between the first and the last blank: "GET /a?b=1 HTTP/1.1" gives "/a?b=1".
    const size_t from = line.find(' ') + 1;
    return line.substr(from, line.rfind(' ') - from);
}

std::string directoryRequest::path() const
{
    const std::string t = target();
    return t.substr(0, t.find('?'));
}

std::string directoryRequest::field(const std::string &name) const
{
    // A GET carries its fields in the query, any other method in the body. A missing field and one
    // without a value both give an empty string.
    const std::string t = target();
    const std::string form = method() == "GET" ? (t.find('?') == std::string::npos ? "" : t.substr(t.find('?') + 1))
                                               : body;
    size_t from = 0;
    while (from <= form.size()) {
        // The last piece has no '&' after it, so its end is the size. For "a=1&b=2" the pieces
        // start at 0 and 4; then from becomes 8, past the size of 7, and the loop ends.
        const size_t end = std::min(form.find('&', from), form.size());
        const std::string piece = form.substr(from, end - from);
        const size_t equals = piece.find('=');
        if (percentDecoded(piece.substr(0, equals)) == name)
            return equals == std::string::npos ? "" : percentDecoded(piece.substr(equals + 1));
        from = end + 1;
    }
    return "";
}

// Finds the first such element, its opening tag without attributes, and returns the text between
// the tags as it stands, with entities left undecoded.
std::string directoryRequest::element(const std::string &name) const
{
    const std::string open = "<" + name + ">", close = "</" + name + ">";
    const size_t from = body.find(open);
    if (from == std::string::npos)
        return "";
    const size_t to = body.find(close, from);
    return to == std::string::npos ? "" : body.substr(from + open.size(), to - from - open.size());
}

fakeDirectory::fakeDirectory(responder answer) : m_port(freePort()), m_answer(std::move(answer))
{
    int pipeFds[2];
    // Non-blocking, so that the thread can read the pipe until it is empty without getting stuck.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("fakeDirectory: no pipe");
    m_wakeRead = pipeFds[0];
    m_wakeWrite = pipeFds[1];
    // Listening comes before the thread starts, so a client can connect as soon as the constructor
    // returns.
    listen();
    m_thread = std::thread([this] { serve(); });
}

fakeDirectory::~fakeDirectory()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_quit = true;
    }
    const char wake = 1;
    (void)!::write(m_wakeWrite, &wake, 1);
    m_thread.join();
    // With the thread joined nobody else uses the listener, so stop() closes it directly instead
    // of waiting for the thread.
    stop();
    ::close(m_wakeRead);
    ::close(m_wakeWrite);
}

void fakeDirectory::listen()
{
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_listenFd >= 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Lets start() bind the same port again after stop(), while earlier connections may still
    // linger in TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(m_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        throw std::runtime_error("fakeDirectory: cannot listen on " + std::to_string(m_port));
    }
    m_listenFd = fd;
}

void fakeDirectory::start()
{
    listen();
    // While stopped, the thread polls the pipe alone; the byte makes it look at m_listenFd again
    // now and not after up to a second.
    const char wake = 1;
    (void)!::write(m_wakeWrite, &wake, 1);
}

// shutdown() wakes the thread's poll on the socket; the thread closes it.
void fakeDirectory::stop()
{
    std::unique_lock<std::mutex> hold(m_lock);
    if (m_listenFd < 0)
        return;
    if (m_thread.joinable() && !m_quit) {
        ::shutdown(m_listenFd, SHUT_RDWR);
        const char wake = 1;
        (void)!::write(m_wakeWrite, &wake, 1);
        // The wait releases m_lock, which the thread needs to close the listener. On return the
        // port is closed, so connections are refused from then on.
        m_changed.wait(hold, [&] { return m_listenFd < 0; });
        return;
    }
    ::close(m_listenFd);
    m_listenFd = -1;
}

void fakeDirectory::serve()
{
    for (;;) {
        int listenFd;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_quit)
                return;
            // Copied under the lock, as the poll below runs without it and start() or stop() may
            // change the member meanwhile.
            listenFd = m_listenFd;
        }
        pollfd watched[2] = {{m_wakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}};
        ::poll(watched, listenFd >= 0 ? 2 : 1, 1000);
        // Wake bytes left in the pipe would make every later poll return at once.
        char drain[16];
        while (::read(m_wakeRead, drain, sizeof drain) > 0) {
        }
        if (listenFd < 0)
            continue;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            serveOne(fd);
            continue;
        }
        std::lock_guard<std::mutex> hold(m_lock);
        // EAGAIN only means that no connection was waiting, as after a wake-up or a time-out of
        // the poll. The comparison makes sure the listener is still the one that failed.
        if (errno != EAGAIN && errno != EINTR && m_listenFd == listenFd) {
            // Shut down by stop(): close it here, where nobody polls it.
            ::close(m_listenFd);
            m_listenFd = -1;
            m_changed.notify_all();
        }
    }
}

void fakeDirectory::serveOne(int fd)
{
    directoryRequest request;
    if (readRequest(fd, request)) {
        // Responder and pacing are copied under the lock but called without it, so they may take
        // their time or call requests() themselves.
        responder answer;
        pacing gapOf;
        {
            // Recorded before it is answered: a responder may hold its answer back.
            std::lock_guard<std::mutex> hold(m_lock);
            answer = m_answer;
            gapOf = m_pacing;
            m_requests.push_back(request);
            m_changed.notify_all();
        }
        // Without a pacing the answer goes out in one go. Without a responder the request is
        // recorded and the connection closed unanswered.
        const milliseconds gap = gapOf ? gapOf(request) : milliseconds(0);
        if (answer && gap.count() > 0)
            drip(fd, answer(request), gap);
        else if (answer)
            sendAll(fd, answer(request));
    }
    ::close(fd);
}

void fakeDirectory::setResponder(responder answer)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_answer = std::move(answer);
}

void fakeDirectory::setPacing(pacing gap)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_pacing = std::move(gap);
}

void fakeDirectory::drip(int fd, const std::string &bytes, milliseconds gap)
{
    for (const char byte : bytes) {
        {
            // Looked at before each byte, so the destructor does not have to wait for the rest of
            // a slow answer: 100 bytes at 10 ms take a second.
            std::lock_guard<std::mutex> hold(m_lock);
            if (m_quit)
                return;
        }
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1)
            return;
        std::this_thread::sleep_for(gap);
    }
}

std::vector<directoryRequest> fakeDirectory::requests() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
}

size_t fakeDirectory::requestCount() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests.size();
}

bool fakeDirectory::waitForRequests(size_t count, milliseconds timeout) const
{
    return waitForAll([&](const std::vector<directoryRequest> &all) { return all.size() >= count; }, timeout);
}

bool fakeDirectory::waitFor(const std::function<bool(const directoryRequest &)> &test, milliseconds timeout) const
{
    return waitForAll([&](const std::vector<directoryRequest> &all) { return std::any_of(all.begin(), all.end(), test); },
                      timeout);
}

bool fakeDirectory::waitForAll(const std::function<bool(const std::vector<directoryRequest> &)> &test,
                               milliseconds timeout) const
{
    std::unique_lock<std::mutex> hold(m_lock);
    // The test runs with m_lock held, so it must not call requests() or requestCount(), which take
    // the same lock. When the time runs out, its last verdict is returned.
    return m_changed.wait_for(hold, timeout, [&] { return test(m_requests); });
}

std::string httpOk(const std::string &body, const std::string &contentType)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" + std::to_string(body.size()) +
           "\r\nConnection:close\r\n\r\n" + body;
}

std::string yp2AddAccepted(const std::string &id, int updateFrequency, const std::string &name,
                           const std::string &genre)
{
    // The values go in unescaped, which lets a caller pass markup such as an entity reference as
    // the name.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><resp><status><statuscode>200</statuscode>"
           "<statustext>OK</statustext></status><id>" +
           id + "</id><updatefreq>" + std::to_string(updateFrequency) + "</updatefreq><station><name>" + name +
           "</name><genre>" + genre + "</genre></station></resp></yp>";
}

std::string yp2AddAcceptedWithEntities(const std::string &id, int depth, int fanOut, size_t padding)
{
    std::string reply = yp2AddAccepted(id, 60, entityReference(depth), "Genre");
    // A document type has to follow the XML declaration, so it is inserted right behind the two
    // characters "?>". The station name then refers to an entity declared there.
    const size_t afterDeclaration = reply.find("?>") + 2;
    return reply.insert(afterDeclaration, nestedEntityDoctype("yp", depth, fanOut, padding));
}

std::string yp2Status(int code, const std::string &text)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><yp version=\"2\"><resp><status><statuscode>" +
           std::to_string(code) + "</statuscode><statustext>" + text + "</statustext></status></resp></yp>";
}

std::string yp2RemoveAccepted()
{
    return yp2Status(200, "OK");
}

} // namespace testSupport
