/*
 * Pairs lock with unlock, comparing exception counts so that a guard created during unwinding (1
 * at both ends) still reports failure.
 */
#include "platform/stackLock.h"

#include <exception>
#include <stdexcept>

stackLock::stackLock(Qel_namespace::mutex &m)
    : m_mutex(&m), m_exceptionsAtEntry(std::uncaught_exceptions())
{
    m_mutex->lock();
}

stackLock::~stackLock() noexcept(false)
{
    try {
        m_mutex->unlock();
    } catch (const std::runtime_error &) {
        if (std::uncaught_exceptions() == m_exceptionsAtEntry)
            throw;
    }
}
