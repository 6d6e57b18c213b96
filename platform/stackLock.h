#pragma once
// Holds a mutex for the scope of the object.
#include "platform/mutex.h"

class stackLock {
public:
    explicit stackLock(Qel_namespace::mutex &m);   // "Could not lock mutex"
    // Unlocks; a failing unlock throws "Could not unlock mutex" unless the
    // scope is already being left by an exception (two would terminate).
    ~stackLock() noexcept(false);

    stackLock(const stackLock &) = delete;
    stackLock &operator=(const stackLock &) = delete;

    Qel_namespace::mutex &heldMutex() const noexcept { return *m_mutex; }

private:
    Qel_namespace::mutex *m_mutex;
    int m_exceptionsAtEntry;
};
