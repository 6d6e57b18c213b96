/*
 * Tests a signal whose state shows on a pipe: set leaves one byte to read, clear takes it away, so
 * the read end can be polled. The typed tests run with both a real mutex and nullLock and expect
 * the same from each. The pipe is observed from outside through ioctl, poll and fcntl.
 */
#include "platform/mutex.h"
#include "platform/nullLock.h"
#include "platform/pipeDrivenSignal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace {

int bytesWaiting(int fd)
{
    // Stays -1 if ioctl fails, which matches no expected count.
    int n = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return n;
}

bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

template <class LOCK>
class PipeDrivenSignal : public ::testing::Test {
protected:
    pipeDrivenSignal<LOCK> signal;
};

using lockKinds = ::testing::Types<Qel_namespace::mutex, nullLock>;
TYPED_TEST_SUITE(PipeDrivenSignal, lockKinds);

} // namespace

TYPED_TEST(PipeDrivenSignal, ClearOnAFreshSignalDoesNotBlock)
{
    const int fd = this->signal.getReadFd();
    EXPECT_FALSE(readable(fd));
    this->signal.clear();
    this->signal.clear();
    EXPECT_EQ(bytesWaiting(fd), 0);
}

TYPED_TEST(PipeDrivenSignal, TwoSetsLeaveOneByteThatOneClearTakes)
{
    const int fd = this->signal.getReadFd();
    this->signal.set();
    // A second byte here would keep the descriptor readable after one clear.
    this->signal.set();
    EXPECT_TRUE(readable(fd));
    EXPECT_EQ(bytesWaiting(fd), 1);

    this->signal.clear();
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(bytesWaiting(fd), 0);
    this->signal.clear();

    this->signal.set();   // set and clear keep alternating
    EXPECT_EQ(bytesWaiting(fd), 1);
}

TYPED_TEST(PipeDrivenSignal, ReadEndIsNonBlockingAndNotInherited)
{
    const int fd = this->signal.getReadFd();
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
}

TEST(PipeDrivenSignalLifetime, DestructionClosesThePipe)
{
    int readFd;
    {
        pipeDrivenSignal<nullLock> s;
        readFd = s.getReadFd();
        s.set();
    }
    // A closed descriptor makes fcntl fail; no other descriptor is opened in between that could
    // reuse the number.
    EXPECT_EQ(fcntl(readFd, F_GETFD), -1);
}
