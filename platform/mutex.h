#pragma once
// A non-recursive mutex. It is error-checking: locking it twice from one
// thread, or unlocking it from a thread that does not hold it, throws instead
// of deadlocking or corrupting the lock.
#include "platform/Win32SyncObject.h"

#include <pthread.h>

namespace Qel_namespace {

class mutex : public Win32SyncObject {
public:
    mutex();                  // "Could not create mutex"
    ~mutex() override;

    void lock();              // "Could not lock mutex"
    void unlock();            // "Could not unlock mutex"

    void wait() override { lock(); }
    // -1 blocks; 0 tries once; otherwise ms / 100 tries, 100 ms apart (so 1 to
    // 99 ms gives false without trying). "Could not trylock mutex" on errors
    // other than a busy lock.
    bool timedWait(int ms) override;

    // For condition variables, which release and retake it while waiting.
    pthread_mutex_t *native() noexcept { return &m_mutex; }

private:
    bool tryLockOnce();
    pthread_mutex_t m_mutex;
};

} // namespace Qel_namespace
