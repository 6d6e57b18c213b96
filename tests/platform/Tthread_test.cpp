/*
 * Starts real threads and checks three rules of the wrapper: a second start throws until a join
 * has freed it for reuse, a join without a thread returns ESRCH, and the handled signals are
 * blocked in the new thread but not in its starter. The body is either a passed function or a
 * functor type whose fields the wrapper object exposes, so a test can read them after the join.
 */
#include "platform/Tthread.h"

#include <cerrno>
#include <csignal>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>
#include <string>

namespace {

int returnsSeven() { return 7; }

// Records which handled signals the thread body found blocked.
struct maskProbe {
    int operator()()
    {
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        for (int sig : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
            if (sigismember(&mask, sig) != 1)
                ++unblocked;
        return 0;
    }
    int unblocked = 0;
};

bool blockedHere(int sig)
{
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, sig) == 1;
}

} // namespace

TEST(Tthread, StartsOnceUntilJoined)
{
    Tthread<fthread_stub> t(&returnsSeven);
    EXPECT_FALSE(t.isStarted());
    t.start();
    try {
        t.start();
        ADD_FAILURE() << "second start accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "thread::start() - Already exists");
    }
    EXPECT_EQ(t.join(), 0);
    EXPECT_FALSE(t.isStarted());
    t.start();
    EXPECT_EQ(t.join(), 0);
}

TEST(Tthread, JoinOrDestroyWithoutAThreadReturnsAtOnce)
{
    Tthread<fthread_stub> t(&returnsSeven);
    EXPECT_EQ(t.join(), ESRCH);
}

TEST(Tthread, HandledSignalsAreBlockedInTheThreadOnly)
{
    sigset_t original;
    pthread_sigmask(SIG_BLOCK, nullptr, &original);
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    // A new thread inherits its creator's mask, so SIGHUP is unblocked here first: finding it
    // blocked in the body then shows that the wrapper did it.
    pthread_sigmask(SIG_UNBLOCK, &hup, nullptr);

    Tthread<maskProbe> t;
    t.start();
    t.join();
    EXPECT_EQ(t.unblocked, 0);
    EXPECT_FALSE(blockedHere(SIGHUP));   // the starter's own mask is left as it was

    pthread_sigmask(SIG_SETMASK, &original, nullptr);
}
