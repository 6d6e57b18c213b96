/*
 * Sends queued HTTP requests to a directory one at a time, as a state machine on non-blocking
 * sockets. Each call of timeSlice() runs the handler in m_state, which does a little work, picks
 * the next state and says whether to run again or what to wait for. A request goes from idle
 * through next request, then resolve, create, connect and connect wait if no connection is kept,
 * back to next request, and on to send, receive and complete. Handlers report failure by throwing;
 * timeSlice() counts the attempt, closes the socket and chooses where to resume. The queue is
 * shared with the threads that add requests and is guarded by m_queueLock, and its front stays
 * queued until it has been answered or given up.
 */
#include "yp/webClient.h"

#include "config/config.h"
#include "core/globals.h"
#include "platform/logger.h"
#include "platform/secretMask.h"
#include "platform/socketIO.h"
#include "platform/stackLock.h"
#include "platform/urlComponents.h"
#include "protocols/listener/httpRequestInfo.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

using uniString::utf8;

namespace {

// With receivesPerSlice at 8, one slice takes at most 8 * 32768 = 262144 bytes from the socket.
constexpr size_t receiveBufferSize = 32768;
// Receives per time slice, so that a fast directory cannot hold its runner.
constexpr int receivesPerSlice = 8;

std::string numberText(long long value)
{
    return std::to_string(value);
}

timeSliceResult runAgain()
{
    timeSliceResult r;
    r.m_runAgain = true;
    return r;
}

// A time-out of 0 means no time-out, and negative seconds are raised to 0. A caller with a real
// limit must therefore pass at least 1.
timeSliceResult waitFor(int fd, bool reading, bool writing, int seconds)
{
    timeSliceResult r;
    if (reading)
        r.m_readSet.insert(fd);
    if (writing)
        r.m_writeSet.insert(fd);
    r.m_timeoutSeconds = std::max(seconds, 0);
    return r;
}

// What is left of a time-out of `limit` seconds after `passed`; at least 1,
// so that a wait never turns into "no time-out".
int secondsLeft(int limit, time_t passed)
{
    // With a limit of 30 and 30 seconds passed the result is 1, not 0. state_ConnectWait can get
    // here with that pair, since it gives up only once more than the limit has passed.
    return static_cast<int>(std::max<time_t>(limit - passed, 1));
}

std::string restartText(int seconds)
{
    if (seconds == 60)
        return " Restarting in one minute";
    return " Restarting in " + numberText(seconds) + (seconds == 1 ? " second" : " seconds");
}

bool isUrlByte(unsigned char c)
{
    // Rejects control bytes, space and DEL; bytes from 0x80 up pass. The parameter is unsigned
    // because such bytes would be negative in a signed char and fail the comparison.
    return c > 0x20 && c != 0x7F;
}

} // namespace

// Works on a copy and leaves the text alone. The hash can stand in an XML body or in a form or
// query string, so both notations are masked.
utf8 maskDirectorySecrets(const utf8 &text)
{
    std::string masked = uniString::toStdString(text);
    maskXmlElements(masked, "authhash");
    maskFormFields(masked, "authhash");
    maskFormFields(masked, "k");
    return utf8(masked);
}

// ---- Requests

std::string webClient::request::queryString() const
{
    // A variable with an empty value is written as its bare name, without "=": op set to add and
    // an empty sid give "op=add&sid" if op comes first.
    std::string query;
    for (const auto &[name, value] : variables) {
        if (!query.empty())
            query += "&";
        query += urlEncode(name);
        if (!value.empty())
            query += "=" + urlEncode(value);
    }
    return query;
}

