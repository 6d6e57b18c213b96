#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/waitForObjects.h"

#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace {

class throwingObject : public Win32SyncObject {
public:
    void wait() override { throw std::runtime_error("broken"); }
    bool timedWait(int) override { throw std::runtime_error("broken"); }
};

long elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since)
        .count();
}

} // namespace

TEST(Event, InstantTestConsumesOnlyAnAutoResetSignal)
{
    event autoReset(false), manual(true);
    EXPECT_FALSE(autoReset.timedWait(0));
    EXPECT_FALSE(manual.timedWait(0));

    autoReset.setEvent();
    manual.setEvent();
    EXPECT_TRUE(autoReset.timedWait(0));
    EXPECT_FALSE(autoReset.timedWait(0));
    EXPECT_TRUE(manual.timedWait(0));
    EXPECT_TRUE(manual.timedWait(0));

    manual.resetEvent();
    EXPECT_FALSE(manual.timedWait(0));
}

TEST(Event, WaitsReturnAtOnceWhenSignalled)
{
    event e(false);
    e.setEvent();
    e.wait();
    EXPECT_FALSE(e.timedWait(0));
    e.setEvent();
    EXPECT_TRUE(e.timedWait(-1));
    e.setEvent();
    EXPECT_TRUE(e.timedWait(5000));
    EXPECT_FALSE(e.timedWait(0));
}

TEST(Event, TimedWaitOnAnUnsignalledEventLastsItsTime)
{
    event e(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.timedWait(120));
    const long took = elapsedMs(start);
    EXPECT_GE(took, 115);
    EXPECT_LT(took, 2000);
}

TEST(WaitForSingleObject, ResultCodes)
{
    event e(false);
    EXPECT_EQ(waitForSingleObject(e, 0), 0);
    e.setEvent();
    EXPECT_EQ(waitForSingleObject(e, 0), 1);
    EXPECT_EQ(waitForSingleObject(e, 0), 0);   // consumed

    throwingObject broken;
    EXPECT_EQ(waitForSingleObject(broken, 0), -1);
    EXPECT_EQ(waitForSingleObject(broken, 100), -1);
}

TEST(WaitForMultipleObjects, ZeroOrNegativeTimeOutTestsNothing)
{
    event e(true);
    e.setEvent();
    Win32SyncObject *objects[] = {&e};
    EXPECT_EQ(waitForMultipleObjects(1, objects, false, 0), 0);
    EXPECT_EQ(waitForMultipleObjects(1, objects, false, -5), 0);
    EXPECT_EQ(waitForMultipleObjects(1, objects, false, 1), 1);
}

// The main loop's case: the stop event wins and the rotation waits for a later call.
TEST(WaitForMultipleObjects, EarlierObjectsWinAndLaterOnesAreNotConsumed)
{
    event stop(true), winch(false), hup(false);
    Win32SyncObject *objects[] = {&stop, &winch, &hup};
    stop.setEvent();
    hup.setEvent();
    EXPECT_EQ(waitForMultipleObjects(3, objects, false, 1000), 1);
    EXPECT_EQ(waitForMultipleObjects(3, objects, false, 1000), 1);   // manual: still set
    EXPECT_TRUE(hup.timedWait(0));

    stop.resetEvent();
    hup.setEvent();
    EXPECT_EQ(waitForMultipleObjects(3, objects, false, 1000), 3);
    EXPECT_EQ(waitForMultipleObjects(3, objects, false, 5), 0);       // consumed
}

TEST(WaitForMultipleObjects, WaitAllNeedsEveryObject)
{
    event a(false), b(false);
    Win32SyncObject *objects[] = {&a, &b};
    a.setEvent();
    EXPECT_EQ(waitForMultipleObjects(2, objects, true, 5), 0);
    EXPECT_FALSE(a.timedWait(0));   // the poll consumed it even though the call failed

    a.setEvent();
    b.setEvent();
    EXPECT_EQ(waitForMultipleObjects(2, objects, true, 5), 1);
    EXPECT_FALSE(a.timedWait(0));
    EXPECT_FALSE(b.timedWait(0));
}

TEST(WaitForMultipleObjects, CountsPollsAndSwallowsErrors)
{
    event e(false);
    throwingObject broken;
    Win32SyncObject *quiet[] = {&e};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(waitForMultipleObjects(1, quiet, false, 50), 0);
    EXPECT_GE(elapsedMs(start), 50);   // at least one 1 ms sleep per pass

    Win32SyncObject *objects[] = {&e, &broken};
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, 10), -1);
    e.setEvent();
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, 10), 1);   // found before the broken one
}

// The main loop sleeps on its events between passes; a set from another
// thread (the signal thread) must end that sleep, whichever event it is and
// however long the wait could last.
TEST(WaitForMultipleObjects, AnEventSetByAnotherThreadEndsAnUnlimitedWait)
{
    event stop(true), hup(false);
    Win32SyncObject *objects[] = {&stop, &hup};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        hup.setEvent();
    });
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, -1), 2);
    setter.join();

    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.setEvent();
    });
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, 60000), 1);
    stopper.join();
}

// An object that does not announce its signals (a mutex) is still found, by
// polling, when it stands beside events.
TEST(WaitForMultipleObjects, AMutexBesideEventsIsPolled)
{
    event e(false), held(true);
    Qel_namespace::mutex m;
    Win32SyncObject *objects[] = {&e, &m};
    std::thread holder([&] {
        m.lock();
        held.setEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        m.unlock();
    });
    held.wait();
    // The unlock sets no event, so the wait must pass again after it on its
    // own: a sleep until the next event set would never end.
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, 5000), 2);
    m.unlock();   // the pass took the mutex
    holder.join();
}
