/*
 * Waits on sockets with ppoll, and holds the pipe and the locked flag used to signal between
 * threads. A wakePipe end of -1 counts as closed, so reads and writes on it do nothing.
 */
#include "httplib/httpLibWait.h"

#include "platform/pipeDrivenSignal.h"
#include "platform/stackLock.h"

#include <poll.h>
#include <ctime>

namespace httpLib {

namespace {

void addWatched(std::vector<pollfd> &watched, const std::vector<int> &fds, short events)
{
    for (const int fd : fds)
        if (fd >= 0)
            watched.push_back(pollfd{fd, events, 0});
}

} // namespace

// Returns 0 on a time-out, -1 on an error, otherwise the number of ready entries; the client
// runner lengthens its wait only on 0.
int waitForSockets(const std::vector<int> &readFds, const std::vector<int> &writeFds, long timeoutUsec)
{
    std::vector<pollfd> watched;
    watched.reserve(readFds.size() + writeFds.size());
    addWatched(watched, readFds, POLLIN | POLLPRI);
    addWatched(watched, writeFds, POLLOUT | POLLPRI);
    timespec limit{};
    if (timeoutUsec >= 0) {
        // 2500000 microseconds become 2 s and 500000000 ns. A negative time-out skips this and
        // waits without limit.
        limit.tv_sec = timeoutUsec / 1000000;
        limit.tv_nsec = (timeoutUsec % 1000000) * 1000;
    }
    return ppoll(watched.data(), watched.size(), timeoutUsec >= 0 ? &limit : nullptr, nullptr);
}

bool wakePipe::open() noexcept
{
    // Reopening first closes the old ends, which would otherwise leak.
    close();
    return pipeSignalIo::openPipe(m_readFd, m_writeFd);
}

void wakePipe::close() noexcept
{
    pipeSignalIo::closeEnd(m_readFd);
    pipeSignalIo::closeEnd(m_writeFd);
}

bool wakePipe::writeByte() noexcept
{
    return m_writeFd != -1 && pipeSignalIo::writeWakeByte(m_writeFd);
}

void wakePipe::readByte() noexcept
{
    if (m_readFd != -1)
        pipeSignalIo::readWakeByte(m_readFd);
}

void stopFlag::set()
{
    stackLock hold(m_lock);
    m_set = true;
}

bool stopFlag::isSet()
{
    stackLock hold(m_lock);
    return m_set;
}

} // namespace httpLib