// Variables travel in the target of a GET and in the body of a POST. A POST that has a body of its
// own sends just that body, with contentType as its type; without one, the form type is used
// whatever contentType says.
void webClient::request::toRequest(std::vector<uint8_t> &out) const
{
    const bool post = method == methodPost;
    std::string target = uniString::toStdString(path);
    if (!post && !variables.empty())
        target += "?" + queryString();
    std::string content;
    if (post)
        content = body.empty() ? queryString() : std::string(body.begin(), body.end());

    std::string head = std::string(post ? "POST" : "GET") + " " + target + " HTTP/1.1\r\n";
    head += "Host:" + uniString::toStdString(host) + "\r\n";
    head += "User-Agent:" + uniString::toStdString(g_userAgent) + " \r\n";
    if (keepAlive)
        head += "Connection:Keep-Alive\r\n";
    head += "Accept:*/*\r\n";
    if (post && body.empty())
        head += "Content-Type:application/x-www-form-urlencoded\r\n";
    else if (!contentType.empty())
        head += "Content-Type:" + uniString::toStdString(contentType) + "\r\n";
    head += "Content-Length:" + numberText(static_cast<long long>(content.size())) + "\r\n\r\n";

    // Replaces whatever an earlier request left in the buffer. The content is appended as bytes,
    // matching the length just written to the head.
    out.assign(head.begin(), head.end());
    out.insert(out.end(), content.begin(), content.end());
    // Head and content are masked together, because a GET carries its variables in the request
    // line.
    if (g_config.webClientDebug())
        Qel_logger::postDebug(utf8("toRequest ") + maskDirectorySecrets(utf8(head + content)));
}

utf8 webClient::requestUrl(const request &r)
{
    return "http://" + r.host + ":" + numberText(r.port) + r.path;
}

// Accepts absolute http URLs only and fills just host, port and path. After the scheme,
// "dir:8000/x" gives port 8000 and path "/x"; "dir/x:1" keeps port 80, since a colon after the
// first slash belongs to the path.
void webClient::parseUrl(const utf8 &location, request &r, const utf8 &prefix)
{
    const std::string url = uniString::toStdString(location);
    const auto parseError = [&] {
        uniString::throwRuntimeError(prefix + " Parse error in url (" + logSafeText(location) + ")");
    };
    // The parts go into the next request's head as they are.
    if (!std::all_of(url.begin(), url.end(), [](char c) { return isUrlByte(static_cast<unsigned char>(c)); }))
        parseError();
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos || toLower(utf8(url.substr(0, scheme))) != utf8("http"))
        parseError();
    const std::string rest = url.substr(scheme + 3);
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    std::string host;
    int port = 80;
    if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) {
        host = rest.substr(0, slash);
    } else {
        host = rest.substr(0, colon);
        const size_t portEnd = slash == std::string::npos ? rest.size() : slash;
        port = toInt(rest.substr(colon + 1, portEnd - colon - 1).c_str());
    }
    if (host.empty() || port < 1 || port > 65535)
        parseError();
    // Assigned only after all checks have passed, so a parse error leaves the caller's request
    // unchanged.
    r.host = utf8(host);
    r.port = port;
    // The request line needs a target, so a URL that ends after the host gets "/".
    r.path = slash == std::string::npos ? utf8("/") : utf8(rest.substr(slash));
}

utf8 webClient::headersText(const response &resp)
{
    utf8 text = "headers=[\n";
    for (const auto &[name, value] : resp.headers)
        text += "    " + name + " : " + value + "\n";
    return text + "]\n";
}

utf8 webClient::responseText(const response &resp)
{
    utf8 text = "code=" + numberText(resp.code) + " reason=" + resp.reason + "\n";
    text += headersText(resp);
    text += utf8("body=[\n");
    text.append(resp.body.begin(), resp.body.end());
    return text + "\n]";
}

// ---- The task

webClient::webClient(const char *logPrefix)
    : m_logPrefix(logPrefix), m_reader(m_logPrefix), m_state(&webClient::state_Idle),
      m_nextState(&webClient::state_Idle)
{
}

webClient::~webClient()
{
    pvt_cleanup();
}

