/*
 * Exercises the mutex, its scoped lock and the condition variable mostly through misuse and time
 * limits. Misuse must surface as a std::runtime_error with a fixed text instead of a deadlock, and
 * a helper turns that exception into a string the tests can compare. Timed waits are checked by
 * their result and by the time they took on the steady clock. Each test builds its own mutex, so
 * no lock state passes from one to the next.
 */
#include "platform/conditionVariable.h"
#include "platform/mutex.h"
#include "platform/stackLock.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

long elapsedMs(clock_type::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count();
}

// Gives a marker text when nothing is thrown, so a missing error shows as a text mismatch.
// Exceptions of other types pass through to the test framework.
template <class F>
std::string runtimeErrorText(F &&f)
{
    try {
        f();
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no exception)";
}

} // namespace

TEST(Mutex, RelockAndForeignUnlockAreReportedNotDeadlocked)
{
    Qel_namespace::mutex m;
    EXPECT_EQ(runtimeErrorText([&] { m.unlock(); }), "Could not unlock mutex");
    m.lock();
    EXPECT_EQ(runtimeErrorText([&] { m.lock(); }), "Could not lock mutex");
    EXPECT_EQ(runtimeErrorText([&] { m.wait(); }), "Could not lock mutex");
    m.unlock();
}

TEST(Mutex, StackLockReleasesWhenAnExceptionLeavesTheScope)
{
    Qel_namespace::mutex m;
    EXPECT_THROW({
        stackLock sl(m);
        throw std::logic_error("leave");
    }, std::logic_error);
    // Succeeds only if unwinding released the mutex; it is then held again, hence the unlock
    // below.
    EXPECT_TRUE(m.timedWait(0));
    m.unlock();
}

TEST(Mutex, StackLockReportsAnUnlockThatFails)
{
    Qel_namespace::mutex m;
    EXPECT_EQ(runtimeErrorText([&] {
                  // The explicit unlock succeeds, so the error comes from the destructor of sl,
                  // which finds the mutex already free.
                  stackLock sl(m);
                  m.unlock();
              }),
              "Could not unlock mutex");
}

// ms / 100 tries, 100 ms apart; 1..99 and negatives other than -1 never try.
TEST(Mutex, TimedWaitOnAFreeMutex)
{
    struct Case { int ms; bool obtained; };
    for (Case c : {Case{-1, true}, Case{0, true}, Case{50, false}, Case{99, false},
                   Case{-7, false}, Case{100, true}, Case{250, true}}) {
        Qel_namespace::mutex m;
        EXPECT_EQ(m.timedWait(c.ms), c.obtained) << "ms=" << c.ms;
        // Unlocking a mutex that was not obtained would throw.
        if (c.obtained)
            m.unlock();
    }
}

TEST(Mutex, TimedWaitOnAHeldMutexTriesThenGivesUp)
{
    Qel_namespace::mutex m;
    stackLock held(m);
    EXPECT_FALSE(m.timedWait(0));

    // No try at all, so none of the 100 ms pauses that follow a try.
    auto start = clock_type::now();
    EXPECT_FALSE(m.timedWait(50));
    EXPECT_LT(elapsedMs(start), 100);

    start = clock_type::now();
    EXPECT_FALSE(m.timedWait(250));   // two tries, each followed by 100 ms
    const long took = elapsedMs(start);
    // Two pauses make 200 ms; the lower bound leaves a little slack for timing.
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 2000);
}

TEST(ConditionVariable, TimedWaitRunsItsFullTime)
{
    Qel_namespace::mutex m;
    conditionVariable cv;
    stackLock sl(m);
    const auto start = clock_type::now();
    // Nobody signals cv, so false here means the time ran out.
    EXPECT_FALSE(cv.timedWait(sl, 150));
    const long took = elapsedMs(start);
    EXPECT_GE(took, 145);
    EXPECT_LT(took, 2000);
}

TEST(ConditionVariable, WaitWithoutTheMutexIsReported)
{
    Qel_namespace::mutex m;
    conditionVariable cv;
    // The lock's own unlock then fails too; that second error must not
    // terminate while the first one is in flight.
    EXPECT_EQ(runtimeErrorText([&] {
                  stackLock sl(m);
                  m.unlock();
                  cv.wait(sl);
              }),
              "Could not wait on condition variable");
    EXPECT_EQ(runtimeErrorText([&] {
                  stackLock sl(m);
                  m.unlock();
                  cv.timedWait(sl, 10);
              }),
              "timedWait error");
}
