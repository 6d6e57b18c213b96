/*
 * Wraps the IPv4 socket and resolver calls so that callers deal in address text and int ports,
 * while sockaddr_in stays inside. Plain forms leave the reason for a failure in errno, and the
 * THROW forms build on them and turn it into an exception text, so errno has to be read before
 * another call changes it. An outgoing connection is created, made non-blocking, connected and
 * then followed with checkConnect(); a listener is created, bound, put to listening and accepted
 * from. The endpoint overloads unpack or build an endpoint and forward. Name look-ups stand apart:
 * they report resolver codes, which resolverText() translates.
 */
#include "platform/socketOps.h"

#include "platform/errnoText.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace socketOps {

namespace {

// Being noreturn lets acceptTHROW() and connectTHROW() end with a call to it instead of a return.
[[noreturn]] void fail(const std::string &text)
{
    throw std::runtime_error(text);
}

// An address text that is not dotted IPv4 is refused here rather than turned
// into the broadcast address as the old parser would.
bool toSocketAddress(const std::string &address, int port, sockaddr_in &out) noexcept
{
    std::memset(&out, 0, sizeof(out));
    out.sin_family = AF_INET;
    // The cast keeps the low 16 bits, so 65616 becomes port 80.
    out.sin_port = htons(static_cast<uint16_t>(port));
    if (address.empty()) {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (inet_pton(AF_INET, address.c_str(), &out.sin_addr) == 1)
        return true;
    // inet_pton returns 0 for malformed text without setting errno; without this line the callers
    // would report a stale error.
    errno = EINVAL;
    return false;
}

void fromSocketAddress(const sockaddr_in &in, std::string &address, int &port)
{
    char text[INET_ADDRSTRLEN] = {0};
    if (!inet_ntop(AF_INET, &in.sin_addr, text, sizeof(text)))
        text[0] = '\0';
    address = text;
    port = ntohs(in.sin_port);
}

// getpeername or getsockname into text; the outputs change only on success.
int queryAddress(tSOCKET s, int (*query)(int, sockaddr *, socklen_t *), std::string &address, int &port)
{
    sockaddr_in found;
    socklen_t length = sizeof(found);
    if (query(s, reinterpret_cast<sockaddr *>(&found), &length) == -1)
        return -1;
    fromSocketAddress(found, address, port);
    return 0;
}

// A pending connection that died before accept(), or one of the network
// errors Linux hands to accept(): the listener itself is fine.
bool isTransientAcceptError(int err) noexcept
{
    // Kept out of the switch because EAGAIN and EWOULDBLOCK are the same number on Linux and would
    // be duplicate case labels.
    if (wouldBlock(err))
        return true;
    switch (err) {
    case ECONNABORTED: case EPROTO: case EINTR:
    case ENETDOWN: case EHOSTUNREACH: case ENONET: case ENOPROTOOPT:
    case EOPNOTSUPP: case ENETUNREACH:
        return true;
    // Running out of descriptors (EMFILE, ENFILE) ends here, so even a tolerant accept throws for
    // it.
    default:
        return false;
    }
}

// The resolver's own text; EAI_SYSTEM carries its reason in errno.
std::string resolverText(int result)
{
    // Must run soon after the failed look-up, while errno still belongs to it.
    if (result == EAI_SYSTEM)
        return errMsg();
    return gai_strerror(result);
}

// Owns the list from getaddrinfo and frees it on every way out, exceptions included. Pass it by
// reference only: a copy would free the same list twice.
struct addressList {
    addrinfo *first = nullptr;
    ~addressList() { if (first) freeaddrinfo(first); }
};

int lookUp(const std::string &host, const std::string &service, addressList &result)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // Limiting the family to IPv4 is what allows resolveFirst() to read ai_addr as a sockaddr_in.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    return getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(), &hints, &result.first);
}

// Takes only the first address found. The port serves the look-up alone, and the one in the result
// is dropped. On failure address is left as it was.
int resolveFirst(const std::string &host, int port, std::string &address)
{
    addressList found;
    const int result = lookUp(host, port ? std::to_string(port) : std::string(), found);
    if (result != 0)
        return result;
    int ignoredPort = 0;
    fromSocketAddress(*reinterpret_cast<const sockaddr_in *>(found.first->ai_addr), address, ignoredPort);
    return 0;
}

} // namespace

// An empty address gives text such as ":8000".
std::string endpointText(const endpoint &where)
{
    return where.address + ":" + std::to_string(where.port);
}

int errCode() noexcept
{
    return errno;
}

std::string errMsg(int errorNumber)
{
    const std::string text = errnoText(errorNumber);
    // rfind with position 0 tests for a prefix: a text like "Unknown error 9999" is replaced by
    // "error code 9999".
    if (text.empty() || text.rfind("Unknown error", 0) == 0)
        return "error code " + std::to_string(errorNumber);
    return text;
}

std::string errMsg()
{
    return errMsg(errCode());
}

bool wouldBlock(int errorNumber) noexcept
{
    return errorNumber == EAGAIN || errorNumber == EWOULDBLOCK;
}