void webClient::pvt_cleanup()
{
    for (auto &[key, s] : m_connections) {
        Qel_logger::postInfo(m_logPrefix + " cleaning up socket at " + key);
        // The current socket is usually in the table as well. Clearing m_socket first keeps the
        // same descriptor from being given up twice, when its number might already belong to
        // another socket.
        if (s == m_socket)
            m_socket = socketOps::invalidSocket;
        socketOps::forgetTCPSocket(s);
    }
    m_connections.clear();
    // Covers a socket that was still connecting: it enters the table only once the connect is
    // done.
    socketOps::forgetTCPSocket(m_socket);
}

void webClient::queueRequest(const request &r)
{
    stackLock hold(m_queueLock);
    if (m_queue.size() >= maxQueuedRequests) {
        // The front is in progress and stays; otherwise the oldest stale report goes.
        const auto stale = std::find_if(std::next(m_queue.begin()), m_queue.end(),
                                        [](const request &q) { return q.droppable; });
        if (stale == m_queue.end() && !r.droppable) {
            // Adds, removes and actions are never dropped; the queue grows for them.
        } else {
            // One warning covers a whole run of drops; the flag is cleared when a response has
            // been handled.
            if (!m_dropWarned)
                Qel_logger::postWarning(m_logPrefix + "Request queue full (" + numberText(maxQueuedRequests) +
                                        " requests) while the directory does not answer. Dropping the oldest"
                                        " reports.");
            m_dropWarned = true;
            // Nothing queued can go, and the new request is itself droppable, so it is the one
            // discarded.
            if (stale == m_queue.end())
                return;
            m_queue.erase(stale);
        }
    }
    m_queue.push_back(r);
    // Set under the lock that state_Idle holds while it clears the signal and checks the queue, so
    // a request added in between cannot go unnoticed.
    m_wakeUp.set();
}

// The count includes the request in progress, which leaves the queue only when it is finished.
int webClient::requestQueueSize() const
{
    stackLock hold(m_queueLock);
    return static_cast<int>(m_queue.size());
}

// Called for a 200 response while its request is still at the front of the queue. The response
// text is masked before it is logged.
void webClient::gotResponse(const request &, const response &resp)
{
    if (g_config.webClientDebug())
        Qel_logger::postDebug(m_logPrefix + " " + maskDirectorySecrets(responseText(resp)));
}

timeSliceResult webClient::timeSlice()
{
    try {
        return (this->*m_state)();
    } catch (const immediate_retry_exception &e) {
        countFailedAttempt();
        pvt_closeSocket();
        // After a redirect m_currentHost names the redirect's target, so state_NextRequest must
        // select the queued request's own place again. Otherwise a new socket is enough and the
        // name is not resolved again.
        m_state = forgetRedirect() ? &webClient::state_NextRequest : &webClient::state_CreateSocket;
        Qel_logger::postWarning(m_logPrefix + " " + e.what() + " retrying");
        return runAgain();
    } catch (const std::exception &e) {
        countFailedAttempt();
        pvt_closeSocket();
        m_waitStart = time(nullptr);
        m_waitLength = std::max(g_config.ypRestartWait(), 0);
        m_state = &webClient::state_Wait;
        // Unlike an immediate retry, this path resolves the host again after the wait, so a
        // changed address is picked up.
        m_nextState = forgetRedirect() ? &webClient::state_NextRequest : &webClient::state_Resolve;
        Qel_logger::postError(m_logPrefix + " " + e.what() + restartText(m_waitLength));
        timeSliceResult r;
        r.m_timeoutSeconds = m_waitLength;
        // With a restart wait of 0, the time-out of 0 would mean waiting without end, so the slice
        // asks to run again instead.
        r.m_runAgain = m_waitLength == 0;
        return r;
    } catch (...) {
        Qel_logger::postError(m_logPrefix + " Fatal error. Cannot recover");
        throw;
    }
}

