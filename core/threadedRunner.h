#pragma once
// Runner threads. Each runner owns a set of tasks; in every pass it calls
// each task's timeSlice once and then waits (poll) on the union of the
// descriptors its tasks named and its own wake-up pipe, for the longest
// time-out any of them asked for. New tasks go to the least-loaded runner.
//
// Locking: runnersLock (the registry) before any runner's m_lock. A runner
// does not hold m_lock while it calls time slices, so a task may schedule
// another task from its time slice, even onto its own runner. Finished tasks
// are deleted by the runner thread without any lock held.
#include "core/runnable.h"
#include "platform/Tthread.h"
#include "platform/mutex.h"
#include "platform/nullLock.h"
#include "platform/pipeDrivenSignal.h"

#include <cstdint>
#include <set>
#include <vector>

class threadedRunner : public Tthread<vthread_stub> {
public:
    // Registers the runner; the owner starts its thread with start().
    threadedRunner();
    // Stops and joins a thread still running, deletes any task the runner
    // still owns, then unregisters the runner.
    ~threadedRunner() override;

    // Any thread. False for a null task or a stopping runner; true when the
    // runner now owns the task.
    bool addRunnable(runnable *task);
    bool addRunnables(const std::set<runnable *> &tasks);
    // Marks an active task for removal (and deletion) at the end of the pass.
    bool removeRunnable(runnable *task);
    // True makes the thread end after its current pass, deleting its tasks.
    void stop(bool value);
    // Active plus pending tasks, minus those pending removal.
    unsigned load();
    // True once the runner refuses tasks: stopped, or its thread ended.
    bool isStopping();
    uint32_t threadNumber() const noexcept { return m_threadNumber; }

    // Places a task on the runner with the smallest load (the first of equal
    // loads in registry order), else on any runner that takes it. False when
    // none does: the caller still owns the task.
    static bool scheduleRunnable(runnable *task);
    static bool unscheduleRunnable(runnable *task);

private:
    int operator()() override;
    void requestThreadStop() override { stop(true); }

    void threadBody();
    // One call of every task; fills the pass's wait.
    void runTasks(std::set<int> &readSet, std::set<int> &writeSet, int64_t &waitMicroseconds);
    // Calls one task until it no longer asks to run again.
    void runTask(runnable *task, std::set<int> &readSet, std::set<int> &writeSet,
                 int64_t &waitMicroseconds);
    void wait(const std::set<int> &readSet, const std::set<int> &writeSet, int64_t waitMicroseconds);
    void reportWaitFailure(const std::string &text);
    // Applies the additions and removals of the pass; true when stopping.
    bool endPass();
    void deleteAllRunnables();
    void logDebug(const char *action, runnable *task, const char *preposition);

    Qel_namespace::mutex m_lock;
    pipeDrivenSignal<nullLock> m_signal;  // set and cleared under m_lock
    bool m_stop = false;                  // guarded by m_lock
    bool m_ended = false;                 // guarded by m_lock: the thread's tasks are gone
    std::set<runnable *> m_pendingAdd;    // guarded by m_lock
    std::set<runnable *> m_pendingRemove; // guarded by m_lock; a subset of m_runnables
    // Changed under m_lock, and only by the runner thread, which alone may
    // read it without the lock.
    std::set<runnable *> m_runnables;
    uint32_t m_threadNumber = 0;
    bool m_waitFailing = false;           // runner thread only: last wait failed
};
