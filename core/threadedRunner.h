#pragma once
// Runner threads. Each runner owns a set of tasks. In every pass it calls the
// time slice of each task that has something to do (a descriptor it named is
// ready, its time-out passed, the stream data it waits for arrived, it is
// new, or another thread woke it), then waits in its wait set (an epoll set,
// see core/runnerWaitSet.h) for the next such task. New tasks go to the
// least-loaded runner; listeners fill one runner after the other while they
// are few (scheduleRunnable). A task that keeps asking to run again yields
// to the others after a budget of slices and time.
//
// Locking: runnersLock (the registry) before any runner's m_lock. A runner
// does not hold m_lock while it calls time slices, so a task may schedule
// another task from its time slice, even onto its own runner. Finished tasks
// are deleted by the runner thread without any lock held.
#include "core/runnable.h"
#include "core/runnerWaitSet.h"
#include "platform/Tthread.h"
#include "platform/mutex.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class threadedRunner : public Tthread<vthread_stub>, public taskWaker {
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

    // Any thread: the task (if this runner still has it) is called at the
    // next pass, whatever it waits for.
    void wakeTask(runnable *task) noexcept override;
    // The runner whose thread calls this, from within a time slice; null on
    // any other thread. currentTask: the task whose slice runs.
    static threadedRunner *current() noexcept;
    static runnable *currentTask() noexcept;

    // Places a task on the runner with the smallest load (the first of equal
    // loads in registry order), else on any runner that takes it. False when
    // none does: the caller still owns the task. A task that packs with
    // others goes to the first runner in registry order whose load is below
    // packedLoad, and to the least loaded once every runner has that many.
    static bool scheduleRunnable(runnable *task);
    // A few hundred listeners per runner: at 2 sends a second each, a runner
    // stays far from busy, and its wake-ups serve many listeners at once.
    static constexpr unsigned packedLoad = 256;
    static bool unscheduleRunnable(runnable *task);

private:
    int operator()() override;
    void requestThreadStop() override { stop(true); }

    void threadBody();
    // Calls every ready task once, and again while it asks to run again,
    // within a budget of slices and time; a task over its budget stays ready
    // for the next pass.
    void runTasks(std::vector<runnable *> &ready);
    void runTask(runnable *task);
    // Moves the tasks that yielded in the last pass behind the others.
    void putYieldedLast(std::vector<runnable *> &ready);
    void reportWaitFailure(const std::string &text);
    // Applies the additions, removals and wake-ups of the pass; true when
    // stopping.
    bool endPass();
    void deleteAllRunnables();
    void logDebug(const char *action, runnable *task, const char *preposition);

    Qel_namespace::mutex m_lock;
    // Its wake-up descriptor takes any thread's wake(); the rest is the
    // runner thread's (and the destructor's, once the thread is gone).
    runnerWaitSet m_waitSet;
    bool m_stop = false;                  // guarded by m_lock
    bool m_ended = false;                 // guarded by m_lock: the thread's tasks are gone
    std::set<runnable *> m_pendingAdd;    // guarded by m_lock
    std::set<runnable *> m_pendingRemove; // guarded by m_lock; a subset of m_runnables
    std::vector<runnable *> m_wakeTasks;  // guarded by m_lock: woken by other threads
    // Changed under m_lock, and only by the runner thread, which alone may
    // read it without the lock.
    std::set<runnable *> m_runnables;
    uint32_t m_threadNumber = 0;
    bool m_waitFailing = false;           // runner thread only: the last pass failed to wait
    std::string m_passFailure;            // runner thread only: what failed in this pass
    // Runner thread only: the tasks that used up their run-again budget in
    // the last pass (compared, never followed: one may be gone).
    std::vector<runnable *> m_yielded;
};