// The redirect counter goes with it: each attempt may follow its own
// maxhttpredirects redirects.
bool webClient::forgetRedirect()
{
    const bool was = m_redirect.has_value();
    m_redirect.reset();
    m_redirectCount = 0;
    return was;
}

void webClient::countFailedAttempt()
{
    // Only the front is charged, as it is the one request in progress.
    stackLock hold(m_queueLock);
    if (!m_queue.empty())
        ++m_queue.front().retryCount;
}

// ---- Sending

timeSliceResult webClient::state_Idle()
{
    stackLock hold(m_queueLock);
    // Cleared before the queue is checked, both under the lock. An empty queue then waits on the
    // descriptor with no time-out until queueRequest() sets it.
    m_wakeUp.clear();
    if (m_queue.empty())
        return waitFor(m_wakeUp.getReadFd(), true, false, 0);
    m_state = &webClient::state_NextRequest;
    return runAgain();
}

// The hooks run without m_queueLock: only this thread removes requests, and
// a list keeps the front in place while others append.
timeSliceResult webClient::state_NextRequest()
{
    request *front = nullptr;
    bool attemptsLeft = false;
    {
        stackLock hold(m_queueLock);
        if (m_queue.empty()) {
            m_wakeUp.clear();
            pvt_closeSocket();
            m_state = &webClient::state_Idle;
            return runAgain();
        }
        front = &m_queue.front();
        // With a limit of 3, the request is tried at retry counts 0, 1 and 2 and given up here at
        // 3. timeSlice() raises the count for each failed attempt.
        attemptsLeft = front->retryCount < g_config.ypMaxRetries();
    }
    if (attemptsLeft) {
        // A request without a kept connection passes here twice: first it finds no socket and goes
        // to resolve, then, once connected, it finds the new socket in the table and is sent.
        pvt_selectConnection(*front);
        if (m_socket != socketOps::invalidSocket)
            startSending(*front);
        else
            m_state = &webClient::state_Resolve;
        return runAgain();
    }
    Qel_logger::postError(m_logPrefix + " Request [" + requestUrl(*front) + "] failed. Retries exceeded.");
    forgetRedirect();
    // Must run before the pop, because front points into the queue.
    gotFailure(*front);
    {
        stackLock hold(m_queueLock);
        m_queue.pop_front();
    }
    pvt_closeSocket();
    // m_state is unchanged, so the next slice takes the following request or, if there is none,
    // goes idle.
    return runAgain();
}

void webClient::startSending(request &front)
{
    m_waitStart = time(nullptr);
    m_responseStart = m_waitStart;
    // Runs on every attempt and before the request is turned into bytes, so that its changes go
    // out, also in the copy made for a redirect.
    prepareRequest(front);
    if (m_redirect) {
        // Only the copy gets the new place. Method, variables and body stay the same, so a
        // redirected POST is still a POST.
        request moved = front;
        moved.host = m_redirect->host;
        moved.port = m_redirect->port;
        moved.path = m_redirect->path;
        moved.toRequest(m_outgoing);
    } else {
        front.toRequest(m_outgoing);
    }
    m_sendPosition = 0;
    m_sendRemaining = m_outgoing.size();
    m_state = &webClient::state_Send;
}

timeSliceResult webClient::state_Resolve()
{
    m_currentAddress = socketOps::hostNameToAddress(uniString::toStdString(m_currentHost), m_currentPort);
    if (m_currentAddress.empty())
        uniString::throwRuntimeError(m_logPrefix + " Could not resolve host address " + m_currentHost);
    m_state = &webClient::state_CreateSocket;
    return runAgain();
}

timeSliceResult webClient::state_CreateSocket()
{
    m_socket = socketOps::createTCPSocketTHROW();
    // Must precede the connect, which would otherwise block the runner until the directory
    // answers.
    socketOps::setNonblockTHROW(m_socket, true);
    m_state = &webClient::state_Connect;
    return runAgain();
}

