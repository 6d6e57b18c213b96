/*
 * Holds m_lock only while the counts are tested or changed, not while a caller reads or writes; a
 * release wakes one waiting writer, or all readers if no writer waits.
 */
#include "platform/rwLock.h"

#include "platform/stackLock.h"

void rwLock::readLock()
{
    stackLock sl(m_lock);
    while (m_count < 0 || m_writersWaiting > 0)
        m_writerDone.wait(sl);
    ++m_count;
}

void rwLock::readUnlock()
{
    stackLock sl(m_lock);
    --m_count;
    if (m_count == 0 && m_writersWaiting > 0)
        m_readersDone.signal();
}

void rwLock::writeLock()
{
    stackLock sl(m_lock);
    ++m_writersWaiting;
    while (m_count != 0) {
        try {
            m_readersDone.wait(sl);
        } catch (...) {
            // Without this, a failed wait would leave readLock blocking new readers for good.
            --m_writersWaiting;
            throw;
        }
    }
    --m_writersWaiting;
    m_count = -1;
}

void rwLock::writeUnlock()
{
    stackLock sl(m_lock);
    m_count = 0;
    // Another writer may be waiting for this one, not for readers.
    if (m_writersWaiting > 0)
        m_readersDone.signal();
    else
        m_writerDone.broadcast();
}
