// Races between threads; this program also runs under ThreadSanitizer.
#include "platform/Tthread.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/pipeDrivenSignal.h"
#include "platform/rwLock.h"
#include "platform/stackLock.h"
#include "platform/waitForObjects.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// A body that keeps using its own state until asked to stop; its destructor
// notes whether the thread was still inside the body.
struct busyBody {
    explicit busyBody(std::atomic<int> &destroyedWhileRunning) : m_report(destroyedWhileRunning) {}
    // m_running is true just between entering and leaving operator(), so a body destroyed before
    // its thread was joined adds one to the shared counter.
    ~busyBody() { if (m_running.load()) ++m_report; }

    int operator()()
    {
        m_running = true;
        // The vector is a plain member on purpose: if the body were destroyed during this loop,
        // ThreadSanitizer would see the thread and the destructor touch the same memory.
        while (!m_stop.load())
            m_work.push_back(1);   // touches the body part until the last moment
        m_running = false;
        return 0;
    }
    void requestThreadStop() { m_stop = true; }

    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stop{false};
    std::vector<int> m_work;
    std::atomic<int> &m_report;
};

// The runner shape: a virtual body with state in the derived class.
class virtualRunner : public Tthread<vthread_stub> {
public:
    // The stop has to happen here. Once the base destructor runs, a virtual call no longer reaches
    // the override below, and m_stop and m_passes are already gone while the thread may still use
    // them.
    ~virtualRunner() override { stopThread(); }
    int operator()() override
    {
        while (!m_stop.load())
            ++m_passes;
        return 0;
    }
    void requestThreadStop() override { m_stop = true; }
    std::atomic<long> m_passes{0};

private:
    std::atomic<bool> m_stop{false};
};

} // namespace

TEST(ThreadConcurrency, DestructionStopsAndJoinsBeforeTheBodyGoes)
{
    std::atomic<int> destroyedWhileRunning{0};
    for (int i = 0; i < 20; ++i) {
        // The counter reference is passed on to the busyBody constructor. Nothing stops t
        // explicitly; leaving the scope must do it.
        Tthread<busyBody> t(destroyedWhileRunning);
        t.start();
        // Odd rounds give the thread time to get into its loop; even rounds destroy it right after
        // start, when it may not have entered the body yet.
        if (i % 2)
            sleepMs(1);
    }
    EXPECT_EQ(destroyedWhileRunning.load(), 0);
}

TEST(ThreadConcurrency, DerivedRunnerStopsItsOwnThread)
{
    auto *runner = new virtualRunner;
    runner->start();
    // One counted pass proves that the thread is inside its loop, so the delete meets a running
    // body.
    while (runner->m_passes.load() == 0)
        std::this_thread::yield();
    delete runner;   // must return: the override of requestThreadStop was used
}

TEST(EventConcurrency, SetWakesAWaitingThread)
{
    event e(false);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        e.wait();
        woke = true;
    });
    // A slow waiter cannot make the next check fail: woke is set after wait() returns, and nothing
    // has set the event yet. The pause just makes it likely that the waiter is already blocked.
    sleepMs(20);
    EXPECT_FALSE(woke.load());
    e.setEvent();
    waiter.join();
    EXPECT_TRUE(woke.load());
    // The event was made with false, so it resets itself: the waiter's wake used up the signal and
    // an immediate wait finds none.
    EXPECT_FALSE(e.timedWait(0));
}

TEST(EventConcurrency, EachAutoResetSignalWakesExactlyOneWaiter)
{
    constexpr int waiters = 4;
    event e(false);
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
            // The check is not fatal and the count goes up even after a timeout, so a lost signal
            // shows as a failure instead of leaving the main thread spinning below.
            EXPECT_TRUE(e.timedWait(10000));
            ++consumed;
        });
    for (int round = 1; round <= waiters; ++round) {
        e.setEvent();
        while (consumed.load() < round)
            std::this_thread::yield();
        // Gives a second waiter, woken by the same signal, time to raise the count above round.
        sleepMs(5);
        EXPECT_EQ(consumed.load(), round);
    }
    for (auto &t : threads)
        t.join();
    EXPECT_FALSE(e.timedWait(0));
}