timeSliceResult webClient::state_Connect()
{
    Qel_logger::postInfo(m_logPrefix + "Connecting to " + m_currentHost);
    // EINPROGRESS is the normal result on a non-blocking socket, and after EINTR the connect goes
    // on in the background. Both are left to state_ConnectWait, as is a connect that succeeds at
    // once.
    if (socketOps::connectSocket(m_socket, m_currentAddress, m_currentPort) != 0) {
        const int err = socketOps::errCode();
        // Refused at once (no route, bad address): as much a failure as a refusal later.
        if (err != EINPROGRESS && err != EINTR)
            uniString::throwRuntimeError(m_logPrefix + " " + socketOps::errMsg(err));
    }
    m_waitStart = time(nullptr);
    m_state = &webClient::state_ConnectWait;
    return runAgain();
}

timeSliceResult webClient::state_ConnectWait()
{
    const time_t passed = time(nullptr) - m_waitStart;
    const int limit = g_config.ypTimeout();
    if (passed > limit)
        uniString::throwRuntimeError(m_logPrefix + " Connect timeout");
    std::string failure;
    switch (socketOps::checkConnect(m_socket, failure)) {
    case socketOps::connectInProgress:
        return waitFor(m_socket, true, true, secondsLeft(limit, passed));
    case socketOps::connectDone:
        m_waitStart = time(nullptr);
        // Must come before state_NextRequest, which finds the socket through the table; without
        // the entry it would connect again.
        pvt_rememberConnection();
        m_state = &webClient::state_NextRequest;
        return runAgain();
    case socketOps::connectFailed:
        uniString::throwRuntimeError(m_logPrefix + " " + failure);
    default:
        uniString::throwRuntimeError(m_logPrefix + " Unknown non-blocking connect state.");
    }
}

timeSliceResult webClient::state_Send()
{
    const unsigned char *data = m_outgoing.data() + m_sendPosition;
    size_t remaining = m_sendRemaining;
    int result;
    try {
        result = sendDataWithTimeout(m_socket, data, remaining, m_waitStart, utf8());
    } catch (const std::exception &e) {
        // A kept connection may have been closed by the other side since its last use, so a failed
        // send gets a new one without the restart wait.
        throw immediate_retry_exception(e.what());
    }
    // The call lowers remaining by what it sent: from 1000 to 300 moves the position on by 700,
    // and the next slice continues there.
    m_sendPosition += m_sendRemaining - remaining;
    m_sendRemaining = remaining;
    if (result != ioComplete)
        return waitFor(m_socket, false, true, result == ioWaitForever ? 0 : result);
    m_outgoing.clear();
    webClientResponseReader::limits bounds;
    bounds.maxLineBytes = g_config.maxHeaderLineSize();
    bounds.maxHeaderLines = g_config.maxHeaderLineCount();
    // The reader starts afresh for each response, with the limits configured at that moment.
    m_reader.start(bounds);
    m_receiveBuffer.resize(receiveBufferSize);
    m_state = &webClient::state_Receive;
    return runAgain();
}

// ---- Receiving

// A header line waits as long as any line reader of the server since the
// last byte; the whole response has yptimeout from the request's send, so
// that a directory dripping bytes cannot hold the queue for longer. -1: no
// limit applies.
int webClient::receiveSecondsLeft(time_t now, bool &deadline) const
{
    // The smaller of the two limits wins. With a line limit of 15 and 5 seconds since the last
    // byte, 10 are left; with a whole limit of 30 and 25 seconds since the start, 5 are left, so
    // the result is 5 and deadline is true. On a tie the deadline is reported. 0 means expired.
    int left = -1;
    deadline = false;
    const int lineLimit = g_config.getAutoDumpSourceTime(1);
    if (m_reader.inHead() && lineLimit > 0)
        left = static_cast<int>(std::max<time_t>(lineLimit - (now - m_waitStart), 0));
    const int whole = g_config.ypTimeout();
    if (whole > 0) {
        const int wholeLeft = static_cast<int>(std::max<time_t>(whole - (now - m_responseStart), 0));
        if (left < 0 || wholeLeft <= left) {
            left = wholeLeft;
            deadline = true;
        }
    }
    return left;
}

