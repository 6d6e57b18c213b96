/*
 * Makes the raw system calls behind a pipe used as a wake-up flag, repeating a read or write that
 * a signal interrupts.
 */
#include "platform/pipeDrivenSignal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pipeSignalIo {

namespace {
constexpr unsigned char wakeByte = 0x13;
}

bool openPipe(int &readFd, int &writeFd) noexcept
{
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    readFd = fds[0];
    writeFd = fds[1];
    return true;
}

bool writeWakeByte(int fd) noexcept
{
    ssize_t n;
    do {
        n = write(fd, &wakeByte, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

void readWakeByte(int fd) noexcept
{
    unsigned char byte;
    ssize_t n;
    do {
        n = read(fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
}

void closeEnd(int &fd) noexcept
{
    if (fd != -1)
        close(fd);
    // With -1 stored, a second call does nothing instead of closing a number that may have been
    // reused.
    fd = -1;
}

} // namespace pipeSignalIo
