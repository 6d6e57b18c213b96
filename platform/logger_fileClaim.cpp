#include "platform/logger_fileClaim.h"

#include "platform/errnoText.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qel_logger {

namespace {

bool sameFile(const struct stat &a, const struct stat &b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the name no longer leads to the file held open, and another
// running server holds the file it does lead to (a file someone merely
// put there is nobody's, and is rotated as usual).
bool heldByAnotherServer(const uniString::utf8 &fileName, int heldFd) noexcept
{
    struct stat named {}, held {};
    if (::stat(fileName.charData(), &named) != 0 || ::fstat(heldFd, &held) != 0 || sameFile(named, held))
        return false;
    const int probe = ::open(fileName.charData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0)
        return false;
    const bool inUse = claimFile(probe) == fileClaim::inUse;
    ::close(probe);
    return inUse;
}

} // namespace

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

void shiftNumberedFiles(const uniString::utf8 &fileName, int count, numberedName numbered)
{
    for (int n = count; n >= 1; --n) {
        const uniString::utf8 to = numbered(fileName, n);
        const uniString::utf8 from = n == 1 ? fileName : numbered(fileName, n - 1);
        std::remove(to.charData());
        std::rename(from.charData(), to.charData());
    }
}

newFile startNewFile(const uniString::utf8 &fileName, int heldFd, int count, numberedName numbered,
                     int (*openFile)(const uniString::utf8 &))
{
    if (heldByAnotherServer(fileName, heldFd))
        return {newFile::outcome::takenOver, -1, inUseReason};
    shiftNumberedFiles(fileName, count, numbered);
    const int fd = openFile(fileName);
    if (fd < 0)
        return {newFile::outcome::openFailed, -1, errnoText(errno)};
    // Locks that are not supported at all (failed) leave the log working as
    // before; only a file another server holds is not ours to write.
    if (claimFile(fd) == fileClaim::inUse) {
        ::close(fd);
        return {newFile::outcome::lostClaim, -1,
                "another running server took the new file as it was started; this server goes on writing " +
                    uniString::toStdString(numbered(fileName, 1))};
    }
    return {newFile::outcome::started, fd, {}};
}

} // namespace Qel_logger
