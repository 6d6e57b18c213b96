/*
 * Queues requests, keeps the socket, connects, sends the serialized request, and completes,
 * retries or fails it; the reading states run between sendRequestState and requestCompleteState. A
 * caller's thread builds a record in queueRequest, and enqueue checks and pushes it. From then on
 * the states work on the record that front() returns, so it stays in the queue through its retries
 * and is popped on completion or on the last failure. What is thrown inside guarded goes through
 * fail to errorState. closeSocket clears both m_sock and m_connected, and establishConnectionState
 * connects only while m_connected is false.
 */
#include "httplib/httpClient_Connection.h"

#include "httplib/httpLibText.h"
#include "platform/stringUtil.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// Each overload hands its own signature text to enqueue, which puts it in front of the exception
// text, so the message tells which overload refused the request.
const char *const queueWithTestSignature =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), bool (*)(refPtr<httpClient_Request>, void*), void*)";
const char *const queueSignature =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>, void "
    "(*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void*), void "
    "(*)(refPtr<httpClient_Request>, const std::string&, void*), void (*)(refPtr<httpClient_Request>, const "
    "std::string&, void*), void*)";
const char *const queueAloneSignature =
    "refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request>)";

const char *const establishUnknown =
    "trigger httpClient_Connection::establishConnectionState(const httpClient_Connection::message_t&) - Unknown "
    "exception";
const char *const waitingUnknown =
    "trigger httpClient_Connection::waitingForConnectionState(const httpClient_Connection::message_t&) - Unknown "
    "exception";
const char *const sendUnknown =
    "trigger httpClient_Connection::sendRequestState(const httpClient_Connection::message_t&) - Unknown exception";

using requestState = httpClient_Connection::httpClient_RequestState;

// Called when the caller gave no callbacks: userData is then the request's own record, not caller
// data, and the finished response entry itself is pushed, not a copy of its fields.
void defaultOnResponse(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *userData)
{
    requestState *state = static_cast<requestState *>(userData);
    state->response->type = httpClient_RequestResponseEntry::RESPONSE;
    state->request->pushEntry(state->response);
}

void pushTextEntry(void *userData, int type, const std::string &text)
{
    requestState *state = static_cast<requestState *>(userData);
    refPtr<httpClient_RequestResponseEntry> entry(new httpClient_RequestResponseEntry);
    entry->type = type;
    entry->text = text;
    state->request->pushEntry(entry);
}

void defaultOnStatus(refPtr<httpClient_Request>, const std::string &text, void *userData)
{
    pushTextEntry(userData, httpClient_RequestResponseEntry::STATUS, text);
}

void defaultOnError(refPtr<httpClient_Request>, const std::string &text, void *userData)
{
    pushTextEntry(userData, httpClient_RequestResponseEntry::ERROR, text);
}

bool alwaysContinue(refPtr<httpClient_Request>, void *)
{
    return true;
}

// These errors mean "nothing done yet, try again" for connect, send and recv alike. EINTR is among
// them, so an interrupted call is repeated on a later RUN and does not use up an attempt.
bool inProgress(int err)
{
    return socketOps::wouldBlock(err) || err == EINPROGRESS || err == EINTR;
}

// The response asks to end the connection: "Connection: close" in any case,
// or an HTTP/1.0 response that does not ask to keep it.
bool serverCloses(const httpClient_RequestResponseEntry &response)
{
    std::string connection;
    // The map orders names by exact spelling, so a lookup that ignores case has to walk it.
    for (const auto &[name, value] : response.headers)
        if (toLower(name) == "connection") {
            connection = toLower(value);
            break;
        }
    // Whole tokens are compared: "Keep-Alive, Close" becomes "keep-alive" and " close", and the
    // second matches once trimmed, while a token such as "not-closed" does not.
    for (const std::string &token : splitAt(connection, ','))
        if (trimWhitespace(token) == "close")
            return true;
    // Without a Connection header the text is empty, so an HTTP/1.0 response closes and an
    // HTTP/1.1 response keeps the connection.
    return response.protocol == "HTTP/1.0" && connection.find("keep-alive") == std::string::npos;
}

} // namespace

