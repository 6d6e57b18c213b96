#include "core/runnable.h"

int64_t timeoutMicroseconds(const timeSliceResult &result) noexcept
{
    // Microseconds beyond one second, or below zero, are carried into the
    // seconds so that every pair has one meaning; a pair that comes to zero
    // or less asks for no time-out.
    const int64_t total = int64_t(result.m_timeoutSeconds) * 1000000 + result.m_timeoutMicroseconds;
    return total > 0 ? total : 0;
}
