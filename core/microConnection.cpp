#include "core/microConnection.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/hvanMessage.h"
#include "core/logPrefix.h"
#include "core/microServer.h"
#include "core/threadedRunner.h"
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
    return (flags & protocolIcySource) ? verdict::icySource : verdict::drop;
}

microConnection::microConnection(socketOps::tSOCKET socket, const std::string &hostName,
                                 const std::string &address, int port, int flags)
    : m_hostName(hostName), m_address(address), m_port(port), m_socket(socket),
      m_lastActivity(time(nullptr)), m_logPrefix(srcLogPrefix(address, port)), m_flags(flags)
{
}

microConnection::~microConnection()
{
    socketOps::forgetTCPSocket(m_socket);
}

bool microConnection::scheduleHandler(runnable *handler)
{
    return threadedRunner::scheduleRunnable(handler);
}

timeSliceResult microConnection::timeSlice()
{
    // Read at every call, so a changed setting applies to waiting connections.
    const int timeout = g_config.getAutoDumpSourceTime(1);
    const size_t lineLimit = g_config.maxHeaderLineSize();

    const time_t started = now();
    const time_t idle = started - m_lastActivity;
    if (timeout > 0 && idle >= timeout)
        fail(m_logPrefix + " Timeout waiting for data (" + toString(started) + " " + toString(m_lastActivity) +
             "[" + toString(idle) + "] )");

    while (!stopRequested()) {
        uint8_t byte;
        const ssize_t got = ::recv(m_socket, &byte, 1, 0);
        if (got == 0)
            fail(m_logPrefix + " Remote socket closed while waiting for data");
        if (got < 0) {
            const int err = errno;
            if (!socketOps::wouldBlock(err) && err != EINTR)
                fail(m_logPrefix + " Socket error while waiting for data. " + socketErrorString(err));
            timeSliceResult result;
            result.m_readSet.insert(m_socket);
            if (timeout > 0)
                result.m_timeoutSeconds = static_cast<int32_t>(timeout - (started - m_lastActivity));
            return result;
        }
        m_lastActivity = now();
        m_buffer += byte;
        if (m_buffer.size() > lineLimit)
            fail(m_logPrefix + " protocol header line is too large");
        const verdict decision = detect(m_buffer, m_flags);
        if (decision != verdict::needMore) {
            handOver(decision);
            return timeSliceResult::done();
        }
    }
    return timeSliceResult::done();
}

void microConnection::handOver(verdict decision)
{
    if (decision == verdict::drop)
        return;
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
        return new protocol_HTTPStyle(socket, host, address, m_port,
                                      trimWhitespace(uniString::toStdString(m_buffer)), m_flags,
                                      startsWith(m_buffer, "POST"));
    case verdict::icySource:
        return new protocol_tarnwellSource(socket, host, address, m_port, trimWhitespace(m_buffer));
    default:
        throw std::logic_error("microConnection: no handler for this verdict");
    }
}
