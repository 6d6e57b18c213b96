/*
 * Runs a relay's connection attempt as a chain of member-function states, one per timeSlice call,
 * from the host lookup to handing the socket over. A step either asks to be run again at once
 * (runNext) or returns a wait on the socket (waitFor). The sending and line-reading states are
 * shared and go on to m_nextState, which has to be set before they are entered. A state reports
 * failure by throwing; timeSlice catches it, and retryAfterFailure drops the socket and either
 * schedules a new start at state_Initial or gives up by throwing again. The object owns m_socket
 * until handOver passes it on.
 */
#include "protocols/source/protocol_relay.h"

#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "protocols/listener/httpRequestInfo.h"
#include "protocols/source/relayFactory.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

using uniString::utf8;


protocol_relay::protocol_relay(const config::streamConfig &stream, relayStart start, streamData::relayWait wait)
    : m_workingConfig(stream), m_baseConfig(stream), m_start(start), m_wait(std::move(wait)),
      m_state(&protocol_relay::state_Initial)
{
    if (debugOn())
        Qel_logger::postDebug("protocol_relay");
    // Needed before the first state runs: a relay that starts with a wait may stop in timeSlice
    // before state_Initial, and its message uses the prefix.
    setLogPrefix();
    if (start == relayStart::reconnectLater) {
        // The wait of a retry, without a failure counted.
        m_retrying = true;
        // The full interval is taken directly. retryWaitSeconds would give a reconnection with no
        // failures just one second.
        m_retryWaitSeconds = std::max(0, g_config.relayReconnectTime());
        m_retryStart = std::chrono::steady_clock::now();
    }
}

// After a hand-over m_socket is invalidSocket, so the connection now owned by the relay stream is
// not touched here.
protocol_relay::~protocol_relay()
{
    if (debugOn())
        Qel_logger::postDebug("~protocol_relay");
    socketOps::forgetTCPSocket(m_socket);
}

bool protocol_relay::debugOn() const
{
    return g_config.relayDebug();
}

// Each header ends in CRLF, and the lone CRLF at the end closes the head; without it the upstream
// would keep waiting for more headers.
std::string protocol_relay::request(const utf8 &host, const utf8 &path)
{
    // The product name in the agent tells a server of this kind to answer
    // with its framed listener protocol.
    return "GET " + toStdString(path) + " HTTP/1.1\r\n" + "Host:" + toStdString(host) + "\r\n" +
           "User-Agent:" + toStdString(g_userAgent) + " \r\n" + "Halvane transport type:TCP\r\n" +
           "Accept:*/*\r\n" + "icy-metadata:1\r\n" + "\r\n";
}

// ---- Frame.

timeSliceResult protocol_relay::timeSlice()
{
    // Checked on every slice, ahead of the retry wait, so a relay stops in the middle of a wait or
    // an attempt as well.
    if (streamEnded()) {
        Qel_logger::postInfo(m_logPrefix + " Stream ended while the relay reconnected; relay stopped");
        return timeSliceResult::done();
    }
    // m_retrying stays set once the wait is over; from then on retryWait returns zero for both
    // parts and the states run.
    if (m_retrying) {
        const timeSliceResult wait = retryWait();
        if (wait.m_timeoutSeconds > 0 || wait.m_timeoutMicroseconds > 0)
            return wait;
    }
    try {
        const timeSliceResult result = (this->*m_state)();
        // The line allowance is refilled only when a run of steps ends. Refilling it on each call
        // would let one long response head hold the runner.
        if (!result.m_runAgain)
            m_linesLeft = headLinesPerSlice;
        return result;
    } catch (const std::exception &e) {
        m_linesLeft = headLinesPerSlice;
        return retryAfterFailure(e);
    }
}