timeSliceResult webClient::state_Receive()
{
    const time_t now = time(nullptr);
    // If the system clock was set back, the start moves with it; a negative elapsed time would
    // stretch the limit.
    if (now < m_waitStart)
        m_waitStart = now;
    if (now < m_responseStart)
        m_responseStart = now;
    bool deadline = false;
    const int left = receiveSecondsLeft(now, deadline);
    if (left == 0 && deadline)
        throw immediate_retry_exception(uniString::toStdString(m_logPrefix) + " Response not complete within " +
                                        numberText(g_config.ypTimeout()) + " seconds of the request");
    if (left == 0)
        throw immediate_retry_exception(uniString::toStdString(m_logPrefix) + " Timeout waiting for data (" +
                                        numberText(now) + " " + numberText(m_waitStart) + "[" +
                                        numberText(now - m_waitStart) + "] )");
    for (int turn = 0; turn < receivesPerSlice; ++turn) {
        const ssize_t got = recv(m_socket, m_receiveBuffer.data(), m_receiveBuffer.size(), 0);
        webClientResponseReader::outcome result;
        if (got > 0) {
            m_waitStart = time(nullptr);
            size_t used = 0;
            result = m_reader.feed(m_receiveBuffer.data(), static_cast<size_t>(got), used);
        } else if (got == 0) {
            // In HTTP a close can be the regular end of a body sent without a length, so the
            // reader decides whether the response is complete.
            result = m_reader.peerClosed();
        } else {
            const int err = errno;
            if (err == EINTR)
                continue;
            // A left of -1 becomes 0, which means no time-out. Expired limits were caught above,
            // and the next slice computes them anew.
            if (socketOps::wouldBlock(err))
                return waitFor(m_socket, true, false, left < 0 ? 0 : std::max(left, 1));
            throw immediate_retry_exception(uniString::toStdString(m_logPrefix) +
                                            " Socket error while waiting for stream data. " + socketErrorString(err));
        }
        if (result == webClientResponseReader::outcome::done)
            return responseRead();
        if (result == webClientResponseReader::outcome::failed)
            return readFailed();
    }
    // The turns are used up with the response unfinished. Yielding lets other tasks run and has
    // the limits checked again.
    return runAgain();
}

// Both kinds count as a failed attempt; they differ in whether timeSlice() retries at once or
// after the restart wait.
timeSliceResult webClient::readFailed()
{
    if (m_reader.retryAtOnce())
        throw immediate_retry_exception(m_reader.errorText());
    throw std::runtime_error(m_reader.errorText());
}

// Only 200 completes a request. A 3xx is followed, and any other code throws, so even a 4xx is
// tried again after the restart wait while attempts remain.
timeSliceResult webClient::responseRead()
{
    const response &resp = m_reader.response();
    if (g_config.webClientDebug())
        Qel_logger::postDebug(m_logPrefix + headersText(resp));
    const int code = resp.code;
    if (code == 200) {
        m_redirectCount = 0;
        m_state = &webClient::state_ResponseComplete;
        return runAgain();
    }
    if (code >= 300 && code <= 399)
        return followRedirect();
    m_redirectCount = 0;
    utf8 url;
    if (m_redirect) {
        // Names the place that really answered, which after a redirect is not the one in the
        // queued request.
        url = requestUrl(*m_redirect);
    } else {
        stackLock hold(m_queueLock);
        url = requestUrl(m_queue.front());
    }
    const utf8 reason = logSafeText(resp.reason);
    if (code >= 400 && code <= 499)
        uniString::throwRuntimeError(m_logPrefix + " Request [" + url + "] returned error " + numberText(code) + " " +
                                     reason);
    uniString::throwRuntimeError(m_logPrefix + " Request [" + url + "] generated unknown HTTP response code (" +
                                 numberText(code) + ") " + reason);
}

