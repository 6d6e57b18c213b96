#include "core/microConnection.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/hvanMessage.h"
#include "core/logPrefix.h"
#include "core/microServer.h"
#include "core/threadedRunner.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"
#include "protocols/listener/protocol_HTTPStyle.h"
#include "protocols/listener/protocol_RTMPClient.h"
#include "protocols/source/protocol_hvan2Source.h"
#include "protocols/source/protocol_tarnwellSource.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace {

constexpr uint8_t rtmpVersionByte = 0x03;
constexpr uint16_t cipherRequestType = 0x1009;

bool startsWith(const uniString::utf8 &text, const char *prefix)
{
    return text.compare(0, uniString::textLength(prefix), reinterpret_cast<const unsigned char *>(prefix)) == 0;
}

[[noreturn]] void fail(const uniString::utf8 &text)
{
    throw std::runtime_error(uniString::toStdString(text));
}

} // namespace

microConnection::verdict microConnection::detect(const uniString::utf8 &buffer, int flags)
{
    if (buffer.size() == 1 && buffer[0] == rtmpVersionByte && (flags & protocolRtmp))
        return verdict::rtmp;
    if (buffer.size() > hvanMessage::headerSize - 1 && buffer[0] == hvanMessage::syncByte &&
        buffer.size() == hvanMessage::payloadLength(buffer.data()) + hvanMessage::framingSize) {
        if (!(flags & protocolFramedSource))
            return verdict::drop;
        return hvanMessage::type(buffer.data()) == cipherRequestType ? verdict::framedSourceCipher
                                                                     : verdict::framedSource;
    }
    if (buffer.empty() || buffer.back() != '\n')
        return verdict::needMore;
    if (startsWith(buffer, "GET") || startsWith(buffer, "POST"))
        return (flags & protocolHttpAny) ? verdict::http : verdict::drop;
    if ((flags & (protocolHttpAny | protocolIcySource)) && isHttpRequestLine(trimWhitespace(buffer)))
        return verdict::httpUnsupported;
    return (flags & protocolIcySource) ? verdict::icySource : verdict::drop;
}

bool microConnection::isHttpRequestLine(const uniString::utf8 &line)
{
    constexpr size_t longestMethod = 20;
    const size_t firstSpace = line.find(' ');
    const size_t secondSpace = firstSpace == uniString::utf8::npos ? firstSpace : line.find(' ', firstSpace + 1);
    if (secondSpace == uniString::utf8::npos || firstSpace == 0 || firstSpace > longestMethod ||
        secondSpace == firstSpace + 1)
        return false;
    for (size_t i = 0; i < firstSpace; ++i)
        if (line[i] < 'A' || line[i] > 'Z')
            return false;
    const uniString::utf8 version(line.substr(secondSpace + 1));
    static const uniString::utf8 http1("HTTP/1.");
    return version.size() == http1.size() + 1 && version.compare(0, http1.size(), http1) == 0 &&
           version.back() >= '0' && version.back() <= '9';
}

microConnection::microConnection(socketOps::tSOCKET socket, const std::string &hostName,
                                 const std::string &address, int port, int flags)
    : m_hostName(hostName), m_address(address), m_port(port), m_socket(socket),
      m_lastActivity(time(nullptr)), m_acceptTime(m_lastActivity), m_logPrefix(srcLogPrefix(address, port)),
      m_flags(flags), m_pending(uniString::utf8(address), m_logPrefix, socket)
{
}

microConnection::~microConnection()
{
    m_pending.release();
    socketOps::forgetTCPSocket(m_socket);
}

bool microConnection::scheduleHandler(runnable *handler)
{
    return threadedRunner::scheduleRunnable(handler);
}

void microConnection::timedOut(time_t now, time_t since) const
{
    fail(m_logPrefix + " Timeout waiting for data (" + toString(now) + " " + toString(since) + "[" +
         toString(now - since) + "] )");
}