// Measured on the monotonic clock to the millisecond, so that a wait of
// one second is a second, not whatever is left of the current one.
timeSliceResult protocol_relay::retryWait() const
{
    using namespace std::chrono;
    const milliseconds wait = seconds(m_retryWaitSeconds);
    const milliseconds waited = duration_cast<milliseconds>(steady_clock::now() - m_retryStart);
    timeSliceResult result;
    if (waited >= wait)
        return result;
    const milliseconds left = wait - waited;
    // With a wait of 5 s and 3250 ms passed, 1750 ms are left: 1 second and 750000 microseconds.
    result.m_timeoutSeconds = static_cast<int32_t>(left.count() / 1000);
    result.m_timeoutMicroseconds = static_cast<int32_t>(left.count() % 1000 * 1000);
    return result;
}

// With an interval of 30, failures 1 to 6 of a reconnection wait 1, 2, 4, 8, 16 and 30 seconds,
// the last being 32 cut to the interval. An interval of 0 gives no wait.
int protocol_relay::retryWaitSeconds(relayStart start, int failures, int reconnectTime)
{
    const int interval = std::max(0, reconnectTime);
    if (start == relayStart::fresh)
        return interval;
    // The clamp keeps the shift within 64 bits however many failures there are; the result fits an
    // int because it never exceeds the interval.
    const int doublings = std::clamp(failures - 1, 0, 30);
    return static_cast<int>(std::min<int64_t>(interval, int64_t(1) << doublings));
}

// With a reconnect time of 30 and attempts that fail at once, failures fall at 0, 1, 3, 7, 15 and
// 31 seconds; only the first and the last count. With a time of 0 each failure counts.
bool protocol_relay::countsAsAttempt(int counted, std::chrono::milliseconds sinceCounted, int reconnectTime)
{
    return counted == 0 || sinceCounted >= std::chrono::seconds(std::max(0, reconnectTime));
}

bool protocol_relay::streamEnded()
{
    // The order matters: the stream is asked for only when there is a wait. A fresh relay has none
    // and is not stopped here.
    if (!m_wait || !m_wait.stream()->isDead())
        return false;
    // Replaced by the stream of another source (another format): not this
    // relay's to wait for, but the relay goes on as it would have.
    if (streamData::isSourceConnected(m_baseConfig.m_id)) {
        m_wait.end();
        return false;
    }
    return true;
}

// Called from the catch block of timeSlice, so what it throws itself leaves timeSlice and reaches
// the runner. The socket is dropped first, which covers both outcomes.
timeSliceResult protocol_relay::retryAfterFailure(const std::exception &e)
{
    socketOps::forgetTCPSocket(m_socket);
    const int interval = std::max(0, g_config.relayReconnectTime());
    const auto now = std::chrono::steady_clock::now();
    ++m_failures;
    // A fresh relay waits a whole interval after each failure, so each
    // counts (also when a reload changed the interval meanwhile).
    if (m_start == relayStart::fresh ||
        countsAsAttempt(m_retryCount, std::chrono::duration_cast<std::chrono::milliseconds>(now - m_countedAt),
                        interval)) {
        ++m_retryCount;
        m_countedAt = now;
    }
    const int retryLimit = g_config.relayConnectRetries();
    if (debugOn())
        Qel_logger::postDebug(utf8("timeSlice") + " m_retryCount:" + toString(m_retryCount) +
                              " retryLimit:" + toString(retryLimit));
    // With a limit of 3 a fresh relay retries after its first and second failure and gives up on
    // the third. A limit of 0 or less makes the first failure final.
    if (retryLimit <= 0 || m_retryCount >= retryLimit) {
        // Given up: the listeners that waited for this relay wait no longer.
        m_wait.end();
        throw std::runtime_error(toStdString(prefixed(utf8(e.what()))));
    }
    // Logged before the working configuration is reset; the prefix still names the address that
    // failed, perhaps a redirect's target, until state_Initial rebuilds it.
    Qel_logger::postError(prefixed(utf8(e.what())));
    m_retrying = true;
    m_workingConfig = m_baseConfig;   // redirects are forgotten, their count is not
    m_state = &protocol_relay::state_Initial;
    m_retryStart = now;   // the same instant as m_countedAt: a whole wait later counts again
    m_retryWaitSeconds = retryWaitSeconds(m_start, m_failures, interval);
    // retryWait reads m_retryStart and m_retryWaitSeconds, so both have to be set by now.
    timeSliceResult wait = retryWait();
    // No wait at all: the next attempt is due now, but after the runner's
    // other tasks, so that many quick failures cannot hold it (a result
    // without sockets or time-out would never be called again).
    if (wait.m_timeoutSeconds == 0 && wait.m_timeoutMicroseconds == 0)
        wait.m_timeoutMicroseconds = 1000;
    return wait;
}

