/*
 * Accepts peers on one listening socket and drives their connections as a state machine, one
 * message per slice. In acceptWaitState a slice takes waiting peers through admit and then slices
 * the connections. A failed accept leads to errorState, which keeps the connections going while it
 * tries to make the socket anew; STOP leads to closingState, which runs them to their end. State,
 * socket and connections have no lock here and count on the runner, which holds its list lock
 * around slices and socket changes. The handler table and the request queue are shared with
 * application threads and are locked separately.
 */
#include "httplib/httpServer_SocketListener.h"

#include "httplib/httpLibText.h"
#include "httplib/machinePass.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <stdexcept>
#include <sys/socket.h>

namespace {

// Accepts in one slice at most; the rest wait for the next slice.
constexpr int maxAcceptsPerSlice = 32;
// Slices one connection gets in a row within one slice of its listener.
constexpr int maxConnectionSlices = 16;
// Between two failed attempts to re-create the listening socket.
constexpr uint32_t reopenRetryMs = 1000;

const char *const acceptUnknown =
    "trigger httpServer_SocketListener::acceptWaitState(const httpServer_SocketListener::message_t&) -  - Unknown "
    "exception";
const char *const createSignature = "void httpServer_SocketListener::createSocket() - ";

// The complaint tells a bad peer address from a bad pattern. An IPv6 address written with colons
// alone has no four dotted parts and throws.
std::vector<std::string> fourParts(const std::string &address, const char *complaint)
{
    std::vector<std::string> parts = splitAt(address, '.');
    if (parts.size() != 4)
        throw std::runtime_error(complaint);
    return parts;
}

bool anyMatches(const socketOps::endpoint &peer, const httpServer_addressList &patterns)
{
    for (const socketOps::endpoint &pattern : patterns)
        if (httpServer_addressMatches(peer, pattern))
            return true;
    return false;
}

} // namespace

bool httpServer_addressMatches(socketOps::endpoint tested, socketOps::endpoint pattern)
{
    const std::vector<std::string> peer =
        fourParts(tested.address, "Bad address format being tested against white or black list.");
    const std::vector<std::string> wanted = fourParts(pattern.address, "Bad address format in white or black list.");
    // Parts compare as text: pattern parts 10, *, *, 7 match peer parts 10, 1, 2, 7, while 07 does
    // not match 7, and 1* stands for itself, not for a range.
    for (size_t i = 0; i < 4; ++i)
        if (wanted[i] != "*" && wanted[i] != peer[i])
            return false;
    return true;
}

httpServer_SocketListener::httpServer_SocketListener(const socketOps::endpoint &where,
                                                     const httpServer_addressList &allow,
                                                     const httpServer_addressList &deny,
                                                     const httpServer_Limits &limits)
    : m_endpoint(where), m_limits(limits), m_allowList(allow), m_denyList(deny)
{
}

httpServer_SocketListener::httpServer_SocketListener(int port, const std::string &host,
                                                     const httpServer_addressList &allow,
                                                     const httpServer_addressList &deny,
                                                     const httpServer_Limits &limits)
    : httpServer_SocketListener(socketOps::endpoint(host, port), allow, deny, limits)
{
}

httpServer_SocketListener::~httpServer_SocketListener()
{
    closeSocket();
    // The connections' own destructors close their sockets as they go.
    m_connections.clear();
}

