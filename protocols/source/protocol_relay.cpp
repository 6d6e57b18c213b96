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

namespace {

// What the upstream sends lands in log lines and, through the store, in
// response headers: no control byte survives.
utf8 cleaned(const utf8 &text)
{
    return streamData::withoutControlBytes(text);
}

} // namespace

protocol_relay::protocol_relay(const config::streamConfig &stream, relayStart start)
    : m_workingConfig(stream), m_baseConfig(stream), m_state(&protocol_relay::state_Initial)
{
    if (debugOn())
        Qel_logger::postDebug("protocol_relay");
    const time_t now = time(nullptr);
    if (start == relayStart::reconnectNow) {
        m_reconnectedAt = now;
    } else if (start == relayStart::reconnectLater) {
        // The wait of a retry, without a failure counted.
        m_retrying = true;
        m_retryStart = std::chrono::steady_clock::now();
        m_reconnectedAt = now + std::max(0, g_config.relayReconnectTime());
    }
}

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

std::string protocol_relay::request(const utf8 &host, const utf8 &path)
{
    // The product name in the agent tells a server of this kind to answer
    // with its framed listener protocol.
    return "GET " + toStdString(path) + " HTTP/1.1\r\n" + "Host:" + toStdString(host) + "\r\n" +
           "User-Agent:" + toStdString(g_userAgent) + " \r\n" + "Halvane transport type:TCP\r\n" +
           "Accept:*/*\r\n" + "icy-metadata:1\r\n" + "\r\n";
}

bool protocol_relay::statusCode(const utf8 &statusLine, int &code)
{
    const size_t firstBlank = statusLine.find(' ');
    if (firstBlank == utf8::npos)
        return false;
    const utf8 rest = trimWhitespace(utf8(statusLine.substr(firstBlank + 1)));
    const size_t secondBlank = rest.find(' ');
    if (secondBlank == utf8::npos)
        return false;
    code = toInt(utf8(rest.substr(0, secondBlank)));
    return true;
}

// ---- Frame.

timeSliceResult protocol_relay::timeSlice()
{
    if (m_retrying) {
        const timeSliceResult wait = retryWait();
        if (wait.m_timeoutSeconds > 0 || wait.m_timeoutMicroseconds > 0)
            return wait;
    }
    try {
        return (this->*m_state)();
    } catch (const std::exception &e) {
        return retryAfterFailure(e);
    }
}

// Measured on the monotonic clock to the millisecond, so that a wait of
// one second is a second, not whatever is left of the current one.
timeSliceResult protocol_relay::retryWait() const
{
    using namespace std::chrono;
    const milliseconds wait = seconds(std::max(0, g_config.relayReconnectTime()));
    const milliseconds waited = duration_cast<milliseconds>(steady_clock::now() - m_retryStart);
    timeSliceResult result;
    if (waited >= wait)
        return result;
    const milliseconds left = wait - waited;
    result.m_timeoutSeconds = static_cast<int32_t>(left.count() / 1000);
    result.m_timeoutMicroseconds = static_cast<int32_t>(left.count() % 1000 * 1000);
    return result;
}

timeSliceResult protocol_relay::retryAfterFailure(const std::exception &e)
{
    socketOps::forgetTCPSocket(m_socket);
    ++m_retryCount;
    const int retryLimit = g_config.relayConnectRetries();
    if (debugOn())
        Qel_logger::postDebug(utf8("timeSlice") + " m_retryCount:" + toString(m_retryCount) +
                              " retryLimit:" + toString(retryLimit));
    if (retryLimit <= 0 || m_retryCount >= retryLimit)
        throw std::runtime_error(toStdString(prefixed(utf8(e.what()))));
    Qel_logger::postError(prefixed(utf8(e.what())));
    m_retrying = true;
    m_workingConfig = m_baseConfig;   // redirects are forgotten, their count is not
    m_state = &protocol_relay::state_Initial;
    m_retryStart = std::chrono::steady_clock::now();
    timeSliceResult wait = retryWait();
    // No wait at all: the next attempt is due now, and a result without
    // sockets or time-out would never be called again.
    wait.m_runAgain = wait.m_timeoutSeconds == 0 && wait.m_timeoutMicroseconds == 0;
    return wait;
}

utf8 protocol_relay::prefixed(const utf8 &text) const
{
    if (!m_logPrefix.empty() && text.compare(0, m_logPrefix.size(), m_logPrefix) == 0)
        return text;
    const bool blank = !text.empty() && text[0] == ' ';
    return m_logPrefix + (blank ? "" : " ") + text;
}

void protocol_relay::fail(const utf8 &text) const
{
    uniString::throwRuntimeError(m_logPrefix + text);
}

int protocol_relay::attemptTimeout() const
{
    return g_config.getAutoDumpSourceTime(m_workingConfig.m_id);
}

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
    if (seconds > 0)
        result.m_timeoutSeconds = seconds;
    return result;
}

// ---- Connecting.

