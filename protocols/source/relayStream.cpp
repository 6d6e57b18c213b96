/*
 * Drives a derived relay stream one step() at a time and turns an exception thrown by a step into
 * a new relay connection. Steps read through receive() and wait through waitToRead(); receive()
 * and checkIdle() report trouble by throwing through fail(), which timeSlice() catches.
 * m_lastActivity ties these together: receive() sets it, the other two measure idle time from it.
 * A task that ends without an exception lets go of its stream and socket in cleanUp(), from the
 * destructor.
 */
#include "protocols/source/relayStream.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/socketIO.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

using uniString::utf8;

relayStream::relayStream(const relayHandOver &handOver)
    : m_socket(handOver.socket), m_config(handOver.stream), m_host(handOver.host), m_port(handOver.port),
      m_path(handOver.path), m_headers(handOver.headers),
      m_logPrefix(relayLogPrefix(handOver.host, handOver.port, handOver.path, handOver.stream.m_id)),
      m_lastActivity(time(nullptr)), m_reconnectedAt(handOver.reconnectedAt)
{
}

relayStream::~relayStream()
{
    cleanUp();
}

utf8 relayStream::relayLogPrefix(const utf8 &host, int port, const utf8 &path, uint32_t streamId)
{
    return "[RELAY " + host + ":" + toString(port) + path + " sid=" + toString(streamId) + "]";
}

timeSliceResult relayStream::timeSlice()
{
    if (m_stream && m_stream->isDead())
        return timeSliceResult::done();
    try {
        const timeSliceResult result = step();
        // The stream is attached again, which ended its wait for the relay.
        if (m_stream && m_relayWait)
            m_relayWait.end();
        // Steps that ask to run again keep drawing on the same budget; renewing it on those too
        // would let a fast upstream hold the runner.
        if (!result.m_runAgain)
            m_receivesLeft = receivesPerSlice;
        return result;
    } catch (...) {
        // The argument is evaluated first, so the stream is released before a new relay is
        // scheduled that may want it, perhaps on another thread. Both calls are noexcept, so the
        // rethrow below still carries the step's own exception.
        reconnect(leaveForReconnect());
        throw;
    }
}

streamData::relayWait relayStream::leaveForReconnect() noexcept
{
    // Stands if no stream was attached or if its release throws; otherwise the wait from the
    // release replaces it.
    streamData::relayWait wait = std::move(m_relayWait);
    if (m_stream) {
        Qel_logger::postInfo(m_logPrefix + m_disconnectText);
        try {
            wait = streamData::releaseSourceForRelay(m_stream);
        } catch (const std::exception &e) {
            Qel_logger::postError(m_logPrefix + " " + e.what());
        }
        // Keeps cleanUp() in the destructor from releasing the stream a second time.
        m_stream = nullptr;
    }
    socketOps::forgetTCPSocket(m_socket);
    return wait;
}

void relayStream::cleanUp() noexcept
{
    if (m_stream) {
        Qel_logger::postInfo(m_logPrefix + m_disconnectText);
        try {
            streamData::releaseSourceStream(m_stream);
        } catch (const std::exception &e) {
            Qel_logger::postError(m_logPrefix + " " + e.what());
        }
        m_stream = nullptr;
    }
    socketOps::forgetTCPSocket(m_socket);
}

void relayStream::reconnect(streamData::relayWait wait) const noexcept
{
    try {
        const time_t now = time(nullptr);
        const int interval = g_config.relayReconnectTime();
        // With an interval of 30 and a reconnection at 1000, a loss at 1010 waits (10 < 30) and
        // one at 1030 reconnects at once. A fresh relay (0) or an interval of 0 does not wait.
        if (m_reconnectedAt != 0 && interval > 0 && now - m_reconnectedAt < interval) {
            Qel_logger::postInfo(m_logPrefix + " Upstream lost again within " + toString(interval) +
                                 " seconds of the last reconnection; reconnecting in " + toString(interval) +
                                 " seconds");
            scheduleReconnection(m_config, relayStart::reconnectLater, std::move(wait));
        } else {
            scheduleReconnection(m_config, relayStart::reconnectNow, std::move(wait));
        }
    } catch (const std::exception &e) {
        // Out of memory at worst; the failure that brought us here still
        // reaches the runner.
        Qel_logger::postError(m_logPrefix + " Could not start a new relay connection: " + e.what());
    }
}

int relayStream::receiveTimeout() const
{
    return g_config.getAutoDumpSourceTime(m_config.m_id);
}

timeSliceResult relayStream::waitFor(bool readable, int seconds) const
{
    return timeSliceResult::socketWait(m_socket, readable, seconds);
}

timeSliceResult relayStream::waitToRead() const
{
    const int timeout = receiveTimeout();
    if (timeout <= 0)
        return waitFor(true, 0);
    const time_t idle = time(nullptr) - m_lastActivity;
    // With a timeout of 30, 12 idle seconds leave 18. An elapsed timeout gives 1, not the 0 that
    // stands for no timeout above; a clock set back cannot stretch the wait beyond 30.
    return waitFor(true, static_cast<int>(std::clamp<time_t>(timeout - idle, 1, timeout)));
}

void relayStream::fail(const utf8 &text) const
{
    // The prefix ends in "]", so texts bring their own leading space.
    uniString::throwRuntimeError(m_logPrefix + text);
}

void relayStream::checkIdle(const char *what) const
{
    const int timeout = receiveTimeout();
    const time_t now = time(nullptr);
    if (timeout > 0 && now - m_lastActivity >= timeout)
        fail(utf8(" Timeout waiting for ") + what + " (" + toString(now) + " " + toString(m_lastActivity) + "[" +
             toString(now - m_lastActivity) + "] )");
}

size_t relayStream::receive(void *into, size_t wanted, const char *what)
{
    if (m_receivesLeft <= 0)
        return 0;
    // Counted per call: a would-block result uses one up, a retry after EINTR does not.
    --m_receivesLeft;
    for (;;) {
        // wanted must be above 0: a zero-length recv returns 0, which reads as a closed peer
        // below.
        const ssize_t got = ::recv(m_socket, into, wanted, 0);
        if (got > 0) {
            m_lastActivity = time(nullptr);
            return static_cast<size_t>(got);
        }
        if (got == 0)
            fail(utf8(" Remote socket closed while waiting for ") + what);
        // Saved at once, since later calls may overwrite errno.
        const int err = errno;
        if (err == EINTR)
            continue;
        if (socketOps::wouldBlock(err))
            return 0;
        fail(utf8(" Socket error while waiting for ") + what + ". " + socketErrorString(err));
    }
}

relayStream::streamPlace relayStream::place() const
{
    // The authhash as the configuration holds it now: a reload may have
    // changed it since the relay was configured.
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    // A stream no longer configured falls back to the authhash handed over with the relay.
    const auto configured = streams.find(m_config.m_id);
    streamPlace where;
    where.authHash = configured != streams.end() ? configured->second.m_authHash : m_config.m_authHash;
    where.listenURL = urlComponents(utf8(), toString(g_config.portBase()), m_config.m_urlPath);
    return where;
}
