#pragma once
// Waiting and waking for the library's runner threads: a poll over the
// sockets the machines named, and a pipe whose bytes wake such a wait.
#include "platform/mutex.h"

#include <vector>

namespace httpLib {

// Waits until a read descriptor is readable, a write descriptor writable,
// either has an error, or timeoutUsec passes (-1: no limit). Negative
// descriptors are skipped. The poll result: > 0 something is ready, 0 the
// time passed, -1 the wait failed or was interrupted. Unlike select, any
// descriptor number works.
int waitForSockets(const std::vector<int> &readFds, const std::vector<int> &writeFds, long timeoutUsec);

// A non-blocking pipe that closes both ends when it goes.
class wakePipe {
public:
    wakePipe() = default;
    ~wakePipe() { close(); }
    wakePipe(const wakePipe &) = delete;
    wakePipe &operator=(const wakePipe &) = delete;

    // False when the pipe could not be made.
    bool open() noexcept;
    void close() noexcept;
    bool isOpen() const noexcept { return m_readFd != -1; }

    // One byte in, one byte out; neither blocks nor throws.
    bool writeByte() noexcept;
    void readByte() noexcept;

    int readFd() const noexcept { return m_readFd; }

private:
    int m_readFd = -1;
    int m_writeFd = -1;
};

// The flag that tells a runner thread to stop; any thread.
class stopFlag {
public:
    void set();
    bool isSet();

private:
    Qel_namespace::mutex m_lock;
    bool m_set = false;   // guarded by m_lock
};

} // namespace httpLib