timeSliceResult protocol_relay::state_Initial()
{
    if (debugOn())
        Qel_logger::postDebug("state_Initial");
    const config::relayUrl &url = m_workingConfig.m_relayUrl;
    m_host = url.server();
    m_port = url.port();
    m_path = url.path();
    m_logPrefix = "[" + m_host + ":" + toString(m_port) + m_path + "]";
    return runNext(&protocol_relay::state_ResolveServer);
}

timeSliceResult protocol_relay::state_ResolveServer()
{
    if (debugOn())
        Qel_logger::postDebug("state_ResolveServer");
    socketOps::forgetTCPSocket(m_socket);
    m_socket = socketOps::createTCPSocketTHROW();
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
    m_lastActivity = time(nullptr);
    // A refusal the system knows at once (a local port) comes back here;
    // its error is not left for the wait to find.
    if (socketOps::connectSocket(m_socket, m_address, m_port) != 0) {
        const int err = socketOps::errCode();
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
    if (timeout != 0 && elapsed > timeout)
        fail(" Connect timeout");
    std::string error;
    switch (socketOps::checkConnect(m_socket, error)) {
    case socketOps::connectInProgress:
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
    m_headers.clear();
    m_statusLine.clear();
    m_line.clear();
    m_headerLines = 0;
    m_request = request(m_host, m_path);
    if (debugOn())
        Qel_logger::postDebug(m_logPrefix + " Sending request" + "\n" + logSafeText(m_request));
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
    m_lastActivity = time(nullptr);
    // Lines are counted, not names, so that a repeated name cannot make the
    // head go on for ever; tested before every line, the blank one too.
    const int headerLines = std::max(0, m_headerLines - 1);
    if (static_cast<unsigned>(headerLines) >= g_config.maxHeaderLineCount())
        fail(" Max HTTP header lines exceeded");
    const utf8 line = cleaned(trimWhitespace(m_line));
    m_line.clear();
    if (line.empty())
        return runNext(&protocol_relay::state_DetermineProtocol);
    if (m_headerLines++ == 0) {
        m_statusLine = line;
    } else {
        const size_t colon = line.find(':');
        const utf8 name = colon == utf8::npos ? utf8() : trimWhitespace(utf8(line.substr(0, colon)));
        if (name.empty())
            fail(" connection rejected. Bad HTTP header string [" + logSafeText(line) + "]");
        m_headers[toLower(name)] = trimWhitespace(utf8(line.substr(colon + 1)));
    }
    m_nextState = &protocol_relay::state_HeaderLine;
    return runNext(&protocol_relay::state_GetLine);
}

// ---- What the answer says.

timeSliceResult protocol_relay::state_DetermineProtocol()
{
    if (debugOn())
        Qel_logger::postDebug("state_DetermineProtocol");
    if (m_statusLine.empty())
        fail(" Empty greeting response");
    int code = 0;
    if (!statusCode(m_statusLine, code))
        fail(" Badly formed response line [" + logSafeText(m_statusLine) + "]");
    if (code == 200)
        return handOver();
    if (code >= 300 && code <= 399)
        return redirect();
    if (code < 400)
        fail(" Unsupported HTTP response code [" + logSafeText(m_statusLine) + "]");
    fail(" Source responded with error [" + logSafeText(m_statusLine) + "]");
}

timeSliceResult protocol_relay::handOver()
{
    if (debugOn()) {
        utf8 text = m_logPrefix + " Received headers" + "\n";
        for (const auto &[name, value] : m_headers)
            text += logSafeText(name) + ": " + logSafeText(value) + "\n";
        Qel_logger::postDebug(text);
    }
    relayHandOver next;
    next.socket = m_socket;
    m_socket = socketOps::invalidSocket;
    next.stream = m_baseConfig;
    next.host = m_host;
    next.port = m_port;
    next.path = m_path;
    next.headers = std::move(m_headers);
    next.reconnectedAt = m_reconnectedAt;
    if (!scheduleRelayStream(std::move(next)))
        Qel_logger::postWarning(m_logPrefix + " No network thread took the relay stream; relay ended.");
    return timeSliceResult::done();
}

timeSliceResult protocol_relay::redirect()
{
    const auto found = m_headers.find(utf8("location"));
    if (found == m_headers.end() || found->second.empty())
        fail(" Redirect without a Location header [" + logSafeText(m_statusLine) + "]");
    const utf8 location = found->second;
    Qel_logger::postWarning(m_logPrefix + " Received redirect to " + logSafeText(location));
    ++m_redirectCount;
    if (m_redirectCount > g_config.maxHttpRedirects())
        fail(" Max redirects exceeded");
    config::relayUrl target(location);
    // Relays speak plain HTTP: another scheme would be followed into a
    // conversation neither side understands.
    if (toLower(location).rfind(utf8("http://"), 0) != 0)
        fail(" Redirect to an address that is not http:// [" + logSafeText(location) + "]");
    m_workingConfig.m_relayUrl = target;
    socketOps::forgetTCPSocket(m_socket);
    return runNext(&protocol_relay::state_Initial);
}
