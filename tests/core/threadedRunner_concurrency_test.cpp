/*
 * Puts the runners and the directory clients under load from several threads, to show that tasks
 * are neither lost nor deleted twice and that calls from outside may overlap with start and stop.
 * Tasks count their own creation and deletion in shared atomics, and the tests compare the two
 * once the runner pool is gone. Whoever calls scheduleRunnable keeps the task when it returns
 * false and must delete it; after true the task belongs to a runner.
 */
#include "core/globals.h"
#include "core/threadedRunner.h"
#include "tests/core/coreTestSupport.h"
#include "yp/yp1.h"
#include "yp/yp2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using coretest::eventually;
using coretest::runnerPool;

namespace {

// Atomic because tasks are created on scheduler threads and on runners alike. Equal created and
// deleted counts mean that each task was deleted exactly once.
std::atomic<int> g_created{0};
std::atomic<int> g_deleted{0};
std::atomic<int> g_finished{0};

// Runs a few passes, then hands itself on to a follow-on task (as a handler
// hands on its connection) until the chain is used up.
class relayingTask : public runnable {
public:
    explicit relayingTask(int handOvers) : m_handOvers(handOvers) { ++g_created; }
    ~relayingTask() override { ++g_deleted; }
    timeSliceResult timeSlice() override
    {
        // The first two calls ask for another one after 100 microseconds; the third hands over or
        // finishes.
        if (++m_calls < 3) {
            timeSliceResult r;
            r.m_timeoutMicroseconds = 100;
            return r;
        }
        if (m_handOvers > 0) {
            runnable *next = new relayingTask(m_handOvers - 1);
            // Runs inside a time slice, so a runner is itself the scheduling thread here. Once
            // accepted, `next` may already be running or deleted elsewhere and must not be
            // touched.
            if (!threadedRunner::scheduleRunnable(next))
                delete next;
        } else {
            ++g_finished;
        }
        return timeSliceResult::done();
    }
    uniString::utf8 name() const override { return "relayingTask"; }

private:
    int m_handOvers;
    int m_calls = 0;
};


// The counters outlive a single test, so each test that uses them starts by resetting them, before
// any task exists.
void resetCounters()
{
    g_created = g_deleted = g_finished = 0;
}

class RunnerRaces : public ::testing::Test {
protected:
    coretest::logCapture log;
};

TEST_F(RunnerRaces, ManyThreadsScheduleTasksThatHandOverAcrossRunners)
{
    resetCounters();
    constexpr int threads = 6, perThread = 40, handOvers = 3;
    {
        runnerPool pool(4);
        std::vector<std::thread> schedulers;
        for (int t = 0; t < threads; ++t)
            schedulers.emplace_back([] {
                for (int i = 0; i < perThread; ++i) {
                    runnable *task = new relayingTask(handOvers);
                    if (!threadedRunner::scheduleRunnable(task))
                        delete task;
                }
            });
        for (auto &s : schedulers)
            s.join();
        // 6 * 40 = 240 chains must reach their end. With 3 hand-overs a chain is 4 tasks long,
        // which makes 960 created in all.
        ASSERT_TRUE(eventually([] { return g_finished == threads * perThread; }));
    }
    // Compared only after the pool's scope has closed: a task counts as finished inside its last
    // slice, before it is deleted.
    EXPECT_EQ(g_created, threads * perThread * (handOvers + 1));
    EXPECT_EQ(g_deleted, g_created);
}

TEST_F(RunnerRaces, StoppingWhileOthersScheduleLosesNoTask)
{
    resetCounters();
    std::atomic<bool> keepGoing{true};
    {
        runnerPool pool(3);
        std::vector<std::thread> schedulers;
        for (int t = 0; t < 4; ++t)
            schedulers.emplace_back([&] {
                while (keepGoing) {
                    // Chains of up to 51 tasks, so that many are still handing over when the stop
                    // comes.
                    runnable *task = new relayingTask(50);
                    if (!threadedRunner::scheduleRunnable(task))
                        delete task;
                }
            });
        ASSERT_TRUE(eventually([] { return g_created > 200; }));
        setStopRequested(true);
        // The schedulers must still be running here. Clearing keepGoing first would end the race
        // between adding and stopping that this test is about.
        pool.stopAll();
        keepGoing = false;
        for (auto &s : schedulers)
            s.join();
        setStopRequested(false);
    }
    EXPECT_EQ(g_deleted, g_created);
}

// A listener-like task that ends once kicked from another thread.
class kickableTask : public runnable, public clientProtocol {
public:
    explicit kickableTask(std::atomic<bool> &gone) : m_gone(gone) {}
    ~kickableTask() override { m_gone = true; }
    timeSliceResult timeSlice() override
    {
        if (kicked())
            return timeSliceResult::done();
        timeSliceResult r;
        // No kick waker is set, so the task notices a kick only when this 200 microsecond time-out
        // brings the next call.
        r.m_timeoutMicroseconds = 200;
        return r;
    }
    uniString::utf8 name() const override { return "kickableTask"; }

private:
    std::atomic<bool> &m_gone;
};

TEST_F(RunnerRaces, AKickFromAnotherThreadEndsTheTask)
{
    runnerPool pool(1);
    std::atomic<bool> gone{false};
    auto *task = new kickableTask(gone);
    clientProtocol *listener = task;
    ASSERT_TRUE(threadedRunner::scheduleRunnable(task));
    std::thread kicker([listener] { listener->kick(); });
    kicker.join();
    EXPECT_TRUE(eventually([&] { return gone.load(); }));
}

TEST_F(RunnerRaces, DirectoryEntryPointsWhileTheClientsComeAndGo)
{
    std::atomic<bool> keepGoing{true};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            // A made-up address, different for each thread, with no object behind it: it can serve
            // only as an identity and must not be dereferenced.
            const streamData *stream = reinterpret_cast<const streamData *>(static_cast<uintptr_t>(0x1000 + t));
            while (keepGoing) {
                const int key = yp2::add(0, "hash", 1, 128000, urlComponents(), 32, "audio/mpeg", "", "").first;
                yp2::stationInfo info;
                yp2::getStationInfo(key, info);
                yp2::update(key, "hash", 1, 10, 0, 1, "", "");
                yp2::remove(key, "hash");
                yp1::tchsrv(stream, 1, 8000, 1, 10, 0, 1, "title");
                yp1::hasServerId(stream, 1);
                yp1::pendingRequests();
                yp2::pendingRequests();
            }
        });
    // Each round creates both clients and destroys them about 200 microseconds later, so the
    // callers meet them starting, running, stopping and absent. Nothing is asserted: a crash, a
    // hang or a reported data race is the failure.
    for (int round = 0; round < 50; ++round) {
        auto one = std::make_unique<yp1>();
        auto two = std::make_unique<yp2>();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    keepGoing = false;
    for (auto &c : callers)
        c.join();
}

} // namespace
