#pragma once
// A condition variable used with a stackLock that holds its mutex. Deadlines
// run on the monotonic clock, so a change of the wall clock neither shortens
// nor stretches a timed wait.
#include "platform/stackLock.h"

#include <pthread.h>
#include <time.h>

class conditionVariable {
public:
    conditionVariable();      // "Could not create conditionVariable"
    ~conditionVariable();
    conditionVariable(const conditionVariable &) = delete;
    conditionVariable &operator=(const conditionVariable &) = delete;

    void signal();            // "Could not signal condition variable"
    void broadcast();         // "Could not broadcast on condition variable"
    // The lock's mutex is released while waiting and held again on return.
    void wait(stackLock &lock);                  // "Could not wait on condition variable"
    // True when woken (maybe spuriously), false once ms have passed.
    bool timedWait(stackLock &lock, int ms);     // "timedWait error"
    bool waitUntil(stackLock &lock, const timespec &deadline);

    // The monotonic time ms from now, for waitUntil.
    static timespec deadlineAfter(int ms) noexcept;

private:
    pthread_cond_t m_cond;
};