// Texts from fail already start with the prefix and pass unchanged. Others, such as an exception
// thrown by a socket call, get it here, with one blank between even if the text brings its own.
utf8 protocol_relay::prefixed(const utf8 &text) const
{
    if (!m_logPrefix.empty() && text.compare(0, m_logPrefix.size(), m_logPrefix) == 0)
        return text;
    const bool blank = !text.empty() && text[0] == ' ';
    return m_logPrefix + (blank ? "" : " ") + text;
}

// Callers start their text with a blank, because none is added here. It does not return, so the
// switch cases that end in it need no break.
void protocol_relay::fail(const utf8 &text) const
{
    uniString::throwRuntimeError(m_logPrefix + text);
}

int protocol_relay::attemptTimeout() const
{
    return g_config.getAutoDumpSourceTime(m_workingConfig.m_id);
}

// The run-again flag is what keeps the task alive here, since the result names no socket and no
// time-out.
timeSliceResult protocol_relay::runNext(state_t next)
{
    m_state = next;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay::waitFor(bool readable, bool writable, int seconds) const
{
    timeSliceResult result;
    if (readable)
        result.m_readSet.insert(m_socket);
    if (writable)
        result.m_writeSet.insert(m_socket);
    // Zero or less sets no time-out, and then only the socket can wake the task.
    if (seconds > 0)
        result.m_timeoutSeconds = seconds;
    return result;
}

// ---- Connecting.

timeSliceResult protocol_relay::state_Initial()
{
    if (debugOn())
        Qel_logger::postDebug("state_Initial");
    setLogPrefix();
    return runNext(&protocol_relay::state_ResolveServer);
}

// Also refreshes the host, port and path that the lookup, the request and the hand-over use. It
// has to run after each change of the working relay URL, which is why redirects and retries both
// go back to state_Initial.
void protocol_relay::setLogPrefix()
{
    const config::relayUrl &url = m_workingConfig.m_relayUrl;
    m_host = url.server();
    m_port = url.port();
    m_path = url.path();
    m_logPrefix = "[" + m_host + ":" + toString(m_port) + m_path + "]";
}

timeSliceResult protocol_relay::state_ResolveServer()
{
    if (debugOn())
        Qel_logger::postDebug("state_ResolveServer");
    socketOps::forgetTCPSocket(m_socket);
    m_socket = socketOps::createTCPSocketTHROW();
    // Set before the connect; a blocking socket would hold the runner until the upstream answered.
    socketOps::setNonblockTHROW(m_socket, true);
    m_address = socketOps::hostNameToAddress(toStdString(m_host), m_port);
    if (m_address.empty())
        fail(" Could not resolve host address");
    return runNext(&protocol_relay::state_Connect);
}

timeSliceResult protocol_relay::state_Connect()
{
    if (debugOn())
        Qel_logger::postDebug("state_Connect");
    Qel_logger::postInfo(m_logPrefix + " Connecting as relay.");
    // Starts the clock that state_ConnectWait measures against.
    m_lastActivity = time(nullptr);
    // A refusal the system knows at once (a local port) comes back here;
    // its error is not left for the wait to find.
    if (socketOps::connectSocket(m_socket, m_address, m_port) != 0) {
        const int err = socketOps::errCode();
        // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the connection
        // also goes on being set up, so both are left to state_ConnectWait.
        if (err != EINPROGRESS && err != EINTR)
            fail(" " + socketOps::errMsg(err));
    }
    return runNext(&protocol_relay::state_ConnectWait);
}

timeSliceResult protocol_relay::state_ConnectWait()
{
    if (debugOn())
        Qel_logger::postDebug("state_ConnectWait");
    const int timeout = attemptTimeout();
    const time_t elapsed = time(nullptr) - m_lastActivity;
    // A time-out of 0 means no limit. With 30, an elapsed time of exactly 30 still waits once
    // more, and 31 fails.
    if (timeout != 0 && elapsed > timeout)
        fail(" Connect timeout");
    std::string error;
    switch (socketOps::checkConnect(m_socket, error)) {
    case socketOps::connectInProgress:
        // At least 1 second, because waitFor takes 0 as no time-out: at 30 of 30 seconds the rest
        // would be 0.
        return waitFor(false, true, timeout > 0 ? static_cast<int>(std::max<time_t>(1, timeout - elapsed)) : 0);
    case socketOps::connectDone:
        m_lastActivity = time(nullptr);
        return runNext(&protocol_relay::state_SendGreeting);
    case socketOps::connectFailed:
        fail(" " + error);
    default:
        fail(" Unknown non-blocking connect state.");
    }
}

// ---- Request and response head.

timeSliceResult protocol_relay::state_SendGreeting()
{
    if (debugOn())
        Qel_logger::postDebug("state_SendGreeting");
    // A retry or a redirect comes through here again, so nothing of the previous answer may
    // remain.
    m_response.clear();
    m_line.clear();
    m_request = request(m_host, m_path);
    if (debugOn())
        Qel_logger::postDebug(m_logPrefix + " Sending request" + "\n" + logSafeText(m_request));
    // Points into the buffer of m_request, which must not be changed until state_SendBuffer has
    // sent everything and clears it.
    m_sendPointer = m_request.data();
    m_sendRemaining = m_request.size();
    m_lastActivity = time(nullptr);
    m_state = &protocol_relay::state_SendBuffer;
    m_nextState = &protocol_relay::state_HeaderLineGet;
    return waitFor(false, true, attemptTimeout());
}

timeSliceResult protocol_relay::state_SendBuffer()
{
    const int wait = sendDataWithTimeout(m_socket, m_sendPointer, m_sendRemaining, m_lastActivity, m_logPrefix);
    if (wait != ioComplete)
        return waitFor(false, true, wait);
    m_request.clear();
    return runNext(m_nextState);
}

timeSliceResult protocol_relay::state_HeaderLineGet()
{
    m_lastActivity = time(nullptr);
    m_line.clear();
    m_state = &protocol_relay::state_GetLine;
    m_nextState = &protocol_relay::state_HeaderLine;
    return waitFor(true, false, attemptTimeout());
}

// Runs again each time the socket wakes it until the line is complete. It does not clear m_line;
// the states around it do that between lines.
timeSliceResult protocol_relay::state_GetLine()
{
    const int wait = readHeaderLineWithTimeout(m_socket, m_line, m_lastActivity, m_logPrefix, attemptTimeout(),
                                               g_config.maxHeaderLineSize());
    if (wait != ioComplete)
        return waitFor(true, false, wait);
    return runNext(m_nextState);
}

timeSliceResult protocol_relay::state_HeaderLine()
{
    // Renewed for each line, so the time-out limits the wait for one line and not for the whole
    // head.
    m_lastActivity = time(nullptr);
    const relayResponse::status taken = m_response.takeLine(m_line, g_config.maxHeaderLineCount());
    m_line.clear();
    switch (taken) {
    case relayResponse::status::complete:
        return runNext(&protocol_relay::state_DetermineProtocol);
    case relayResponse::status::tooManyLines:
        fail(" Max HTTP header lines exceeded");
    case relayResponse::status::badHeader:
        fail(" connection rejected. Bad HTTP header string [" + logSafeText(m_response.lastLine()) + "]");
    case relayResponse::status::more:
        break;
    }
    m_nextState = &protocol_relay::state_HeaderLine;
    m_state = &protocol_relay::state_GetLine;
    // From a full allowance of 16, the first 15 lines run straight on to the next read; the 16th
    // makes the count 0 and gives the runner back.
    if (--m_linesLeft > 0) {
        timeSliceResult result;
        result.m_runAgain = true;
        return result;
    }
    return waitFor(true, false, attemptTimeout());
}

// ---- What the answer says.

timeSliceResult protocol_relay::state_DetermineProtocol()
{
    if (debugOn())
        Qel_logger::postDebug("state_DetermineProtocol");
    const utf8 statusLine = logSafeText(m_response.statusLine());
    switch (m_response.judge()) {
    case relayResponse::verdict::handOver:
        return handOver();
    case relayResponse::verdict::redirect:
        return redirect();
    case relayResponse::verdict::empty:
        fail(" Empty greeting response");
    case relayResponse::verdict::malformed:
        fail(" Badly formed response line [" + statusLine + "]");
    case relayResponse::verdict::unsupported:
        fail(" Unsupported HTTP response code [" + statusLine + "]");
    case relayResponse::verdict::refused:
        break;
    }
    // Reached by a refused verdict. As fail throws, each way through this function ends in a
    // hand-over, a redirect or an exception.
    fail(" Source responded with error [" + statusLine + "]");
}

timeSliceResult protocol_relay::handOver()
{
    if (debugOn()) {
        utf8 text = m_logPrefix + " Received headers" + "\n";
        for (const auto &[name, value] : m_response.headers())
            text += logSafeText(name) + ": " + logSafeText(value) + "\n";
        Qel_logger::postDebug(text);
    }
    relayHandOver next;
    next.socket = m_socket;
    // Ownership moves with the line above. If the member kept the socket, the destructor would
    // drop the connection under the relay stream.
    m_socket = socketOps::invalidSocket;
    // The configuration is the original one, while host, port and path are those actually
    // connected to, which differ after a redirect. Only the socket and the headers carry the
    // answer on, so the line reader must not take bytes from beyond the head.
    next.stream = m_baseConfig;
    next.host = m_host;
    next.port = m_port;
    next.path = m_path;
    next.headers = m_response.takeHeaders();
    // A reconnection's time, for the relay stream to tell an upstream that
    // accepts and drops at once.
    next.reconnectedAt = m_start == relayStart::fresh ? 0 : time(nullptr);
    // The task ends whether or not the stream was taken; a refusal here is logged and not retried.
    if (!scheduleRelayStream(std::move(next), std::move(m_wait)))
        Qel_logger::postWarning(m_logPrefix + " No network thread took the relay stream; relay ended.");
    return timeSliceResult::done();
}

timeSliceResult protocol_relay::redirect()
{
    const utf8 location = m_response.location();
    if (location.empty())
        fail(" Redirect without a Location header [" + logSafeText(m_response.statusLine()) + "]");
    Qel_logger::postWarning(m_logPrefix + " Received redirect to " + logSafeText(location));
    ++m_redirectCount;
    // The count is raised first, so with a limit of 3 the third redirect is followed and the
    // fourth fails.
    if (m_redirectCount > g_config.maxHttpRedirects())
        fail(" Max redirects exceeded");
    // Only the working copy changes; m_baseConfig keeps the configured address for a later retry.
    m_workingConfig.m_relayUrl = relayResponse::redirectTarget(location);
    socketOps::forgetTCPSocket(m_socket);
    return runNext(&protocol_relay::state_Initial);
}
