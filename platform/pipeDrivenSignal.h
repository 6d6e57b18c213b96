#pragma once
// A wake-up signal that a thread can poll together with its sockets: set
// writes one byte into a pipe, which makes the read end readable until clear
// reads it back. Invariant: m_signalled is true exactly when one unread byte
// is in the pipe, so neither call can meet a full or an empty pipe.
//
// LOCK is Qel_namespace::mutex for a signal set and cleared from different
// threads, or nullLock when the owner's own lock serialises every call.
#include "platform/mutex.h"
#include "platform/nullLock.h"

#include <stdexcept>
#include <string>

namespace pipeSignalIo {
// Both ends non-blocking and close-on-exec; false when the pipe could not be made.
bool openPipe(int &readFd, int &writeFd) noexcept;
// One byte in (true when written) or out; never block.
bool writeWakeByte(int fd) noexcept;
void readWakeByte(int fd) noexcept;
void closeEnd(int &fd) noexcept;
} // namespace pipeSignalIo

template <class LOCK>
class pipeDrivenSignal {
public:
    pipeDrivenSignal();       // "pipeDrivenSignal Could not create signal pipe"
    ~pipeDrivenSignal();
    pipeDrivenSignal(const pipeDrivenSignal &) = delete;
    pipeDrivenSignal &operator=(const pipeDrivenSignal &) = delete;

    // Neither throws nor blocks.
    void set() noexcept;
    void clear() noexcept;

    // For a poll read set.
    int getReadFd() const noexcept { return m_readFd; }

private:
    class guard {
    public:
        explicit guard(LOCK &l) noexcept : m_lock(l), m_held(tryLock(l)) {}
        ~guard() { if (m_held) m_lock.unlock(); }
        bool held() const noexcept { return m_held; }

    private:
        static bool tryLock(LOCK &l) noexcept
        {
            try { l.lock(); return true; } catch (...) { return false; }
        }
        LOCK &m_lock;
        bool m_held;
    };

    LOCK m_lock;
    bool m_signalled = false;   // guarded by m_lock
    int m_readFd = -1;
    int m_writeFd = -1;
};

template <class LOCK>
pipeDrivenSignal<LOCK>::pipeDrivenSignal()
{
    if (!pipeSignalIo::openPipe(m_readFd, m_writeFd))
        throw std::runtime_error(std::string("pipeDrivenSignal") + " Could not create signal pipe");
}

template <class LOCK>
pipeDrivenSignal<LOCK>::~pipeDrivenSignal()
{
    pipeSignalIo::closeEnd(m_readFd);
    pipeSignalIo::closeEnd(m_writeFd);
}

template <class LOCK>
void pipeDrivenSignal<LOCK>::set() noexcept
{
    guard g(m_lock);
    if (g.held() && !m_signalled)
        m_signalled = pipeSignalIo::writeWakeByte(m_writeFd);
}

template <class LOCK>
void pipeDrivenSignal<LOCK>::clear() noexcept
{
    guard g(m_lock);
    if (g.held() && m_signalled) {
        pipeSignalIo::readWakeByte(m_readFd);
        m_signalled = false;
    }
}