// A redirect sends this attempt elsewhere; the queued request keeps its own
// place, so that a failure there is followed by an attempt at the configured
// directory and counts against the request's attempts like any other. The
// redirect's own connection is closed before the request goes to its new place.
timeSliceResult webClient::followRedirect()
{
    // Without a location header the text is empty, and parseUrl() rejects it for having no scheme.
    // A relative location fails the same way.
    const utf8 location = mapGetString(m_reader.response().headers, utf8("location"), utf8());
    Qel_logger::postWarning(m_logPrefix + " Received redirect to " + logSafeText(location));
    // With a maximum of 5, five redirects are followed and the sixth throws; with 0 the first one
    // does.
    if (++m_redirectCount > g_config.maxHttpRedirects())
        uniString::throwRuntimeError(m_logPrefix + " Max redirects exceeded");
    request moved;
    parseUrl(location, moved, m_logPrefix);
    m_redirect = std::move(moved);
    // Needs m_currentHost and m_currentPort to name the redirecting server still; the next
    // pvt_selectConnection() changes them.
    pvt_closeSocket();
    m_state = &webClient::state_Idle;
    return runAgain();
}

timeSliceResult webClient::state_ResponseComplete()
{
    // A copy, because keepAlive is still needed after the request has left the queue.
    request front;
    {
        stackLock hold(m_queueLock);
        front = m_queue.front();
    }
    gotResponse(front, m_reader.response());
    {
        stackLock hold(m_queueLock);
        m_queue.pop_front();
        m_dropWarned = false;
    }
    forgetRedirect();
    const auto &headers = m_reader.response().headers;
    const auto connection = headers.find(utf8("connection"));
    if (!front.keepAlive || (connection != headers.end() && connection->second == utf8("close")))
        pvt_closeSocket();
    m_state = &webClient::state_Idle;
    return runAgain();
}

timeSliceResult webClient::state_Wait()
{
    const time_t now = time(nullptr);
    if (now < m_waitStart)
        m_waitStart = now;
    const time_t passed = now - m_waitStart;
    if (passed < m_waitLength) {
        timeSliceResult r;
        // No descriptor is given, so a newly queued request does not cut the wait short.
        r.m_timeoutSeconds = static_cast<int32_t>(m_waitLength - passed);
        return r;
    }
    m_state = m_nextState;
    return runAgain();
}

// ---- Connections

utf8 webClient::connectionKey() const
{
    // Requests to the same host and port share one connection, whatever their paths.
    return m_currentHost + ":" + numberText(m_currentPort);
}

// Sets the current place, on which the table key, resolving and connecting all depend. An invalid
// socket tells the caller to open a connection.
void webClient::pvt_selectConnection(const request &r)
{
    const request &place = m_redirect ? *m_redirect : r;
    m_currentHost = place.host;
    m_currentPort = place.port;
    const auto found = m_connections.find(connectionKey());
    m_socket = found == m_connections.end() ? socketOps::invalidSocket : found->second;
}

void webClient::pvt_rememberConnection()
{
    m_connections[connectionKey()] = m_socket;
}

// The table never keeps an entry for a connection that was given up.
void webClient::pvt_closeSocket()
{
    const auto found = m_connections.find(connectionKey());
    if (found != m_connections.end()) {
        // The table normally holds m_socket itself, which is given up below. Only a different
        // socket under this key needs closing here; connections to other places stay open.
        if (found->second != m_socket)
            socketOps::forgetTCPSocket(found->second);
        m_connections.erase(found);
    }
    socketOps::forgetTCPSocket(m_socket);
}
