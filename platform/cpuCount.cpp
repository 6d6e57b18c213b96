/*
 * Clamps sysconf's online count, -1 on failure, to 1 through INT_MAX.
 */
#include "platform/cpuCount.h"

#include <climits>
#include <unistd.h>

int processorCount() noexcept
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        return 1;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}
