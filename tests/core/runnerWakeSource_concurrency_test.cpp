// A runner's wake-ups from a stream's wake source while a wake-all runs on
// another thread (also run under ThreadSanitizer). Each case holds one
// interleaving in place: the wake-all is paused between its steps by its
// test hook, and the runner's state is read from /proc (asleep in its epoll
// wait, and how often it went to sleep), so nothing here hopes for a timing.
#include "core/runnerWakeSource.h"
#include "core/threadedRunner.h"
#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using coretest::eventually;

namespace {

// What a reader did, kept outside the task so that it outlives it.
struct readerRecord {
    std::atomic<int> calls{0};
    std::atomic<pid_t> thread{0};
    std::atomic<bool> deleted{false};
};

// A reader whose data wait is the test's script of its call number (from
// 1); a wait without a source ends it.
class scriptedReader : public runnable {
public:
    scriptedReader(readerRecord &record, std::function<dataWait(int)> script)
        : m_record(record), m_script(std::move(script))
    {
    }
    ~scriptedReader() override { m_record.deleted = true; }
    uniString::utf8 name() const override { return "scriptedReader"; }
    timeSliceResult timeSlice() override
    {
        m_record.thread = static_cast<pid_t>(syscall(SYS_gettid));
        const dataWait wait = m_script(++m_record.calls);
        if (!wait.source)
            return timeSliceResult::done();
        timeSliceResult result;
        result.m_dataWait = wait;
        return result;
    }

private:
    readerRecord &m_record;
    std::function<dataWait(int)> m_script;
};

std::string taskFile(pid_t thread, const char *name)
{
    return "/proc/self/task/" + std::to_string(thread) + "/" + name;
}

// True while the thread sleeps in an epoll wait: a runner that armed all it
// will and waits ("running" when it is not in a system call that sleeps).
bool asleepInWait(pid_t thread)
{
    std::ifstream in(taskFile(thread, "syscall"));
    long number = -1;
    if (!(in >> number))
        return false;
#ifdef SYS_epoll_wait
    if (number == SYS_epoll_wait)
        return true;
#endif
    return number == SYS_epoll_pwait || number == SYS_epoll_pwait2;
}

// How often the thread went to sleep.
long sleepsOf(pid_t thread)
{
    std::ifstream in(taskFile(thread, "status"));
    std::string key;
    long value = -1;
    while (in >> key)
        if (key == "voluntary_ctxt_switches:" && in >> value)
            break;
    return value;
}

// Holds a wake-all at one of its steps until let go.
struct wakeAllPause {
    runnerWakeSource &source;
    std::atomic<bool> held{false};
    std::atomic<bool> go{false};

    wakeAllPause(runnerWakeSource &s, runnerWakeSource::wakeAllStep at) : source(s)
    {
        source.setWakeAllHook([this, at](runnerWakeSource::wakeAllStep step) {
            if (step != at)
                return;
            held = true;
            while (!go)
                std::this_thread::yield();
        });
    }
    ~wakeAllPause() { source.setWakeAllHook(nullptr); }
};

class RunnerWakeRaces : public ::testing::Test {
protected:
    coretest::logCapture log;
};

// The runner is awake (woken by something else) while a wake-all has raised
// the generation but woken nobody yet: it runs its reader, which parks
// again on a new threshold, arms it and sleeps. The wake-all then ends, the
// runner hears it and sleeps again; a write that reaches the threshold must
// still wake it.
TEST_F(RunnerWakeRaces, AWriteWakesARunnerThatArmedWhileAWakeAllWasUnderWay)
{
    runnerWakeSource source(1000);
    readerRecord reader;
    std::atomic<uint64_t> threshold{1010};
    coretest::runnerPool pool(1);
    threadedRunner &runner = *pool.runners[0];
    auto *task = new scriptedReader(reader, [&](int) { return dataWait{&source, threshold.load()}; });
    ASSERT_TRUE(runner.addRunnable(task));
    ASSERT_TRUE(eventually([&] { return reader.calls >= 1 && asleepInWait(reader.thread); }));
    const int parked = reader.calls;

    wakeAllPause pause(source, runnerWakeSource::wakeAllStep::raised);
    std::thread wakeAll([&] { source.wakeAll(); });
    ASSERT_TRUE(eventually([&] { return pause.held.load(); }));
    threshold = 1020;
    runner.wakeTask(task);
    ASSERT_TRUE(eventually([&] { return reader.calls == parked + 1 && asleepInWait(reader.thread); }));
    const long sleeps = sleepsOf(reader.thread);
    pause.go = true;
    wakeAll.join();
    ASSERT_TRUE(eventually([&] { return sleepsOf(reader.thread) > sleeps && asleepInWait(reader.thread); }));
    EXPECT_EQ(reader.calls, parked + 1);

    threshold = 5000;   // once woken
    source.publish(1020);
    EXPECT_TRUE(eventually([&] { return reader.calls == parked + 2; })) << "the runner's arm was lost";
}

// A reader checks its stream's source, and the source goes before the
// runner parks it: the wake-all that announces the loss comes between the
// reader's check and its runner's join. The reader must hear of it.
TEST_F(RunnerWakeRaces, ASourceLostBetweenAReadersCheckAndItsJoinWakesTheReader)
{
    for (const bool groupExists : {false, true}) {
        SCOPED_TRACE(groupExists ? "a reader joins its runner's group" : "the first reader of the source on its runner");
        runnerWakeSource source(1000);
        std::atomic<bool> sourceUp{true};
        coretest::runnerPool pool(1);
        threadedRunner &runner = *pool.runners[0];
        readerRecord other;
        if (groupExists) {
            ASSERT_TRUE(runner.addRunnable(new scriptedReader(other, [&](int) { return dataWait{&source, 5000}; })));
            ASSERT_TRUE(eventually([&] { return other.calls >= 1 && asleepInWait(other.thread); }));
        }
        readerRecord reader;
        ASSERT_TRUE(runner.addRunnable(new scriptedReader(reader, [&](int) {
            if (!sourceUp)
                return dataWait{};
            // The loss, between the check just made and the join that
            // follows this slice.
            sourceUp = false;
            source.wakeAll();
            return dataWait{&source, 2000};
        })));
        EXPECT_TRUE(eventually([&] { return reader.deleted.load(); })) << "the reader slept through the loss";
        EXPECT_EQ(reader.calls, 2);
    }
}

} // namespace
