/*
 * Keeps a flag under m_lock that setEvent raises and the waits test and consume through
 * takeSignalLocked, so a signal set before a wait begins is not lost. Waiters that wake to find
 * the flag already consumed sleep again.
 */
#include "platform/event.h"

#include "platform/waitForObjects.h"

event::event(bool manualReset) : m_manualReset(manualReset) {}

void event::setEvent()
{
    {
        stackLock sl(m_lock);
        m_signalled = true;
        m_cond.broadcast();
    }
    announceSignal();
}

void event::resetEvent()
{
    stackLock sl(m_lock);
    m_signalled = false;
}

bool event::takeSignalLocked()
{
    if (!m_signalled)
        return false;
    if (!m_manualReset)
        m_signalled = false;
    return true;
}

void event::wait()
{
    stackLock sl(m_lock);
    while (!takeSignalLocked())
        m_cond.wait(sl);
}

bool event::timedWait(int ms)
{
    if (ms == -1) {
        wait();
        return true;
    }
    stackLock sl(m_lock);
    if (ms == 0)
        return takeSignalLocked();
    // One deadline for the whole call: a wake-up that another waiter wins
    // must not restart the wait.
    const timespec deadline = conditionVariable::deadlineAfter(ms);
    while (!takeSignalLocked()) {
        // The signal may arrive between the timeout and the return of the lock, hence one last
        // test.
        if (!m_cond.waitUntil(sl, deadline))
            return takeSignalLocked();
    }
    return true;
}