TEST(EventConcurrency, ManualResetWakesEveryWaiter)
{
    event e(true);
    std::atomic<int> woke{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            if (e.timedWait(10000))
                ++woke;
        });
    sleepMs(10);
    // A manual-reset event stays set, so a thread that reaches its wait after this line still gets
    // through; the result does not hang on the pause above.
    e.setEvent();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(woke.load(), 3);
}

TEST(EventConcurrency, WaitForMultipleObjectsSeesASetFromAnotherThread)
{
    event stop(true), hup(false);
    Win32SyncObject *objects[] = {&stop, &hup};
    std::thread setter([&] {
        sleepMs(20);
        hup.setEvent();
    });
    // The false asks for any one object: stop is never set, yet the call returns. hup stands at
    // index 1 and the result is 2, so positions count from one.
    EXPECT_EQ(waitForMultipleObjects(2, objects, false, -1), 2);
    setter.join();
}

TEST(MutexConcurrency, TimedWaitObtainsALockReleasedMeanwhile)
{
    Qel_namespace::mutex m;
    std::atomic<bool> held{false};
    std::thread holder([&] {
        stackLock sl(m);
        // Set after the lock is taken, so the main thread cannot try the mutex before it is held.
        held = true;
        sleepMs(150);
    });
    while (!held.load())
        std::this_thread::yield();
    // Fails the first try, succeeds a later one; tries for five seconds, so
    // that a holder slow to wake from its pause on a busy machine still
    // releases the lock in time.
    EXPECT_TRUE(m.timedWait(5000));
    // A successful timedWait leaves this thread as owner, so it must unlock before m is destroyed.
    m.unlock();
    holder.join();
}

TEST(MutexConcurrency, StackLockExcludes)
{
    Qel_namespace::mutex m;
    // Not atomic on purpose: without exclusion increments could be lost and the sum fall short of
    // 4 x 10000.
    long counter = 0;   // guarded by m
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int n = 0; n < 10000; ++n) {
                stackLock sl(m);
                ++counter;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(RwLockConcurrency, SecondWriterGetsTheLockAfterTheFirst)
{
    rwLock l;
    std::atomic<int> stage{0};
    // Taken before the second thread exists, so that thread has to block in its constructor of w
    // and stage stays 1.
    l.writeLock();
    std::thread second([&] {
        stage = 1;
        stackWriteLock w(l);
        stage = 2;
    });
    while (stage.load() < 1)
        std::this_thread::yield();
    sleepMs(20);
    EXPECT_EQ(stage.load(), 1);
    l.writeUnlock();
    second.join();
    EXPECT_EQ(stage.load(), 2);
}

TEST(RwLockConcurrency, WritersExcludeReadersAndEachOther)
{
    rwLock l;
    std::atomic<int> readers{0}, writers{0}, violations{0};
    long shared = 0;   // written under the write lock only
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w)
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                stackWriteLock lock(l);
                // The counter is raised inside the lock, so a lone writer reads back 1. It is
                // lowered again before the guard releases at the end of the loop body.
                if (++writers != 1 || readers.load() != 0)
                    ++violations;
                ++shared;
                --writers;
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                stackReadLock lock(l);
                ++readers;
                // Readers may overlap one another, so just the writer count is checked here.
                if (writers.load() != 0)
                    ++violations;
                // The volatile copy forces a real read of the plain variable, which gives
                // ThreadSanitizer an access to compare with the writers' increments.
                volatile long seen = shared;
                (void)seen;
                --readers;
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(shared, 4000);
}

TEST(PipeDrivenSignalConcurrency, EverySetWakesThePoller)
{
    pipeDrivenSignal<Qel_namespace::mutex> s;
    constexpr int rounds = 200;
    std::atomic<int> cleared{0};
    std::thread poller([&] {
        for (int i = 0; i < rounds; ++i) {
            pollfd p{s.getReadFd(), POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 10000), 1);
            s.clear();
            ++cleared;
        }
    });
    for (int i = 1; i <= rounds; ++i) {
        s.set();
        // One clear may swallow both sets, or the second may land after it and let the poller
        // finish another round early. cleared can therefore run ahead of i, which is why the loop
        // below tests for less than.
        s.set();
        while (cleared.load() < i)
            std::this_thread::yield();
    }
    poller.join();
    s.clear();   // a second set may have followed the poller's last clear
    pollfd p{s.getReadFd(), POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
}