// The new socket blocks until setNonblock() is called on it.
tSOCKET createTCPSocket() noexcept
{
    return socket(AF_INET, SOCK_STREAM, 0);
}

tSOCKET createTCPSocketTHROW()
{
    const tSOCKET s = createTCPSocket();
    if (s == invalidSocket)
        fail("socketOps::createTCPSocketTHROW() - Could not create socket because " + errMsg());
    return s;
}

int setNonblock(tSOCKET s, bool on) noexcept
{
    // Reads the flags first so that only O_NONBLOCK changes and the others survive.
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags == -1)
        return -1;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, wanted) == -1 ? -1 : 0;
}

void setNonblockTHROW(tSOCKET s, bool on)
{
    if (setNonblock(s, on) == -1)
        fail("socketOps::setNonblockTHROW() - Could not get socket flags because " + errMsg());
}

void closeTCPSocket(tSOCKET s) noexcept
{
    // shutdown ends the connection even if another descriptor still refers to the socket, which
    // close alone would not. Both results are ignored and errno may change, so save an error
    // before closing.
    shutdown(s, SHUT_RDWR);
    close(s);
}

void forgetTCPSocket(tSOCKET &s) noexcept
{
    if (s == invalidSocket)
        return;
    closeTCPSocket(s);
    s = invalidSocket;
}

int bindSocket(tSOCKET s, int port, const std::string &address) noexcept
{
    sockaddr_in where;
    if (!toSocketAddress(address, port, where))
        return -1;
    return bind(s, reinterpret_cast<const sockaddr *>(&where), sizeof(where));
}

int bindSocket(tSOCKET s, const endpoint &where) noexcept
{
    // bindSocket takes the port before the address, connectSocket the other way round.
    return bindSocket(s, where.port, where.address);
}

void bindTHROW(tSOCKET s, int port, const std::string &address)
{
    bindTHROW(s, endpoint(address, port));
}

void bindTHROW(tSOCKET s, const endpoint &where)
{
    if (bindSocket(s, where) == -1)
        fail("Could not bind to " + endpointText(where) + " because " + errMsg());
}

void listenTHROW(tSOCKET s, int backlog)
{
    if (listen(s, backlog) == -1)
        fail("Could not call listen() on socket because " + errMsg());
}

// The outputs are written only for an accepted connection. On Linux the new socket does not
// inherit O_NONBLOCK from the listener, so the caller must set it.
tSOCKET acceptSocket(tSOCKET s, std::string &address, int &port)
{
    sockaddr_in peer;
    socklen_t length = sizeof(peer);
    const tSOCKET accepted = accept(s, reinterpret_cast<sockaddr *>(&peer), &length);
    if (accepted == invalidSocket)
        return invalidSocket;
    try {
        fromSocketAddress(peer, address, port);
    } catch (...) {
        // Out of memory for the address text: do not leak the connection.
        close(accepted);
        throw;
    }
    return accepted;
}

tSOCKET acceptSocket(tSOCKET s, endpoint &peer)
{
    return acceptSocket(s, peer.address, peer.port);
}

tSOCKET acceptTHROW(tSOCKET s, std::string &address, int &port, bool tolerant)
{
    const tSOCKET accepted = acceptSocket(s, address, port);
    if (accepted != invalidSocket)
        return accepted;
    // Saved once, so that the test and the message use the same number.
    const int err = errCode();
    // Without tolerance even an empty queue on a non-blocking listener (EAGAIN) throws.
    if (!tolerant)
        fail(errMsg(err));
    if (isTransientAcceptError(err))
        return invalidSocket;
    fail("Could not call accept() on socket because " + errMsg(err));
}

tSOCKET acceptTHROW(tSOCKET s, endpoint &peer, bool tolerant)
{
    return acceptTHROW(s, peer.address, peer.port, tolerant);
}

int connectSocket(tSOCKET s, const std::string &address, int port) noexcept
{
    sockaddr_in where;
    if (!toSocketAddress(address, port, where))
        return -1;
    return connect(s, reinterpret_cast<const sockaddr *>(&where), sizeof(where));
}

int connectSocket(tSOCKET s, const endpoint &where) noexcept
{
    return connectSocket(s, where.address, where.port);
}

int connectTHROW(tSOCKET s, const std::string &address, int port)
{
    return connectTHROW(s, endpoint(address, port));
}

int connectTHROW(tSOCKET s, const endpoint &where)
{
    if (connectSocket(s, where) == 0)
        return 0;
    const int err = errCode();
    // EINTR leaves the attempt running in the background, like EINPROGRESS.
    if (err == EINPROGRESS || err == EINTR)
        return -1;
    fail("Could not connect to " + endpointText(where) + " because " + errMsg(err));
}