httpClient_Connection::httpClient_Connection(const resolvedAddress &where) : m_addr(where)
{
    m_requestQueue.setLimit(maxQueuedRequests);
    createSocket();
    // The destructor does not run for an object whose constructor throws, so the new socket has to
    // be closed here.
    try {
        setNonblock(true);
    } catch (...) {
        closeSocket();
        throw;
    }
}

httpClient_Connection::~httpClient_Connection()
{
    closeSocket();
}

void httpClient_Connection::createSocket()
{
    if (m_sock != socketOps::invalidSocket)
        throw std::logic_error(
            "httpClient_Connection::createSocket() - Attempt to create a socket when one already exists");
    m_sock = socketOps::createTCPSocketTHROW();
}

void httpClient_Connection::setNonblock(bool on)
{
    if (m_sock == socketOps::invalidSocket)
        throw std::logic_error("httpClient_Connection::setNonblock() - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_sock, on);
}

// May be called with no socket open; it then just leaves the members in the same cleared state.
// The members are reset last because the calls above still need the descriptor.
void httpClient_Connection::closeSocket() noexcept
{
    if (m_sock != socketOps::invalidSocket) {
        socketOps::setNonblock(m_sock, false);
        socketOps::closeTCPSocket(m_sock);
    }
    m_connected = false;
    m_sock = socketOps::invalidSocket;
}

void httpClient_Connection::resetSocket() noexcept
{
    // createSocket throws while a socket exists, so the old one must go first. This also clears
    // m_connected, which makes the next request connect again.
    closeSocket();
    try {
        createSocket();
        setNonblock(true);
    } catch (...) {
        closeSocket();
    }
}

// Takes ownership: the destructor or the next reset closes the given socket. m_connected is set
// last and makes establishConnectionState go straight to sending.
void httpClient_Connection::adoptConnectedSocket(socketOps::tSOCKET connected)
{
    closeSocket();
    m_sock = connected;
    setNonblock(true);
    m_connected = true;
}

// Returns a counted reference, so a state that holds the result can pop the queue and still use
// the record. Callers that may find the queue empty test it for null.
httpClient_Connection::requestStatePtr httpClient_Connection::front()
{
    requestStatePtr state;
    m_requestQueue.peekFront(state);
    return state;
}

size_t httpClient_Connection::bufferedResponseBytes()
{
    const requestStatePtr state = front();
    return state ? state->recvBuffer.size() : 0;
}

void httpClient_Connection::notifyStatus(const std::string &text)
{
    const requestStatePtr state = front();
    if (state && state->onStatus)
        state->onStatus(state->request, text, state->userData);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               responseCallback onResponse, textCallback onError,
                                                               textCallback onStatus, continueTest keepGoing,
                                                               void *userData)
{
    requestStatePtr state(new httpClient_RequestState);
    state->onResponse = onResponse;
    state->onError = onError;
    state->onStatus = onStatus;
    state->keepGoing = keepGoing;
    state->userData = userData;
    return enqueue(queueWithTestSignature, request, state);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request,
                                                               responseCallback onResponse, textCallback onError,
                                                               textCallback onStatus, void *userData)
{
    requestStatePtr state(new httpClient_RequestState);
    state->onResponse = onResponse;
    state->onError = onError;
    state->onStatus = onStatus;
    state->keepGoing = alwaysContinue;
    state->userData = userData;
    return enqueue(queueSignature, request, state);
}

refPtr<httpClient_Request> httpClient_Connection::queueRequest(refPtr<httpClient_Request> request)
{
    requestStatePtr state(new httpClient_RequestState);
    state->onResponse = defaultOnResponse;
    state->onError = defaultOnError;
    state->onStatus = defaultOnStatus;
    state->keepGoing = alwaysContinue;
    // A plain pointer adds no reference, so the record does not keep itself alive. The default
    // callbacks may use it because the code that calls them holds a reference to the record
    // meanwhile.
    state->userData = state.get();
    return enqueue(queueAloneSignature, request, state);
}

refPtr<httpClient_Request> httpClient_Connection::enqueue(const char *signature, refPtr<httpClient_Request> request,
                                                          const requestStatePtr &state)
{
    if (request->host() != m_addr.host)
        throw std::runtime_error(std::string(signature) + " - IP host in request does not match connection object");
    if (request->port() != m_addr.port)
        throw std::runtime_error(std::string(signature) + " - IP port in request does not match connection object");
    request->checkText();
    state->response = refPtr<httpClient_RequestResponseEntry>(new httpClient_RequestResponseEntry);
    state->request = request;
    // The limits are copied while the record still belongs to the calling thread, so changing
    // these request fields after queueing has no effect on it.
    state->maxAttempts = request->maxAttempts;
    state->timeoutMs = request->timeoutMs;
    state->maxResponseBytes = request->maxResponseBytes;
    // Pushing comes last because the runner thread may start on the record as soon as it is in the
    // queue; all its fields must be set by then.
    if (!m_requestQueue.push(state))
        throw std::runtime_error(std::string(signature) + " - Request queue is full");
    return request;
}

refPtr<httpClient_Request> httpClient_Connection::newRequest(const std::string &method, const std::string &path)
{
    return refPtr<httpClient_Request>(new httpClient_Request(m_addr.host, m_addr.port, method, path));
}

// The text has to be stored before errorState handles ENTER, which copies it into the record and
// passes it to the callbacks. runAgain lets errorState proceed without waiting for the socket.
void httpClient_Connection::fail(trigger &result, const std::string &text)
{
    result.runAgain = true;
    m_errorText = text;
    changeState(&httpClient_Connection::errorState);
}

// Must be called inside a guarded body, since stopping works by throwing. The abort then counts as
// a failed attempt like other errors.
void httpClient_Connection::applyContinueTest(const requestStatePtr &state)
{
    if (state->keepGoing && !state->keepGoing(state->request, state->userData))
        throw std::runtime_error("User abort");
}

// Zero or a negative timeoutMs means no limit, and that test also keeps the cast to unsigned
// valid. The comparison is strict: with 5000, 5000 ms is still in time and 5001 ms is not.
bool httpClient_Connection::timeoutExpired(uint32_t &startMs, int timeoutMs)
{
    return timeoutMs > 0 && httpLib::msSince(startMs, httpLib::msClock()) > static_cast<uint32_t>(timeoutMs);
}

// Tells three outcomes apart: bytes appended, stream ended, or a real error. When there is simply
// nothing to read, all flags stay clear and the buffer is unchanged, which the reading states take
// as "wait for more".
void httpClient_Connection::receiveSome(socketOps::tSOCKET sock, std::string &buffer, receiveResult &result)
{
    result = receiveResult();
    char chunk[32768];
    const ssize_t count = recv(sock, chunk, sizeof(chunk), 0);
    if (count > 0) {
        buffer.append(chunk, static_cast<size_t>(count));
    } else if (count == 0) {
        result.ended = true;
    } else {
        result.errorCode = errno;
        result.error = !inProgress(result.errorCode);
    }
}

trigger httpClient_Connection::initialState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::RUN)
        changeState(&httpClient_Connection::waitForRequestState);
    return result;
}