timeSliceResult microConnection::timeSlice()
{
    if (m_phase == phase::draining)
        return drainAfterRefusal();
    // Too many stalled connections from this address: closed at once.
    if (!m_pending.held())
        return timeSliceResult::done();

    // Read at every call, so a changed setting applies to waiting connections.
    const int timeout = g_config.getAutoDumpSourceTime(1);
    const size_t lineLimit = g_config.maxHeaderLineSize();

    // From the accept, not from the last byte: a client sending a byte now
    // and then must still be done in time.
    const time_t started = now();
    if (timeout > 0 && started - m_acceptTime >= timeout)
        timedOut(started, m_acceptTime);
    if (stopRequested())
        return timeSliceResult::done();

    uint8_t block[bytesPerSlice];
    const ssize_t got = ::recv(m_socket, block, sizeof block, MSG_PEEK);
    if (got <= 0)
        return noBytes(got, errno, timeout, started);
    m_lastActivity = now();
    size_t taken = 0;
    bool decided = false;
    while (!decided && taken < static_cast<size_t>(got))
        decided = decidesWith(block[taken++], lineLimit);
    // The peeked bytes are there: this takes exactly those judged, unless
    // a shed came in between.
    if (::recv(m_socket, block, taken, 0) != static_cast<ssize_t>(taken)) {
        const int err = errno;
        if (m_pending.shed())
            return timeSliceResult::done();
        fail(m_logPrefix + " Socket error while waiting for data. " + socketErrorString(err));
    }
    if (decided)
        return act();
    // The block is judged; what else has come is read in the next pass.
    return waitForBytes(timeout, started);
}

timeSliceResult microConnection::noBytes(ssize_t got, int err, int timeout, time_t started)
{
    if (got < 0 && (socketOps::wouldBlock(err) || err == EINTR))
        return waitForBytes(timeout, started);
    // Shut down by the table of unfinished requests: logged there.
    if (m_pending.shed())
        return timeSliceResult::done();
    if (got == 0)
        fail(m_logPrefix + " Remote socket closed while waiting for data");
    fail(m_logPrefix + " Socket error while waiting for data. " + socketErrorString(err));
}

timeSliceResult microConnection::waitForBytes(int timeout, time_t started) const
{
    timeSliceResult result;
    result.m_readSet.insert(m_socket);
    if (timeout > 0)
        result.m_timeoutSeconds = static_cast<int32_t>(timeout - (started - m_acceptTime));
    return result;
}

namespace {

uniString::utf8 methodOf(const uniString::utf8 &line)
{
    return uniString::utf8(line.substr(0, line.find(' ')));
}

} // namespace

bool microConnection::decidesWith(uint8_t byte, size_t lineLimit)
{
    m_buffer += byte;
    if (m_buffer.size() > lineLimit)
        fail(m_logPrefix + " protocol header line is too large");
    return m_phase == phase::optionsHead ? optionsHeadEnds() : firstBytesDecide();
}

// An OPTIONS request is read on to its blank line before anything is decided.
bool microConnection::firstBytesDecide()
{
    m_verdict = detect(m_buffer, m_flags);
    if (m_verdict == verdict::needMore)
        return false;
    if (m_verdict == verdict::httpUnsupported && methodOf(trimWhitespace(m_buffer)) == "OPTIONS") {
        m_phase = phase::optionsHead;
        m_buffer.clear();
        return false;
    }
    return true;
}

// Only the Upgrade field matters here; the lines are not kept.
bool microConnection::optionsHeadEnds()
{
    if (m_buffer.back() != '\n')
        return false;
    const uniString::utf8 line = trimWhitespace(m_buffer);
    m_buffer.clear();
    if (line.empty())
        return true;
    if (++m_headerLines > g_config.maxHeaderLineCount())
        fail(m_logPrefix + " Max HTTP header lines exceeded");
    const size_t colon = line.find(':');
    if (colon != uniString::utf8::npos &&
        toLower(trimWhitespace(uniString::utf8(line.substr(0, colon)))) == uniString::utf8("upgrade") &&
        toLower(uniString::utf8(line.substr(colon + 1))).find(uniString::utf8("tls/")) != uniString::utf8::npos)
        m_tlsUpgrade = true;
    return false;
}

