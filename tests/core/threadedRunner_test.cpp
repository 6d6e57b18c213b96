#include "core/threadedRunner.h"

#include "tests/core/coreTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using coretest::eventually;
using Clock = std::chrono::steady_clock;

namespace {

// What a scripted task did, kept outside the task so that it outlives it.
struct probe {
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    std::mutex lock;
    std::vector<Clock::time_point> callTimes;   // guarded by lock
};

// A task whose time slice is a script of its call number (from 1).
class scriptedTask : public runnable {
public:
    scriptedTask(probe &p, std::function<timeSliceResult(int)> script) : m_probe(p), m_script(std::move(script)) {}
    ~scriptedTask() override { m_probe.deleted = true; }
    timeSliceResult timeSlice() override
    {
        {
            std::lock_guard<std::mutex> hold(m_probe.lock);
            m_probe.callTimes.push_back(Clock::now());
        }
        return m_script(++m_probe.calls);
    }
    uniString::utf8 name() const override { return "scriptedTask"; }

private:
    probe &m_probe;
    std::function<timeSliceResult(int)> m_script;
};

timeSliceResult waitFor(int32_t seconds, int32_t microseconds)
{
    timeSliceResult r;
    r.m_timeoutSeconds = seconds;
    r.m_timeoutMicroseconds = microseconds;
    return r;
}

timeSliceResult waitForever() { return timeSliceResult(); }

// A started runner that is stopped, joined and deleted at the end.
struct startedRunner {
    std::unique_ptr<threadedRunner> runner = std::make_unique<threadedRunner>();
    startedRunner() { runner->start(); }
    ~startedRunner() { shutDown(); }
    void shutDown()
    {
        if (!runner)
            return;
        runner->stop(true);
        runner->join();
        runner.reset();
    }
    bool add(runnable *task) { return runner->addRunnable(task); }
};

class RunnerTest : public ::testing::Test {
protected:
    // Declared first: the runners must be gone before the logger goes.
    coretest::logCapture log;
};

TEST(TimeSliceResult, TimeoutsNormaliseToMicroseconds)
{
    const struct {
        int32_t seconds, microseconds;
        int64_t expected;
    } cases[] = {
        {0, 0, 0},               // no time-out
        {-3, 0, 0},              // below (0, 0): none either
        {0, -5, 0},
        {0, 100, 100},
        {1, 0, 1000000},
        {30, 0, 30000000},
        {0, 2000000, 2000000},   // microseconds carried into seconds
        {2, -500000, 1500000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(timeoutMicroseconds(waitFor(c.seconds, c.microseconds)), c.expected)
            << c.seconds << " s " << c.microseconds << " us";
    timeSliceResult r = waitFor(5, 5);
    r.m_readSet.insert(3);
    r.m_done = r.m_runAgain = true;
    r.reset();
    EXPECT_TRUE(r.m_readSet.empty());
    EXPECT_FALSE(r.m_done || r.m_runAgain);
    EXPECT_EQ(timeoutMicroseconds(r), 0);
}

TEST_F(RunnerTest, EachTaskIsCalledAtItsOwnTimeoutAndWaitingTasksAreLeftAlone)
{
    probe shortOne, longOne, idle;
    coretest::socketPair quiet;   // never readable
    auto r = std::make_unique<threadedRunner>();
    r->addRunnable(new scriptedTask(shortOne, [](int) { return waitFor(0, 20000); }));
    r->addRunnable(new scriptedTask(longOne, [](int) { return waitFor(0, 300000); }));
    r->addRunnable(new scriptedTask(idle, [&quiet](int) {
        timeSliceResult res;
        res.m_readSet.insert(quiet.ours);
        return res;
    }));
    r->start();
    ASSERT_TRUE(eventually([&] { return shortOne.calls >= 6; }));
    // The 20 ms task does not wait for the 300 ms one, and the task that
    // waits on its socket is not called in the others' passes.
    EXPECT_LE(longOne.calls, 3);
    EXPECT_EQ(idle.calls, 1);
    {
        std::lock_guard<std::mutex> hold(shortOne.lock);
        for (size_t i = 1; i < shortOne.callTimes.size(); ++i)
            EXPECT_GE(shortOne.callTimes[i] - shortOne.callTimes[i - 1], 19ms) << "call " << i + 1;
    }
    quiet.send("x");
    EXPECT_TRUE(eventually([&] { return idle.calls >= 2; }));
    r->stop(true);
    r->join();
}

TEST_F(RunnerTest, AShortTimeoutAloneBringsTheNextCall)
{
    probe p;
    startedRunner r;
    r.add(new scriptedTask(p, [](int) { return waitFor(0, 100); }));
    EXPECT_TRUE(eventually([&] { return p.calls >= 20; }));
}

TEST_F(RunnerTest, WithoutTimeoutTheRunnerWaitsUntilWoken)
{
    probe idle, other;
    startedRunner r;
    r.add(new scriptedTask(idle, [](int) { return waitFor(-3, 0); }));
    ASSERT_TRUE(eventually([&] { return idle.calls == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(idle.calls, 1);
    // Adding a task writes the wake-up pipe; the next pass calls every task.
    r.add(new scriptedTask(other, [](int) { return waitForever(); }));
    EXPECT_TRUE(eventually([&] { return idle.calls == 2 && other.calls == 1; }));
}

TEST_F(RunnerTest, ADoneTaskIsDeletedAndNotCalledAgain)
{
    probe p;
    startedRunner r;
    r.add(new scriptedTask(p, [](int) { return timeSliceResult::done(); }));
    ASSERT_TRUE(eventually([&] { return p.deleted.load(); }));
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(r.runner->load(), 0u);
}

TEST_F(RunnerTest, RunAgainCallsAtOnceWithinThePass)
{
    probe p;
    auto r = std::make_unique<threadedRunner>();
    // Given before the start, so the first pass with the task is the only one
    // until something wakes the runner.
    r->addRunnable(new scriptedTask(p, [](int call) {
        timeSliceResult res = waitForever();
        res.m_runAgain = call <= 3;
        return res;
    }));
    r->start();
    ASSERT_TRUE(eventually([&] { return p.calls == 4; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.calls, 4);
    r->stop(true);
    r->join();
}

// A task that keeps asking to run again (a state chain fed by its peer) may
// not hold its runner: after a bounded run of its slices, by count or by
// time, the other ready task is served, and the first is called again in the
// next pass without any wait of its own.
TEST_F(RunnerTest, ATaskThatKeepsRunningAgainYieldsToTheOthersOnItsRunner)
{
    const struct {
        const char *what;
        std::chrono::microseconds sliceTime;
        int longestRun;   // the most slices of the first task in a row
    } cases[] = {
        {"quick slices: bounded by count", 0us, 32},
        {"slow slices: bounded by time", 300us, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        constexpr int spinnerCalls = 1000;
        coretest::socketPair alwaysReadable;
        alwaysReadable.send("x");
        std::mutex lock;
        std::vector<char> order;   // guarded by lock: 'a' the spinner, 'b' the other
        auto note = [&](char who) {
            std::lock_guard<std::mutex> hold(lock);
            order.push_back(who);
        };
        probe spinner, other;
        {
            startedRunner r;
            // The other first: a spinner added first could finish its quick
            // slices before the other is there at all.
            r.add(new scriptedTask(other, [&](int) {
                note('b');
                return timeSliceResult::socketWait(alwaysReadable.ours, true, 0);
            }));
            r.add(new scriptedTask(spinner, [&](int call) {
                note('a');
                std::this_thread::sleep_for(c.sliceTime);
                // Ends its run at last (and then waits quietly), so that a
                // runner without the bound lets the test finish, and fail.
                timeSliceResult res = waitFor(60, 0);
                res.m_runAgain = call < spinnerCalls;
                return res;
            }));
            ASSERT_TRUE(eventually([&] { return spinner.calls >= spinnerCalls; }));
        }
        std::lock_guard<std::mutex> hold(lock);
        // Counted from the other's first call: the spinner may have had a pass
        // of its own before the other's first.
        std::vector<char> served(std::find(order.begin(), order.end(), 'b'), order.end());
        const int spun = static_cast<int>(std::count(served.begin(), served.end(), 'a'));
        int run = 0, longest = 0;
        for (char who : served) {
            run = who == 'b' ? 0 : run + 1;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, c.longestRun);
        EXPECT_GE(spun, spinnerCalls / 2);
    }
}

TEST_F(RunnerTest, DoneWithRunAgainIsCalledAgainThenRemoved)
{
    probe p;
    startedRunner r;
    r.add(new scriptedTask(p, [](int call) {
        timeSliceResult res = waitForever();
        res.m_done = call == 1;
        res.m_runAgain = call == 1;
        return res;
    }));
    ASSERT_TRUE(eventually([&] { return p.deleted.load(); }));
    EXPECT_EQ(p.calls, 2);
}

TEST_F(RunnerTest, AStandardExceptionRemovesOnlyThatTask)
{
    probe failing, steady;
    startedRunner r;
    r.add(new scriptedTask(failing, [](int) -> timeSliceResult {
        throw std::runtime_error("[SRC 10.0.0.1:4000] Remote socket closed while waiting for data");
    }));
    r.add(new scriptedTask(steady, [](int) { return waitFor(0, 1000); }));
    ASSERT_TRUE(eventually([&] { return failing.deleted.load(); }));
    const int before = steady.calls;
    EXPECT_TRUE(eventually([&] { return steady.calls > before + 5; }));
    EXPECT_FALSE(steady.deleted);
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(log.count("E [SRC 10.0.0.1:4000] Remote socket closed while waiting for data"), 1u);
}

TEST_F(RunnerTest, AnyOtherExceptionEndsTheRunnerWhichThenRefusesTasks)
{
    probe failing, bystander;
    startedRunner r;
    r.add(new scriptedTask(bystander, [](int) { return waitFor(0, 1000); }));
    ASSERT_TRUE(eventually([&] { return bystander.calls > 0; }));
    r.add(new scriptedTask(failing, [](int) -> timeSliceResult { throw 42; }));
    ASSERT_TRUE(log.waitFor("E [THREADRUNNER] Unknown exception"));
    ASSERT_TRUE(eventually([&] { return failing.deleted && bystander.deleted; }));
    EXPECT_TRUE(r.runner->isStopping());
    EXPECT_EQ(r.runner->load(), 0u);

    probe refused;
    auto *task = new scriptedTask(refused, [](int) { return waitForever(); });
    EXPECT_FALSE(threadedRunner::scheduleRunnable(task));
    r.runner->stop(false);   // its thread is gone all the same
    EXPECT_FALSE(r.runner->addRunnable(task));
    delete task;
    EXPECT_EQ(refused.calls, 0);
}

TEST_F(RunnerTest, ScheduleChoosesTheLeastLoadedInRegistryOrder)
{
    coretest::optionScope options{{"threadrunnerdebug", "1"}};
    // Made before the runners: the runners' destructors delete the tasks.
    std::vector<std::unique_ptr<probe>> probes;
    // Not started: tasks stay pending, which counts as load.
    std::vector<std::unique_ptr<threadedRunner>> owned;
    for (int i = 0; i < 3; ++i)
        owned.push_back(std::make_unique<threadedRunner>());
    std::vector<threadedRunner *> order;
    for (auto &r : owned)
        order.push_back(r.get());
    std::sort(order.begin(), order.end());   // registry order is address order

    auto task = [&] {
        probes.push_back(std::make_unique<probe>());
        return new scriptedTask(*probes.back(), [](int) { return waitForever(); });
    };
    ASSERT_TRUE(order[0]->addRunnable(task()));
    ASSERT_TRUE(order[0]->addRunnable(task()));
    ASSERT_TRUE(order[1]->addRunnable(task()));
    ASSERT_TRUE(order[2]->addRunnable(task()));

    ASSERT_TRUE(threadedRunner::scheduleRunnable(task()));
    EXPECT_EQ(order[0]->load(), 2u);
    EXPECT_EQ(order[1]->load(), 2u);
    EXPECT_EQ(order[2]->load(), 1u);

    // A stopping runner is passed over even when it has the least load.
    order[2]->stop(true);
    ASSERT_TRUE(threadedRunner::scheduleRunnable(task()));
    EXPECT_EQ(order[0]->load(), 3u);

    order[0]->stop(true);
    order[1]->stop(true);
    auto *last = task();
    EXPECT_FALSE(order[1]->addRunnable(last));
    EXPECT_FALSE(threadedRunner::scheduleRunnable(last));
    delete last;

    const auto lines = log.lines();
    const auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("D [THREADRUNNER] thread " + std::to_string(order[1]->threadNumber()) + " amt=1"));
    EXPECT_TRUE(has("D [THREADRUNNER] Adding scriptedTask to thread " + std::to_string(order[1]->threadNumber())));
    EXPECT_TRUE(has("D [THREADRUNNER] schedule failure, trying any thread"));
}

// Listener-like tasks fill one runner after the other while they are few,
// so that few runners wake for them; other tasks still go to the least
// loaded; once every runner is full, the packing tasks spread evenly too.
TEST_F(RunnerTest, PackingTasksFillTheFirstRunnerWithRoomThenTheLeastLoaded)
{
    struct packingTask : scriptedTask {
        using scriptedTask::scriptedTask;
        bool packsWithOthers() const noexcept override { return true; }
    };
    std::vector<std::unique_ptr<probe>> probes;
    std::vector<std::unique_ptr<threadedRunner>> owned;   // not started: tasks stay pending
    for (int i = 0; i < 3; ++i)
        owned.push_back(std::make_unique<threadedRunner>());
    std::vector<threadedRunner *> order;
    for (auto &r : owned)
        order.push_back(r.get());
    std::sort(order.begin(), order.end());
    auto schedule = [&](bool packs, unsigned count = 1) {
        for (unsigned i = 0; i < count; ++i) {
            probes.push_back(std::make_unique<probe>());
            auto script = [](int) { return waitForever(); };
            runnable *task = packs ? new packingTask(*probes.back(), script) : new scriptedTask(*probes.back(), script);
            ASSERT_TRUE(threadedRunner::scheduleRunnable(task));
        }
    };
    auto loads = [&] { return std::vector<unsigned>{order[0]->load(), order[1]->load(), order[2]->load()}; };
    constexpr unsigned full = threadedRunner::packedLoad;

    schedule(false);
    EXPECT_EQ(loads(), (std::vector<unsigned>{1, 0, 0}));
    schedule(true, full - 1);
    EXPECT_EQ(loads(), (std::vector<unsigned>{full, 0, 0}));
    schedule(false);
    schedule(false);
    EXPECT_EQ(loads(), (std::vector<unsigned>{full, 1, 1}));
    schedule(true, full - 1);
    EXPECT_EQ(loads(), (std::vector<unsigned>{full, full, 1}));
    schedule(true, full - 1);
    EXPECT_EQ(loads(), (std::vector<unsigned>{full, full, full}));
    schedule(true, 4);
    EXPECT_EQ(loads(), (std::vector<unsigned>{full + 2, full + 1, full + 1}));
}

TEST_F(RunnerTest, StopEndsThePassesAndDeletesEveryTask)
{
    probe a, b;
    auto r = std::make_unique<threadedRunner>();
    r->start();
    ASSERT_TRUE(r->addRunnable(new scriptedTask(a, [](int) { return waitForever(); })));
    ASSERT_TRUE(r->addRunnable(new scriptedTask(b, [](int) { return waitFor(60, 0); })));
    ASSERT_TRUE(eventually([&] { return a.calls == 1 && b.calls == 1; }));
    r->stop(true);
    EXPECT_EQ(r->join(), 0);
    EXPECT_TRUE(a.deleted && b.deleted);
    EXPECT_TRUE(r->isStopping());
    probe late;
    auto *task = new scriptedTask(late, [](int) { return waitForever(); });
    EXPECT_FALSE(r->addRunnable(task));
    EXPECT_FALSE(r->addRunnable(nullptr));
    delete task;
    r.reset();
}

// Reads one byte from fd once it is readable; done then.
timeSliceResult readOneByte(int fd, std::atomic<int> &got)
{
    char byte;
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 1) {
        got = byte;
        return timeSliceResult::done();
    }
    timeSliceResult r;
    r.m_readSet.insert(fd);
    return r;
}

TEST_F(RunnerTest, WaitsOnADescriptorAbove1024)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    constexpr int highFd = 1500;
    if (limit.rlim_cur <= highFd) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= highFd)
            GTEST_SKIP() << "the hard descriptor limit is below " << highFd;
        limit.rlim_cur = highFd + 100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    {
        coretest::socketPair pair;
        const int fd = fcntl(pair.ours, F_DUPFD, highFd);
        ASSERT_GE(fd, highFd);
        probe p;
        std::atomic<int> got{0};
        {
            startedRunner r;
            r.add(new scriptedTask(p, [&](int) { return readOneByte(fd, got); }));
            ASSERT_TRUE(eventually([&] { return p.calls == 1; }));
            std::this_thread::sleep_for(50ms);
            EXPECT_EQ(p.calls, 1);   // really waiting on the descriptor
            pair.send("x");
            EXPECT_TRUE(eventually([&] { return p.deleted.load(); }));
            EXPECT_EQ(got, 'x');
        }
        close(fd);
    }
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(RunnerTest, NegativeDescriptorsAreSkipped)
{
    probe p;
    startedRunner r;
    r.add(new scriptedTask(p, [](int) {
        timeSliceResult res = waitFor(0, 1000);
        res.m_readSet.insert(-1);
        res.m_writeSet.insert(-7);
        return res;
    }));
    ASSERT_TRUE(eventually([&] { return p.calls >= 10; }));
    r.shutDown();
    for (const std::string &line : log.lines())
        EXPECT_EQ(line.find("Wait failed"), std::string::npos) << line;
}

TEST_F(RunnerTest, AClosedDescriptorIsReportedOnceAndBackedOff)
{
    // A number nothing in the process has open.
    int stale = 1200;
    while (fcntl(stale, F_GETFD) != -1)
        ++stale;
    probe p;
    startedRunner r;
    r.add(new scriptedTask(p, [stale](int) {
        timeSliceResult res;
        res.m_readSet.insert(stale);
        return res;
    }));
    // Without the pause this would be a busy loop of many thousand calls:
    // every pass after a failed wait starts a whole pause after the one
    // before, however busy the machine is.
    ASSERT_TRUE(eventually([&] { return p.calls >= 4; }));
    {
        std::lock_guard<std::mutex> hold(p.lock);
        for (size_t i = 1; i < p.callTimes.size(); ++i)
            EXPECT_GE(p.callTimes[i] - p.callTimes[i - 1], 90ms) << "call " << i + 1;
    }
    const std::string expected = "E [THREADRUNNER] Wait failed on thread " +
                                 std::to_string(r.runner->threadNumber()) + ": invalid descriptor " +
                                 std::to_string(stale);
    r.shutDown();
    EXPECT_EQ(log.count(expected), 1u);
}

// A reader parked on a wake source: called when the count reaches its
// threshold or the source wakes everyone, not for writes below it.
TEST_F(RunnerTest, ADataWaitCallsTheTaskOnceTheCountReachesItsThreshold)
{
    runnerWakeSource source(1000);
    probe p;
    std::atomic<uint64_t> threshold{1010};
    {
        startedRunner r;
        r.add(new scriptedTask(p, [&](int) {
            timeSliceResult res;
            res.m_dataWait = dataWait{&source, threshold.load()};
            return res;
        }));
        // Called once more at once: the first wait on a source that the
        // runner did not wait on yet is looked at again.
        ASSERT_TRUE(eventually([&] { return p.calls == 2 && source.targetCount() == 1; }));
        source.publish(1005);
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(p.calls, 2);
        threshold = 2000;
        source.publish(1010);
        ASSERT_TRUE(eventually([&] { return p.calls == 3; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(p.calls, 3);
        threshold = 1500;
        source.wakeAll();
        ASSERT_TRUE(eventually([&] { return p.calls == 4; }));
        // Woken at 1999, the task asks for 1500 again: a threshold the count
        // has reached already brings no wake-up, the runner calls it at once.
        source.publish(1999);
        ASSERT_TRUE(eventually([&] { return p.calls >= 6; }));
    }
    // The runner forgot the source with its last task.
    EXPECT_EQ(source.targetCount(), 0u);
}

TEST_F(RunnerTest, WakeTaskCallsATaskThatWaitsOnAQuietSocket)
{
    probe p;
    coretest::socketPair quiet;
    startedRunner r;
    runnable *task = new scriptedTask(p, [&quiet](int) {
        timeSliceResult res;
        res.m_readSet.insert(quiet.ours);
        res.m_timeoutSeconds = 60;
        return res;
    });
    r.add(task);
    ASSERT_TRUE(eventually([&] { return p.calls == 1; }));
    r.runner->wakeTask(task);
    EXPECT_TRUE(eventually([&] { return p.calls == 2; }));
}

// A task may close its socket and open another that gets the same number;
// the runner must wait on the new one, not on a registration the kernel
// dropped with the old one.
TEST_F(RunnerTest, ASocketReopenedUnderTheSameNumberIsStillWaitedOn)
{
    probe p;
    auto first = std::make_unique<coretest::socketPair>();
    coretest::socketPair second;
    const int number = first->ours;
    startedRunner r;
    r.add(new scriptedTask(p, [&](int call) -> timeSliceResult {
        if (call == 2) {
            // The first pair goes; the second takes over its number.
            EXPECT_EQ(dup2(second.ours, number), number) << "dup2";
            ::close(second.ours);
            second.ours = number;
            first->ours = -1;
        }
        char byte;
        while (::recv(number, &byte, 1, MSG_DONTWAIT) == 1) {
        }
        timeSliceResult res;
        res.m_readSet.insert(number);
        return res;
    }));
    ASSERT_TRUE(eventually([&] { return p.calls == 1; }));
    first->send("a");
    ASSERT_TRUE(eventually([&] { return p.calls == 2; }));
    first.reset();
    std::this_thread::sleep_for(20ms);
    const int before = p.calls;
    second.send("b");
    EXPECT_TRUE(eventually([&] { return p.calls > before; }));
}

} // namespace