trigger httpClient_Connection::waitForRequestState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    // No descriptor announces a new queue entry, so this state asks to be run again and looks at
    // the queue each time.
    if (message.value == message_t::RUN && !m_requestQueue.empty())
        changeState(&httpClient_Connection::establishConnectionState);
    return result;
}

trigger httpClient_Connection::establishConnectionState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::ENTER) {
        // Starts the period for connecting; sendRequestState starts a new one. With a timeoutMs of
        // 5000, connecting and the exchange after it each get their own 5 seconds.
        if (const requestStatePtr state = front())
            state->startMs = httpLib::msClock();
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, establishUnknown, [this](trigger &) {
        applyContinueTest(front());
        // The connection left open by the previous request is reused here.
        if (m_connected) {
            changeState(&httpClient_Connection::sendRequestState);
            return;
        }
        notifyStatus("Connecting");
        if (socketOps::connectSocket(m_sock, m_addr.address, m_addr.port) == -1) {
            // errno is saved at once, before another call can overwrite it.
            const int err = errno;
            if (!inProgress(err))
                throw std::runtime_error(socketOps::errMsg(err));
            changeState(&httpClient_Connection::waitingForConnectionState);
            return;
        }
        m_connected = true;
        changeState(&httpClient_Connection::sendRequestState);
    });
}