// Meant to be called repeatedly until the answer is no longer connectInProgress. Readiness alone
// proves nothing, so the checks go from the poll flags to the socket's stored error and last to
// the peer address.
int checkConnect(tSOCKET s, std::string &errorText)
{
    pollfd watched;
    watched.fd = s;
    watched.events = POLLIN | POLLOUT | POLLPRI;
    watched.revents = 0;
    const int ready = poll(&watched, 1, 0);
    if (ready == 0 || (ready < 0 && errCode() == EINTR))
        return connectInProgress;
    if (ready < 0) {
        errorText = errMsg();
        return connectFailed;
    }
    // poll reports a bad descriptor through this flag and not by returning -1. POLLNVAL, POLLERR
    // and POLLHUP arrive without being listed in events.
    if (watched.revents & POLLNVAL) {
        errorText = errMsg(EBADF);
        return connectFailed;
    }
    // Urgent data is what the old exception set reported.
    if (watched.revents & POLLPRI) {
        errorText = "Connect failure";
        return connectFailed;
    }
    if (!(watched.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) {
        errorText = "Impossible connection failure";
        return connectFailed;
    }
    int pending = 0;
    socklen_t length = sizeof(pending);
    // Reading SO_ERROR also clears it, so the true reason, such as a refused connection, is seen
    // once. A later call finds 0 here and fails at the peer address with a different text.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &pending, &length) == -1) {
        errorText = errMsg();
        return connectFailed;
    }
    if (pending != 0) {
        errorText = errMsg(pending);
        return connectFailed;
    }
    // A connect that failed at once leaves no pending error, yet the socket
    // polls as ready: only a peer address proves the connection.
    std::string peerAddress;
    int peerPort = 0;
    if (queryAddress(s, getpeername, peerAddress, peerPort) == -1) {
        errorText = errMsg();
        return connectFailed;
    }
    return connectDone;
}

int getPeerName(tSOCKET s, std::string &address, int &port)
{
    // Cleared first, so a failure leaves an empty address and port 0; getSockName() leaves its
    // outputs as they were.
    address.clear();
    port = 0;
    return queryAddress(s, getpeername, address, port);
}

int getPeerName(tSOCKET s, endpoint &peer)
{
    return getPeerName(s, peer.address, peer.port);
}

void getPeerNameTHROW(tSOCKET s, std::string &address, int &port)
{
    if (getPeerName(s, address, port) == -1)
        fail(errMsg());
}

void getPeerNameTHROW(tSOCKET s, endpoint &peer)
{
    getPeerNameTHROW(s, peer.address, peer.port);
}

int getSockName(tSOCKET s, std::string &address, int &port)
{
    return queryAddress(s, getsockname, address, port);
}

int getSockName(tSOCKET s, endpoint &local)
{
    return getSockName(s, local.address, local.port);
}

void getSockNameTHROW(tSOCKET s, std::string &address, int &port)
{
    if (getSockName(s, address, port) == -1)
        fail(errMsg());
}

void getSockNameTHROW(tSOCKET s, endpoint &local)
{
    getSockNameTHROW(s, local.address, local.port);
}

std::string hostNameToAddress(const std::string &host, int port)
{
    std::string address;
    // The result code is dropped, so a failed look-up shows only as an empty string. Test for that
    // before binding or connecting, because toSocketAddress() reads empty as INADDR_ANY.
    resolveFirst(host, port, address);
    return address;
}

std::string hostNameToAddressTHROW(const std::string &host, int port)
{
    std::string address;
    const int result = resolveFirst(host, port, address);
    if (result != 0)
        fail(resolverText(result));
    return address;
}

int addressToHostName(const std::string &address, int port, std::string &host)
{
    addressList found;
    const int looked = lookUp(address, std::to_string(port), found);
    if (looked != 0)
        return looked;
    char name[1025] = {0};
    // With flags 0 an address that has no name yields its numeric text instead of an error, so
    // success does not prove that a name exists.
    const int named = getnameinfo(found.first->ai_addr, found.first->ai_addrlen, name, sizeof(name), nullptr, 0, 0);
    host = (named == 0) ? name : "";
    return named;
}

void addressToHostNameTHROW(const std::string &address, int port, std::string &host)
{
    const int result = addressToHostName(address, port, host);
    if (result != 0)
        fail(resolverText(result));
}

void addressToHostNameTHROW(const endpoint &where, std::string &host)
{
    addressToHostNameTHROW(where.address, where.port, host);
}

// sent is input as well as output: set it to 0 for a new buffer and keep it between calls. With
// size 1000, if 600 bytes go out before the socket blocks, sent is 600 and the next call starts
// there. No time-out applies here.
bool sendBuffer(tSOCKET s, const unsigned char *data, size_t size, size_t &sent)
{
    while (sent < size) {
        const ssize_t result = send(s, data + sent, size - sent, MSG_NOSIGNAL);
        if (result > 0) {
            sent += static_cast<size_t>(result);
            continue;
        }
        // The loop condition keeps the request above zero bytes, so 0 is not the answer to an
        // empty send.
        if (result == 0)
            fail("Connection closed by peer");
        const int err = errCode();
        if (err == EINTR)
            continue;
        if (wouldBlock(err))
            return false;
        fail("Socket error " + std::to_string(err));
    }
    return true;
}

} // namespace socketOps
