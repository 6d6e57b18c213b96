#include "core/threadedRunner.h"

#include "config/config.h"
#include "core/globals.h"
#include "platform/errnoText.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace {

// The runner registry, ordered by address; registry order below means this.
Qel_namespace::mutex runnersLock;
std::set<threadedRunner *> runners;   // guarded by runnersLock
uint32_t runnerCount = 0;             // guarded by runnersLock

// The runner of the calling thread (set for its whole body), and the task
// whose slice it runs.
thread_local threadedRunner *t_currentRunner = nullptr;
thread_local runnable *t_currentTask = nullptr;

// Pause after a failed wait, so that a descriptor that keeps failing the
// wait (closed behind the runner's back) cannot make the runner spin.
constexpr int32_t waitFailureBackoffMicroseconds = 100000;

// How long one task may keep running again within a pass before the runner
// serves its other ready tasks and its wait set: whichever comes first. A
// state chain driven by peer input (acknowledgements, a full socket) would
// otherwise hold the runner, and with it every task on it.
constexpr int runAgainSliceBudget = 32;
constexpr auto runAgainTimeBudget = std::chrono::microseconds(1000);

bool debugOn()
{
    return g_config.threadRunnerDebug();
}

} // namespace

threadedRunner::threadedRunner()
{
    stackLock hold(runnersLock);
    runners.insert(this);
    m_threadNumber = runnerCount++;
}

threadedRunner::~threadedRunner()
{
    // The body uses this object's fields, so it must end before they go.
    stopThread();
    // Its last act deleted its tasks; a runner that never ran still owns
    // what was given to it.
    deleteAllRunnables();
    stackLock hold(runnersLock);
    runners.erase(this);
}

void threadedRunner::logDebug(const char *action, runnable *task, const char *preposition)
{
    if (debugOn())
        Qel_logger::postDebug(uniString::utf8("[THREADRUNNER] ") + action + " " + task->name() + " " +
                              preposition + " thread " + toString(m_threadNumber));
}

bool threadedRunner::addRunnable(runnable *task)
{
    if (!task)
        return false;
    stackLock hold(m_lock);
    if (m_stop || m_ended)
        return false;
    m_pendingAdd.insert(task);
    m_waitSet.wake();
    logDebug("Adding", task, "to");
    return true;
}

bool threadedRunner::addRunnables(const std::set<runnable *> &tasks)
{
    stackLock hold(m_lock);
    if (m_stop || m_ended)
        return false;
    for (runnable *task : tasks) {
        if (!task)
            continue;
        m_pendingAdd.insert(task);
        logDebug("Adding", task, "to");
    }
    m_waitSet.wake();
    return true;
}

bool threadedRunner::removeRunnable(runnable *task)
{
    if (!task)
        return false;
    stackLock hold(m_lock);
    if (m_runnables.find(task) == m_runnables.end())
        return false;
    m_pendingRemove.insert(task);
    m_waitSet.wake();
    logDebug("Removing", task, "from");
    return true;
}

void threadedRunner::stop(bool value)
{
    stackLock hold(m_lock);
    m_stop = value;
    m_waitSet.wake();
}

unsigned threadedRunner::load()
{
    stackLock hold(m_lock);
    const size_t held = m_runnables.size() + m_pendingAdd.size();
    return held > m_pendingRemove.size() ? static_cast<unsigned>(held - m_pendingRemove.size()) : 0;
}

bool threadedRunner::isStopping()
{
    stackLock hold(m_lock);
    return m_stop || m_ended;
}

bool threadedRunner::scheduleRunnable(runnable *task)
{
    if (!task)
        return false;
    stackLock hold(runnersLock);
    const bool debug = debugOn();
    const bool packs = task->packsWithOthers();
    threadedRunner *best = nullptr;
    threadedRunner *withRoom = nullptr;
    unsigned bestLoad = 0;
    for (threadedRunner *runner : runners) {
        const unsigned load = runner->load();
        if (debug)
            Qel_logger::postDebug("[THREADRUNNER] thread " + toString(runner->m_threadNumber) +
                                  " amt=" + toString(load));
        // A stopping runner, or one whose thread died, would only refuse.
        if (runner->isStopping())
            continue;
        if (packs && !withRoom && load < packedLoad)
            withRoom = runner;
        if (!best || load < bestLoad) {
            best = runner;
            bestLoad = load;
        }
    }
    if (withRoom)
        best = withRoom;
    if (best && best->addRunnable(task))
        return true;
    if (debug)
        Qel_logger::postDebug("[THREADRUNNER] schedule failure, trying any thread");
    for (threadedRunner *runner : runners)
        if (runner->addRunnable(task))
            return true;
    return false;
}

bool threadedRunner::unscheduleRunnable(runnable *task)
{
    stackLock hold(runnersLock);
    for (threadedRunner *runner : runners)
        if (runner->removeRunnable(task))
            return true;
    return false;
}

threadedRunner *threadedRunner::current() noexcept
{
    return t_currentRunner;
}

runnable *threadedRunner::currentTask() noexcept
{
    return t_currentTask;
}

void threadedRunner::wakeTask(runnable *task) noexcept
{
    try {
        stackLock hold(m_lock);
        if (m_ended)
            return;
        m_wakeTasks.push_back(task);
        m_waitSet.wake();
    } catch (...) {
        // Only a broken lock gets here; the task then waits for its own
        // descriptor or time-out, as every task did before.
    }
}