trigger httpClient_Connection::waitingForConnectionState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, waitingUnknown, [this](trigger &t) {
        const requestStatePtr state = front();
        applyContinueTest(state);
        if (timeoutExpired(state->startMs, state->timeoutMs))
            throw std::runtime_error("Connect timeout");
        std::string errorText;
        switch (socketOps::checkConnect(m_sock, errorText)) {
        case socketOps::connectFailed:
            throw std::runtime_error(errorText);
        case socketOps::connectInProgress:
            // A pending connect makes the socket writable once it has succeeded or failed, so the
            // state waits for that and does not spin.
            t.runAgain = false;
            t.writeFds.push_back(m_sock);
            break;
        default:
            m_connected = true;
            changeState(&httpClient_Connection::sendRequestState);
        }
    });
}

trigger httpClient_Connection::sendRequestState(const message_t &message)
{
    trigger result;
    result.writeFds.push_back(m_sock);
    if (message.value == message_t::ENTER) {
        const requestStatePtr state = front();
        // The reading states do not restart this clock, so one period covers sending the request
        // and receiving the whole response.
        state->startMs = httpLib::msClock();
        // Serialized anew for each attempt, so a retry sends the request from its first byte.
        state->sendBuffer = state->request->serialize();
        state->sendPos = 0;
        // A retry starts its response afresh.
        state->recvBuffer.clear();
        state->receivedBytes = 0;
        state->parsePos = 0;
        state->scanPos = 0;
        notifyStatus("Sending request");
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, sendUnknown, [this](trigger &t) {
        const requestStatePtr state = front();
        applyContinueTest(state);
        if (timeoutExpired(state->startMs, state->timeoutMs))
            throw std::runtime_error("Timeout");
        // One send per RUN may take only part: of 1000 bytes, 600 may go first, leaving sendPos at
        // 600 and a rest of 400. The RUN that finds a rest of 0 moves on to reading.
        const size_t rest = state->sendBuffer.size() - state->sendPos;
        if (rest == 0) {
            t.runAgain = true;
            changeState(&httpClient_Connection::readStatusLineState);
            return;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the process.
        const ssize_t sent = send(m_sock, state->sendBuffer.data() + state->sendPos, rest, MSG_NOSIGNAL);
        if (sent == -1) {
            const int err = errno;
            if (!inProgress(err))
                throw std::runtime_error(socketOps::errMsg(err));
            return;
        }
        // Keeps sendPos within the buffer; past its end, the unsigned rest would wrap to a huge
        // count.
        if (static_cast<size_t>(sent) > rest)
            throw std::runtime_error("Impossible socket send() error");
        state->sendPos += static_cast<size_t>(sent);
    });
}

trigger httpClient_Connection::requestCompleteState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value != message_t::RUN)
        return result;
    const requestStatePtr state = front();
    if (state->onResponse)
        state->onResponse(state->request, state->response, state->userData);
    // Done before the next request is taken up, which would otherwise be sent on a connection the
    // server is closing.
    if (serverCloses(*state->response))
        resetSocket();
    m_requestQueue.popFront();
    changeState(&httpClient_Connection::waitForRequestState);
    return result;
}

trigger httpClient_Connection::errorState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::ENTER) {
        // A failed exchange may leave part of a response on the wire, so a retry or the next
        // request must start on a new connection.
        resetSocket();
        const requestStatePtr state = front();
        if (!state)
            return result;
        state->lastError = m_errorText;
        ++state->attempts;
        // With maxAttempts 3, the first and second failures leave the record at the front and go
        // to onStatus; the third pops it and goes to onError. A maxAttempts of 0 acts like 1.
        if (state->attempts >= state->maxAttempts) {
            // Popped before the callback, so a callback that throws cannot
            // leave the failed request at the front for ever.
            m_requestQueue.popFront();
            if (state->onError)
                state->onError(state->request, m_errorText, state->userData);
        } else if (state->onStatus) {
            state->onStatus(state->request, m_errorText, state->userData);
        }
    } else if (message.value == message_t::RUN) {
        // After a failure that is to be retried the record is still at the front, so
        // waitForRequestState finds the queue filled and starts the next attempt.
        changeState(&httpClient_Connection::waitForRequestState);
    }
    return result;
}
