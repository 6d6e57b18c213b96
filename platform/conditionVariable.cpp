/*
 * Wraps a pthread condition variable and throws when creating, signalling or waiting fails; a
 * timeout is a plain false. timedWait turns its milliseconds into an absolute deadline and leaves
 * the rest to waitUntil. A wake-up proves nothing about the caller's condition, which must be
 * tested again under the lock.
 */
#include "platform/conditionVariable.h"

#include <cerrno>
#include <stdexcept>

conditionVariable::conditionVariable()
{
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) != 0)
        throw std::runtime_error("Could not create conditionVariable");
    // This must be the clock deadlineAfter reads, or waitUntil would compare its deadlines with an
    // unrelated time.
    int rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("Could not create conditionVariable");
}

conditionVariable::~conditionVariable()
{
    pthread_cond_destroy(&m_cond);
}

void conditionVariable::signal()
{
    if (pthread_cond_signal(&m_cond) != 0)
        throw std::runtime_error("Could not signal condition variable");
}

void conditionVariable::broadcast()
{
    if (pthread_cond_broadcast(&m_cond) != 0)
        throw std::runtime_error("Could not broadcast on condition variable");
}

void conditionVariable::wait(stackLock &lock)
{
    if (pthread_cond_wait(&m_cond, lock.heldMutex().native()) != 0)
        throw std::runtime_error("Could not wait on condition variable");
}

timespec conditionVariable::deadlineAfter(int ms) noexcept
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (ms < 0)
        ms = 0;
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // The wait rejects a tv_nsec of a full second or more, hence the carry: 2500 ms added to 10 s
    // 700000000 ns gives 12 s 1200000000 ns, stored as 13 s 200000000 ns.
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

bool conditionVariable::waitUntil(stackLock &lock, const timespec &deadline)
{
    const int rc = pthread_cond_timedwait(&m_cond, lock.heldMutex().native(), &deadline);
    if (rc == 0)
        return true;
    if (rc == ETIMEDOUT)
        return false;
    throw std::runtime_error("timedWait error");
}

bool conditionVariable::timedWait(stackLock &lock, int ms)
{
    return waitUntil(lock, deadlineAfter(ms));
}
