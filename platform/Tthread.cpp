#include "platform/Tthread.h"

#include "platform/signalMask.h"

#include <cerrno>
#include <stdexcept>

void thread_CORE::startThread(void *(*trampoline)(void *), void *arg)
{
    if (m_started)
        throw std::runtime_error("thread::start() - Already exists");
    // A new thread inherits the creator's mask: blocking the set around the
    // creation covers the new thread before its first instruction.
    sigset_t handled, previous;
    handledSignalSet(handled);
    const bool masked = pthread_sigmask(SIG_BLOCK, &handled, &previous) == 0;
    const int rc = pthread_create(&m_handle, nullptr, trampoline, arg);
    if (masked)
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc != 0)
        throw std::runtime_error("thread::start() - Could not start thread");
    m_started = true;
}

int thread_CORE::joinThread() noexcept
{
    if (!m_started)
        return ESRCH;
    const int rc = pthread_join(m_handle, nullptr);
    m_started = false;
    return rc;
}

void thread_CORE::enterThread() noexcept
{
    blockSignals();
}
