/*
 * Turns pthread error codes into exceptions around one mutex; a timed wait polls with trylock and
 * sleeps between tries instead of using a pthread deadline.
 */
#include "platform/mutex.h"

#include <cerrno>
#include <stdexcept>
#include <unistd.h>

namespace Qel_namespace {

namespace {
constexpr int tryIntervalMs = 100;
}

mutex::mutex()
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        throw std::runtime_error("Could not create mutex");
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
    if (rc == 0)
        rc = pthread_mutex_init(&m_mutex, &attr);
    // The attributes matter only to pthread_mutex_init, so they are destroyed before rc is tested,
    // on success and failure alike.
    pthread_mutexattr_destroy(&attr);
    if (rc != 0)
        throw std::runtime_error("Could not create mutex");
}

mutex::~mutex()
{
    pthread_mutex_destroy(&m_mutex);
}

void mutex::lock()
{
    if (pthread_mutex_lock(&m_mutex) != 0)
        throw std::runtime_error("Could not lock mutex");
}

void mutex::unlock()
{
    if (pthread_mutex_unlock(&m_mutex) != 0)
        throw std::runtime_error("Could not unlock mutex");
}

bool mutex::tryLockOnce()
{
    const int rc = pthread_mutex_trylock(&m_mutex);
    if (rc == 0)
        return true;
    if (rc != EBUSY)
        throw std::runtime_error("Could not trylock mutex");
    return false;
}

bool mutex::timedWait(int ms)
{
    if (ms == -1) {
        lock();
        return true;
    }
    if (ms == 0)
        return tryLockOnce();
    // Integer division drops the remainder: 250 ms gives 2 tries, each failed one followed by a
    // 100 ms sleep, so false comes after about 200 ms.
    const int tries = ms / tryIntervalMs;
    for (int i = 0; i < tries; ++i) {
        if (tryLockOnce())
            return true;
        usleep(tryIntervalMs * 1000);
    }
    return false;
}

} // namespace Qel_namespace