timeSliceResult microConnection::act()
{
    if (m_phase == phase::optionsHead)
        return m_tlsUpgrade ? closeTlsProbe() : refuseMethod(uniString::utf8("OPTIONS"));
    if (m_verdict == verdict::httpUnsupported)
        return refuseMethod(methodOf(trimWhitespace(m_buffer)));
    handOver(m_verdict);
    return timeSliceResult::done();
}

// TLS is not offered. libshout takes an answer other than the upgrade as
// a failure and gives up, but a close without an answer as "no TLS here"
// and sends its request again in plain text. The whole request was read,
// so the close is an orderly one.
timeSliceResult microConnection::closeTlsProbe()
{
    Qel_logger::postInfo(m_logPrefix + " OPTIONS request asks to upgrade to TLS, which is not offered here. "
                                       "Closed without an answer, so that the client goes on in plain text.");
    return timeSliceResult::done();
}

namespace {

constexpr char notImplementedResponse[] = "HTTP/1.1 501 Not Implemented\r\nConnection:close\r\n\r\n";
// How long, and how much, a refused client may go on sending before the
// connection is closed anyway.
constexpr time_t drainSeconds = 2;
constexpr size_t drainLimit = 256 * 1024;

} // namespace

timeSliceResult microConnection::refuseMethod(const uniString::utf8 &method)
{
    Qel_logger::postInfo(m_logPrefix + " " + method + " requests are not served here. Answered 501 Not Implemented.");
    m_pending.release();
    // The socket's buffer is empty, so the short answer goes in one send;
    // a client that cannot take even that loses it.
    ::send(m_socket, notImplementedResponse, sizeof notImplementedResponse - 1, MSG_NOSIGNAL);
    ::shutdown(m_socket, SHUT_WR);
    m_phase = phase::draining;
    m_lastActivity = now();
    return drainAfterRefusal();
}

timeSliceResult microConnection::drainAfterRefusal()
{
    uint8_t sink[4096];
    for (;;) {
        if (now() - m_lastActivity >= drainSeconds || m_drained > drainLimit)
            return timeSliceResult::done();
        const ssize_t got = ::recv(m_socket, sink, sizeof sink, 0);
        if (got > 0) {
            m_drained += static_cast<size_t>(got);
            continue;
        }
        if (got < 0 && (socketOps::wouldBlock(errno) || errno == EINTR)) {
            timeSliceResult result;
            result.m_readSet.insert(m_socket);
            result.m_timeoutSeconds = static_cast<int32_t>(drainSeconds);
            return result;
        }
        return timeSliceResult::done();   // closed or failed: nothing more to wait for
    }
}

void microConnection::handOver(verdict decision)
{
    if (decision == verdict::drop)
        return;
    // An HTTP request is not finished yet: its slot goes along with the
    // socket. Any other handler may close the socket at once on its runner.
    if (decision != verdict::http)
        m_pending.release();
    socketOps::tSOCKET socket = m_socket;
    m_socket = socketOps::invalidSocket;
    runnable *handler;
    try {
        handler = makeHandler(decision, socket);
    } catch (...) {
        // A handler that refused the connection never owned the socket.
        socketOps::forgetTCPSocket(socket);
        throw;
    }
    if (!scheduleHandler(handler))
        delete handler;
}

runnable *microConnection::makeHandler(verdict decision, socketOps::tSOCKET socket)
{
    const uniString::utf8 host(m_hostName);
    const uniString::utf8 address(m_address);
    switch (decision) {
    case verdict::rtmp:
        return new protocol_RTMPClient(socket, host, address, m_port, m_buffer[0]);
    case verdict::framedSourceCipher:
    case verdict::framedSource:
        return new protocol_hvan2Source(socket, host, address, m_port, m_buffer.data(), m_buffer.size(),
                                        decision == verdict::framedSource);
    case verdict::http:
        // The request is not finished yet: its time and its slot go along.
        return new protocol_HTTPStyle(socket, host, address, m_port,
                                      trimWhitespace(uniString::toStdString(m_buffer)), m_flags,
                                      startsWith(m_buffer, "POST"), m_acceptTime, std::move(m_pending));
    case verdict::icySource:
        return new protocol_tarnwellSource(socket, host, address, m_port, trimWhitespace(m_buffer));
    default:
        throw std::logic_error("microConnection: no handler for this verdict");
    }
}
