#include "core/threadedRunner.h"

#include "config/config.h"
#include "core/globals.h"
#include "platform/errnoText.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <stdexcept>

namespace {

// The runner registry, ordered by address; registry order below means this.
Qel_namespace::mutex runnersLock;
std::set<threadedRunner *> runners;   // guarded by runnersLock
uint32_t runnerCount = 0;             // guarded by runnersLock

// Pause after a failed wait, so that a descriptor that keeps failing the
// wait (closed behind the runner's back) cannot make the runner spin.
constexpr int32_t waitFailureBackoffMicroseconds = 100000;

bool debugOn()
{
    return g_config.threadRunnerDebug();
}

// The wait of a pass for ppoll. A merged time-out of zero means no limit, and
// then no timespec is passed at all.
timespec toTimespec(int64_t microseconds)
{
    timespec ts;
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
    ts.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    return ts;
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
    m_signal.set();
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
    m_signal.set();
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
    m_signal.set();
    logDebug("Removing", task, "from");
    return true;
}

void threadedRunner::stop(bool value)
{
    stackLock hold(m_lock);
    m_stop = value;
    m_signal.set();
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
    threadedRunner *best = nullptr;
    unsigned bestLoad = 0;
    for (threadedRunner *runner : runners) {
        const unsigned load = runner->load();
        if (debug)
            Qel_logger::postDebug("[THREADRUNNER] thread " + toString(runner->m_threadNumber) +
                                  " amt=" + toString(load));
        // A stopping runner, or one whose thread died, would only refuse.
        if (runner->isStopping())
            continue;
        if (!best || load < bestLoad) {
            best = runner;
            bestLoad = load;
        }
    }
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

int threadedRunner::operator()()
{
    threadBody();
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
        while (!stopping) {
            std::set<int> readSet, writeSet;
            int64_t waitMicroseconds = 0;
            runTasks(readSet, writeSet, waitMicroseconds);
            readSet.insert(m_signal.getReadFd());
            wait(readSet, writeSet, waitMicroseconds);
            stopping = endPass();
        }
    } catch (const std::exception &e) {
        Qel_logger::postError(uniString::utf8("[THREADRUNNER] ") + e.what());
    } catch (...) {
        Qel_logger::postError("[THREADRUNNER] Unknown exception");
    }
    deleteAllRunnables();
}

void threadedRunner::runTasks(std::set<int> &readSet, std::set<int> &writeSet, int64_t &waitMicroseconds)
{
    for (runnable *task : m_runnables)
        runTask(task, readSet, writeSet, waitMicroseconds);
}

void threadedRunner::runTask(runnable *task, std::set<int> &readSet, std::set<int> &writeSet,
                             int64_t &waitMicroseconds)
{
    timeSliceResult result;
    do {
        result.reset();
        bool failed = false;
        try {
            result = task->timeSlice();
        } catch (const std::exception &e) {
            Qel_logger::postError(e.what());
            result.reset();
            failed = true;
        }
        // Any other exception leaves the passes: the runner cannot tell what
        // state the task, or anything it touched, is left in.
        if (result.m_done || failed) {
            removeRunnable(task);
        } else if (!result.m_runAgain) {
            readSet.insert(result.m_readSet.begin(), result.m_readSet.end());
            writeSet.insert(result.m_writeSet.begin(), result.m_writeSet.end());
            // The longest wait wins: every task is called in every pass and
            // measures its own deadlines, so waking early only costs a pass.
            waitMicroseconds = std::max(waitMicroseconds, timeoutMicroseconds(result));
        }
    } while (result.m_runAgain);
}

void threadedRunner::wait(const std::set<int> &readSet, const std::set<int> &writeSet,
                          int64_t waitMicroseconds)
{
    // poll, not select: descriptors of 1024 and above are normal on a busy
    // server and would overrun a select set.
    std::vector<pollfd> watched;
    watched.reserve(readSet.size() + writeSet.size());
    auto readIt = readSet.begin();
    auto writeIt = writeSet.begin();
    while (readIt != readSet.end() || writeIt != writeSet.end()) {
        int fd;
        short events = 0;
        if (writeIt == writeSet.end() || (readIt != readSet.end() && *readIt < *writeIt)) {
            fd = *readIt++;
            events = POLLIN | POLLPRI;
        } else if (readIt == readSet.end() || *writeIt < *readIt) {
            fd = *writeIt++;
            events = POLLOUT | POLLPRI;
        } else {
            fd = *readIt++;
            ++writeIt;
            events = POLLIN | POLLOUT | POLLPRI;
        }
        if (fd < 0)
            continue;
        watched.push_back(pollfd{fd, events, 0});
    }

    const timespec limit = toTimespec(waitMicroseconds);
    const int ready = ppoll(watched.data(), watched.size(), waitMicroseconds > 0 ? &limit : nullptr, nullptr);
    if (ready < 0) {
        const int err = errno;
        if (err != EINTR)
            reportWaitFailure(errnoText(err));
        return;
    }
    // poll reports a closed descriptor instead of failing, and would report
    // it again at once on every pass.
    for (const pollfd &p : watched)
        if (p.revents & POLLNVAL) {
            reportWaitFailure("invalid descriptor " + toString(p.fd));
            return;
        }
    m_waitFailing = false;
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
    bool stopping;
    {
        stackLock hold(m_lock);
        m_runnables.insert(m_pendingAdd.begin(), m_pendingAdd.end());
        m_pendingAdd.clear();
        for (runnable *task : m_pendingRemove)
            m_runnables.erase(task);
        finished.swap(m_pendingRemove);
        stopping = m_stop;
        m_signal.clear();
    }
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
    }
    for (runnable *task : owned)
        delete task;
}