void httpServer_SocketListener::createSocket()
{
    if (m_socket != socketOps::invalidSocket)
        throw std::logic_error(std::string(createSignature) + " socket already exists");
    // Stored in the member at once, so that closeSocket in the catch block can reach it if a later
    // step fails.
    m_socket = socketOps::createTCPSocketTHROW();
    try {
        const int on = 1;
        // Has to come before bind. It lets the port be bound again while old connections on it
        // linger in TIME_WAIT, which a reopen soon after a close could run into.
        if (setsockopt(m_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1)
            throw std::runtime_error(std::string(createSignature) + " could not set socket address reuse becase "
                                     + socketOps::errMsg());
        socketOps::bindTHROW(m_socket, m_endpoint);
        socketOps::listenTHROW(m_socket, 10);
        // acceptWaiting accepts until nothing is left; on a blocking socket that last accept would
        // hold up the runner's thread and its list lock.
        setNonblock(true);
    } catch (...) {
        closeSocket();
        throw;
    }
}

void httpServer_SocketListener::closeSocket() noexcept
{
    // Makes a second close do nothing, which the destructor, reopenSocket and errorState rely on.
    if (m_socket == socketOps::invalidSocket)
        return;
    socketOps::setNonblock(m_socket, false);
    socketOps::closeTCPSocket(m_socket);
    m_socket = socketOps::invalidSocket;
}

void httpServer_SocketListener::reopenSocket()
{
    // createSocket refuses to replace a socket, so the old one goes first. If the creation then
    // throws, the listener is left with none.
    closeSocket();
    createSocket();
}

void httpServer_SocketListener::setNonblock(bool on)
{
    if (m_socket == socketOps::invalidSocket)
        throw std::logic_error(
            "httpServer_SocketListener::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, on);
}

// With port 0 in the endpoint the system picks a port at bind, and the caller can learn it here.
void httpServer_SocketListener::getSockName(socketOps::endpoint &local)
{
    socketOps::getSockNameTHROW(m_socket, local);
}

bool httpServer_SocketListener::isAllowed(const socketOps::endpoint &peer)
{
    return anyMatches(peer, m_allowList);
}

bool httpServer_SocketListener::isDenied(const socketOps::endpoint &peer)
{
    return anyMatches(peer, m_denyList);
}

httpServer_Handler httpServer_SocketListener::handlerOf(int kind, int value)
{
    httpServer_Handler handler;
    handler.kind = kind;
    handler.value = value;
    return handler;
}

httpServer_Handler httpServer_SocketListener::polledHandler(httpServer_Handler::pollFunction_t function, int value)
{
    httpServer_Handler handler = handlerOf(httpServer_Handler::HANDLER_POLLED, value);
    handler.pollFunction = function;
    return handler;
}

httpServer_Handler httpServer_SocketListener::typedHandler(int kind, const std::string &contentType,
                                                           const std::string &data)
{
    // Checked when the handler is set, so the error reaches the caller that sets it and not a
    // later request. The table is still unchanged then.
    httpLib::refuseLineBreaks("Content type", contentType);
    httpServer_Handler handler = handlerOf(kind, 0);
    handler.contentType = contentType;
    handler.data = data;
    return handler;
}

void httpServer_SocketListener::setQueuedHandler(const std::string &path, int value)
{
    m_handlers.set(path, handlerOf(httpServer_Handler::HANDLER_QUEUED, value));
}

void httpServer_SocketListener::setPolledHandler(const std::string &path, httpServer_Handler::pollFunction_t function,
                                                 int value)
{
    m_handlers.set(path, polledHandler(function, value));
}

// Stores the name only; the file is not opened here, so a missing one goes unnoticed at this
// point.
void httpServer_SocketListener::setFileHandler(const std::string &path, const std::string &contentType,
                                               const uniString::utf8 &fileName)
{
    m_handlers.set(path, typedHandler(httpServer_Handler::HANDLER_FILE, contentType, uniString::toStdString(fileName)));
}

void httpServer_SocketListener::setContentHandler(const std::string &path, const std::string &contentType,
                                                  const std::string &body)
{
    m_handlers.set(path, typedHandler(httpServer_Handler::HANDLER_CONTENT, contentType, body));
}

void httpServer_SocketListener::setSocketHandler(const std::string &path,
                                                 httpServer_Handler::socketFunction_t function, int value)
{
    httpServer_Handler handler = handlerOf(httpServer_Handler::HANDLER_SOCKET, value);
    handler.socketFunction = function;
    m_handlers.set(path, handler);
}

void httpServer_SocketListener::removeHandler(const std::string &path)
{
    m_handlers.remove(path);
}

void httpServer_SocketListener::setDefaultQueuedHandler(int value)
{
    m_handlers.setDefault(handlerOf(httpServer_Handler::HANDLER_QUEUED, value));
}

void httpServer_SocketListener::setDefaultPolledHandler(httpServer_Handler::pollFunction_t function, int value)
{
    m_handlers.setDefault(polledHandler(function, value));
}

void httpServer_SocketListener::setDefaultFileHandler(const std::string &contentType, const std::string &fileName)
{
    m_handlers.setDefault(typedHandler(httpServer_Handler::HANDLER_FILE, contentType, fileName));
}

void httpServer_SocketListener::setDefaultContentHandler(const std::string &contentType, const std::string &body)
{
    m_handlers.setDefault(typedHandler(httpServer_Handler::HANDLER_CONTENT, contentType, body));
}

bool httpServer_SocketListener::queueRequest(const httpServer_RequestPtr &request)
{
    stackLock hold(m_queueLock);
    // Test and push share one lock, so threads that queue at the same time cannot pass the limit
    // together: with 1024 allowed, a request that finds 1024 waiting is turned away.
    if (m_pendingRequests.size() >= m_limits.maxQueuedRequests)
        return false;
    m_pendingRequests.push_back(request);
    // Set after the push, so a woken thread finds the request. Two sets before one wake-up can
    // count as a single signal, hence the rule to pop until null.
    m_requestEvent.setEvent();
    return true;
}

// Oldest first. Reading and removing under one lock gives a queued entry to one thread only; an
// empty queue gives a null pointer.
httpServer_RequestPtr httpServer_SocketListener::popRequest()
{
    stackLock hold(m_queueLock);
    httpServer_RequestPtr front;
    if (!m_pendingRequests.empty()) {
        front = m_pendingRequests.front();
        m_pendingRequests.pop_front();
    }
    return front;
}

// The answer may be out of date once the lock is released, so a consumer should go by a null from
// popRequest instead.
bool httpServer_SocketListener::requestQueueEmpty()
{
    stackLock hold(m_queueLock);
    return m_pendingRequests.empty();
}

void httpServer_SocketListener::pvt_runConnections(trigger &result)
{
    httpLib::machinePass pass;
    for (size_t index = 0; index < m_connections.size(); ++index) {
        httpServer_ConnectionMachine &connection = *m_connections[index];
        // A connection that goes on asking to run again stops after 16 slices, so that the others
        // and the accepts get their turn.
        pass.add(index, httpLib::runSlices(maxConnectionSlices, "[HTTPSERVER] ",
                                           [&connection] { return connection.timeSlice(); }));
    }
    pass.eraseFinished(m_connections);
    result.addWait(pass.wait());
}

// Empty lists admit everyone up to the connection limit, and an allow list alone refuses no one:
// to admit only listed peers, the deny list has to match the rest, for instance with * in all four
// parts.
void httpServer_SocketListener::admit(socketOps::tSOCKET accepted, const socketOps::endpoint &peer)
{
    // Allowed peers are not tested against the deny list at all.
    const bool refused = !isAllowed(peer) && isDenied(peer);
    if (refused || m_connections.size() >= m_limits.maxConnections) {
        socketOps::closeTCPSocket(accepted);
        return;
    }
    m_connections.push_back(httpServer_ConnectionPtr(new httpServer_ConnectionMachine(accepted, *this)));
}

bool httpServer_SocketListener::acceptWaiting()
{
    // With 40 peers waiting, the first slice takes 32 and returns true; the next takes 8, meets
    // invalidSocket and returns false.
    for (int accepted = 0; accepted < maxAcceptsPerSlice; ++accepted) {
        socketOps::endpoint peer;
        const socketOps::tSOCKET s = socketOps::acceptTHROW(m_socket, peer, true);
        if (s == socketOps::invalidSocket)
            return false;
        try {
            admit(s, peer);
        } catch (...) {
            socketOps::closeTCPSocket(s);
            throw;
        }
    }
    return true;
}

bool httpServer_SocketListener::closeOnStop(const message_t &message)
{
    if (message.value != STOP)
        return false;
    changeState(&httpServer_SocketListener::closingState);
    return true;
}

trigger httpServer_SocketListener::initialState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    // A listener added just before its runner stopped has had no slice yet.
    if (closeOnStop(message))
        return result;
    if (message.value == message_t::RUN)
        changeState(&httpServer_SocketListener::acceptWaitState);
    return result;
}

trigger httpServer_SocketListener::acceptWaitState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (closeOnStop(message))
        return result;
    if (message.value != message_t::RUN)
        return result;
    result.runAgain = false;
    bool failed = false;
    try {
        // Accepted first, so that new connections get their first slice
        // in this pass, before the wait.
        result.runAgain = acceptWaiting();
    } catch (const std::exception &e) {
        m_errorText = e.what();
        failed = true;
    } catch (...) {
        m_errorText = acceptUnknown;
        failed = true;
    }
    // Runs after a failed accept too, so that trouble with the listening socket does not hold up
    // connections already made.
    pvt_runConnections(result);
    if (failed) {
        result.runAgain = true;
        changeState(&httpServer_SocketListener::errorState);
        return result;
    }
    // Not reached after a failure: errorState closes this socket on ENTER, and the wait must not
    // be left holding its number.
    result.readFds.push_back(m_socket);
    return result;
}

