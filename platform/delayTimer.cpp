#include "platform/delayTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

delayTimer::~delayTimer()
{
    close();
}

bool delayTimer::start(std::chrono::milliseconds delay) noexcept
{
    close();
    m_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0)
        return false;
    // A zero it_value would disarm the timer instead of firing at once.
    const long long total = delay.count() > 0 ? delay.count() : 1;
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(total / 1000);
    when.it_value.tv_nsec = static_cast<long>((total % 1000) * 1000000);
    if (::timerfd_settime(m_fd, 0, &when, nullptr) != 0) {
        close();
        return false;
    }
    return true;
}

bool delayTimer::expired() noexcept
{
    if (m_fd < 0)
        return true;
    uint64_t expirations = 0;
    const ssize_t got = ::read(m_fd, &expirations, sizeof expirations);
    // Any failure but "not yet" ends the wait too: a broken timer must not
    // keep its task waiting for ever.
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return false;
    close();
    return true;
}

void delayTimer::close() noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}
