#pragma once
// Reader-writer lock: readers share it, a writer excludes everyone, and a
// waiting writer keeps new readers out so that writers are not starved.
#include "platform/conditionVariable.h"
#include "platform/mutex.h"

class rwLock {
public:
    void readLock();
    void readUnlock();
    void writeLock();
    void writeUnlock();

private:
    Qel_namespace::mutex m_lock;
    conditionVariable m_readersDone;   // a writer may try again
    conditionVariable m_writerDone;    // readers may try again
    // Guarded by m_lock: readers holding it, -1 while a writer holds it.
    int m_count = 0;
    // Guarded by m_lock: writers blocked in writeLock. A count rather than a
    // flag, so one writer taking the lock does not hide another that waits.
    int m_writersWaiting = 0;
};

class stackReadLock {
public:
    explicit stackReadLock(rwLock &l) : m_lock(l) { m_lock.readLock(); }
    ~stackReadLock() { m_lock.readUnlock(); }
    stackReadLock(const stackReadLock &) = delete;
    stackReadLock &operator=(const stackReadLock &) = delete;

private:
    rwLock &m_lock;
};

class stackWriteLock {
public:
    explicit stackWriteLock(rwLock &l) : m_lock(l) { m_lock.writeLock(); }
    ~stackWriteLock() { m_lock.writeUnlock(); }
    stackWriteLock(const stackWriteLock &) = delete;
    stackWriteLock &operator=(const stackWriteLock &) = delete;

private:
    rwLock &m_lock;
};
