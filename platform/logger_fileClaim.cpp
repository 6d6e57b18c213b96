#include "platform/logger_fileClaim.h"

#include <cerrno>
#include <cstdio>
#include <sys/file.h>

namespace Qel_logger {

fileClaim claimFile(int fd) noexcept
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return fileClaim::inUse;
        if (errno != EINTR)
            return fileClaim::failed;
    }
    return fileClaim::claimed;
}

const char *const inUseReason =
    "it is in use by another running server (the server is already running, or two configurations name one log file)";

void shiftNumberedFiles(const uniString::utf8 &fileName, int count,
                        uniString::utf8 (*numbered)(const uniString::utf8 &, int))
{
    for (int n = count; n >= 1; --n) {
        const uniString::utf8 to = numbered(fileName, n);
        const uniString::utf8 from = n == 1 ? fileName : numbered(fileName, n - 1);
        std::remove(to.charData());
        std::rename(from.charData(), to.charData());
    }
}

} // namespace Qel_logger