trigger httpServer_SocketListener::errorState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    // Clearing the flag lets the first RUN try at once; the delay applies only after a failed
    // attempt to reopen.
    if (message.value == message_t::ENTER) {
        closeSocket();
        m_retryPending = false;
        return result;
    }
    if (closeOnStop(message))
        return result;
    if (message.value != message_t::RUN)
        return result;
    result.runAgain = false;
    pvt_runConnections(result);
    const uint32_t now = httpLib::msClock();
    // Connection traffic can wake the runner early, hence the test. The signed difference survives
    // wrap-around of the millisecond clock: a failure at 4294967040 sets the retry time to 744, a
    // difference of 1000, so it waits; at 800 the difference is -56 and the attempt is made.
    if (m_retryPending && static_cast<int32_t>(m_retryAtMs - now) > 0) {
        result.boundWait(static_cast<int>(m_retryAtMs - now));
        return result;
    }
    try {
        reopenSocket();
        result.runAgain = true;
        changeState(&httpServer_SocketListener::acceptWaitState);
        return result;
    } catch (const std::exception &e) {
        m_errorText = e.what();
    } catch (...) {
        m_errorText = "Unknown exception";
    }
    // The socket cannot be made now (its port taken, descriptors exhausted):
    // try again a little later rather than at once and for ever.
    m_retryPending = true;
    m_retryAtMs = now + reopenRetryMs;
    result.boundWait(static_cast<int>(reopenRetryMs));
    return result;
}

trigger httpServer_SocketListener::closingState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::ENTER) {
        // No new peers join after this: the state neither accepts nor waits on the listening
        // socket.
        for (const httpServer_ConnectionPtr &connection : m_connections)
            connection->setClosing();
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    result.runAgain = false;
    pvt_runConnections(result);
    // Lets the runner drop the listener; one without connections finishes at its first RUN.
    result.finished = m_connections.empty();
    return result;
}