int threadedRunner::operator()()
{
    t_currentRunner = this;
    threadBody();
    t_currentRunner = nullptr;
    t_currentTask = nullptr;
    return 0;
}

void threadedRunner::threadBody()
{
    try {
        bool stopping;
        {
            stackLock hold(m_lock);
            stopping = m_stop;
        }
        std::vector<runnable *> ready;
        while (!stopping) {
            m_waitSet.takeReady(ready);
            putYieldedLast(ready);
            runTasks(ready);
            std::string failure;
            if (!m_waitSet.wait(failure) && m_passFailure.empty())
                m_passFailure = failure;
            if (m_passFailure.empty()) {
                m_waitFailing = false;
            } else {
                reportWaitFailure(m_passFailure);
                m_passFailure.clear();
            }
            stopping = endPass();
        }
    } catch (const std::exception &e) {
        Qel_logger::postError(uniString::utf8("[THREADRUNNER] ") + e.what());
    } catch (...) {
        Qel_logger::postError("[THREADRUNNER] Unknown exception");
    }
    deleteAllRunnables();
}

void threadedRunner::runTasks(std::vector<runnable *> &ready)
{
    for (runnable *task : ready)
        runTask(task);
}

void threadedRunner::putYieldedLast(std::vector<runnable *> &ready)
{
    // Else a task that used up its budget at the end of one pass could use
    // another at the start of the next, before the others had their turn.
    if (m_yielded.empty())
        return;
    std::stable_partition(ready.begin(), ready.end(), [this](runnable *task) {
        return std::find(m_yielded.begin(), m_yielded.end(), task) == m_yielded.end();
    });
    m_yielded.clear();
}

void threadedRunner::runTask(runnable *task)
{
    timeSliceResult result;
    // Read only once the task asks to run again: most slices end in a wait,
    // and a clock read for each of them would cost every pass.
    std::chrono::steady_clock::time_point started;
    for (int slices = 1;; ++slices) {
        result.reset();
        bool failed = false;
        try {
            t_currentTask = task;
            result = task->timeSlice();
            t_currentTask = nullptr;
        } catch (const std::exception &e) {
            t_currentTask = nullptr;
            Qel_logger::postError(e.what());
            result.reset();
            failed = true;
        }
        // Any other exception leaves the passes: the runner cannot tell what
        // state the task, or anything it touched, is left in.
        if (result.m_done || failed) {
            removeRunnable(task);
            // Out of the wait set at once: a socket the task handed to a
            // successor on this runner must not stay armed for this one.
            m_waitSet.remove(task);
        } else if (!result.m_runAgain) {
            std::string failure;
            if (!m_waitSet.setWait(task, result, failure) && m_passFailure.empty())
                m_passFailure = failure;
        }
        if (!result.m_runAgain)
            return;
        const auto now = std::chrono::steady_clock::now();
        if (slices == 1)
            started = now;
        else if (slices >= runAgainSliceBudget || now - started >= runAgainTimeBudget) {
            // Still ready: the next pass calls it again without waiting for
            // its sockets, after the others had their turn.
            m_waitSet.markReady(task);
            m_yielded.push_back(task);
            return;
        }
    }
}

void threadedRunner::reportWaitFailure(const std::string &text)
{
    if (!m_waitFailing)
        Qel_logger::postError("[THREADRUNNER] Wait failed on thread " + toString(m_threadNumber) + ": " + text);
    m_waitFailing = true;
    selectSleep(0, waitFailureBackoffMicroseconds);
}

bool threadedRunner::endPass()
{
    std::set<runnable *> finished;
    std::vector<runnable *> added;
    std::vector<runnable *> woken;
    bool stopping;
    {
        stackLock hold(m_lock);
        added.assign(m_pendingAdd.begin(), m_pendingAdd.end());
        m_runnables.insert(m_pendingAdd.begin(), m_pendingAdd.end());
        m_pendingAdd.clear();
        for (runnable *task : m_pendingRemove)
            m_runnables.erase(task);
        finished.swap(m_pendingRemove);
        woken.swap(m_wakeTasks);
        stopping = m_stop;
    }
    for (runnable *task : added)
        m_waitSet.add(task);
    for (runnable *task : woken)
        m_waitSet.markReady(task);
    // Out of the wait set before the task goes: a reader's stream, and with
    // it the wake source the set may still name, goes with the task.
    for (runnable *task : finished)
        m_waitSet.remove(task);
    // Outside the lock: a task's destructor may release a stream or leave
    // the statistics, which take locks of their own.
    for (runnable *task : finished)
        delete task;
    return stopping;
}

void threadedRunner::deleteAllRunnables()
{
    std::set<runnable *> owned;
    {
        stackLock hold(m_lock);
        // Also after an exception ended the passes: from now on the runner
        // refuses tasks (even after a stop(false)), and it keeps no pointer
        // to a task it deletes.
        m_stop = true;
        m_ended = true;
        owned.swap(m_runnables);
        owned.insert(m_pendingAdd.begin(), m_pendingAdd.end());
        m_pendingAdd.clear();
        m_pendingRemove.clear();
        m_wakeTasks.clear();
    }
    for (runnable *task : owned)
        m_waitSet.remove(task);
    for (runnable *task : owned)
        delete task;
}
