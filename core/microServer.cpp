#include "core/microServer.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/microConnection.h"
#include "core/pendingRequests.h"
#include "core/tagged_error.h"
#include "core/threadedRunner.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <sys/socket.h>

#include <cerrno>
#include <stdexcept>

namespace {

// A queue of 4 overflows when listeners arrive by the hundred per second (a
// station going live, a directory link posted); the kernel caps the value.
constexpr int listenBacklog = SOMAXCONN;
// Connections taken in one slice: enough to drain a burst in a few passes of
// a busy runner, few enough that the other tasks on it still get their turn.
constexpr int acceptsPerSlice = 64;

void setFlagOption(socketOps::tSOCKET s, int option)
{
    const int one = 1;
    // As before: a refused option shows up as the bind failure it causes.
    setsockopt(s, SOL_SOCKET, option, &one, sizeof(one));
}

} // namespace

microServer::microServer(const std::string &address, int port, int flags, bool reusePort)
    : m_address(address), m_port(port), m_flags(flags)
{
    listen(reusePort);
}

microServer::~microServer()
{
    socketOps::forgetTCPSocket(m_socket);
}

void microServer::listen(bool reusePort)
{
    Qel_logger::postInfo("[MICROSERVER] Listening for connection on port " + toString(m_port));
    try {
        m_socket = socketOps::createTCPSocketTHROW();
        setFlagOption(m_socket, SO_REUSEADDR);
        if (reusePort)
            setFlagOption(m_socket, SO_REUSEPORT);
        socketOps::bindTHROW(m_socket, m_port, m_address);
        socketOps::listenTHROW(m_socket, listenBacklog);
        socketOps::setNonblockTHROW(m_socket, true);
    } catch (const std::exception &e) {
        socketOps::forgetTCPSocket(m_socket);
        throw std::runtime_error("Error opening port " + toString(m_port) + " because " + e.what());
    }
}

int microServer::boundPort() const
{
    std::string address;
    int port = 0;
    return socketOps::getSockName(m_socket, address, port) == 0 ? port : -1;
}

timeSliceResult microServer::timeSlice()
{
    if (stopRequested())
        return timeSliceResult::done();
    timeSliceResult result;
    if (stillPaused(result))
        return result;
    try {
        for (int taken = 0; taken < acceptsPerSlice && !m_paused && acceptConnection(); ++taken) {
        }
    } catch (const tagged_error &e) {
        // Already carries its own tag.
        Qel_logger::postError(e.what());
    } catch (const std::exception &e) {
        Qel_logger::postError(uniString::utf8("[MICROSERVER] ") + e.what());
    }
    if (!stillPaused(result))
        result.m_readSet.insert(m_socket);
    return result;
}

bool microServer::stillPaused(timeSliceResult &result)
{
    if (!m_paused)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        m_resumeAt - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        m_paused = false;
        return false;
    }
    result.m_timeoutSeconds = static_cast<int32_t>(left.count() / 1000000);
    result.m_timeoutMicroseconds = static_cast<int32_t>(left.count() % 1000000);
    return true;
}

void microServer::outOfDescriptors(const char *why)
{
    const size_t shed = pendingRequests::instance().shedForDescriptors();
    const time_t now = time(nullptr);
    if (m_exhaustionLogged == 0 || now - m_exhaustionLogged >= pendingRequests::logInterval) {
        m_exhaustionLogged = now;
        if (shed > 0)
            Qel_logger::postError(uniString::utf8("[MICROSERVER] ") + why + " (closed the " + toString(shed) +
                                  " oldest unfinished requests, so that new connections get in)");
        else
            Qel_logger::postError(uniString::utf8("[MICROSERVER] ") + why + " (new connections wait for " +
                                  toString(exhaustionPause.count()) + " ms)");
    }
    m_paused = true;
    m_resumeAt = std::chrono::steady_clock::now() + (shed > 0 ? shedPause : exhaustionPause);
}

bool microServer::acceptConnection()
{
    std::string address;
    int port = 0;
    socketOps::tSOCKET s;
    try {
        s = socketOps::acceptTHROW(m_socket, address, port, true);
    } catch (const std::exception &e) {
        // errno still holds accept's failure: building the text sets none.
        const int err = errno;
        if (err == EMFILE || err == ENFILE) {
            outOfDescriptors(e.what());
            return false;
        }
        throw;
    }
    if (s == socketOps::invalidSocket)
        return false;

    std::string hostName = address;
    if (g_config.nameLookups()) {
        std::string resolved;
        if (socketOps::addressToHostName(address, port, resolved) == 0)
            hostName = resolved;
    }
    try {
        socketOps::setNonblockTHROW(s, true);
    } catch (...) {
        socketOps::forgetTCPSocket(s);
        throw;
    }
    if (g_config.microServerDebug())
        Qel_logger::postDebug("[MICROSERVER] Connection received from " + address + ":" + toString(port));

    runnable *connection = new microConnection(s, hostName, address, port, m_flags);
    // Refused only while every runner is stopping; deleting closes the socket.
    if (!threadedRunner::scheduleRunnable(connection))
        delete connection;
    return true;
}
