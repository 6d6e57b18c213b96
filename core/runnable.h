#pragma once
// The task model. Every network-facing activity is a task that advances its
// own state machine one step per time slice and never blocks: all waiting is
// expressed in the timeSliceResult it returns, and its runner (threadedRunner)
// does the waiting for all its tasks at once.
#include "platform/utf8.h"

#include <atomic>
#include <cstdint>
#include <set>

class runnerWakeSource;
class runnable;

// A wait on a counter that another thread raises (a reader at the live edge
// of a stream ring): the runner calls the task again once the counter has
// reached the threshold, or when the source wakes all its waiters. A task
// keeps the source alive (holds its stream) while its latest result names
// it, and until the runner deleted the task.
struct dataWait {
    runnerWakeSource *source = nullptr;
    uint64_t threshold = 0;
};

// What one time slice asks of its runner. A plain value.
class timeSliceResult {
public:
    std::set<int> m_readSet;          // descriptors to wait on for reading
    std::set<int> m_writeSet;         // descriptors to wait on for writing
    bool m_done = false;              // finished: the runner removes and deletes the task
    // Call again after this long even when no descriptor became ready.
    // (0, 0), or anything below it, asks for no time-out.
    int32_t m_timeoutSeconds = 0;
    int32_t m_timeoutMicroseconds = 0;
    bool m_runAgain = false;          // call again at once, before the runner waits
    dataWait m_dataWait;              // also call again once its source reaches the threshold

    void reset() { *this = timeSliceResult(); }

    // Wait for one socket to become readable (or writable), for at most
    // seconds (0 or less: without a time-out).
    static timeSliceResult socketWait(int socket, bool readable, int seconds)
    {
        timeSliceResult r;
        (readable ? r.m_readSet : r.m_writeSet).insert(socket);
        if (seconds > 0)
            r.m_timeoutSeconds = seconds;
        return r;
    }

    // The result that ends a task.
    static timeSliceResult done()
    {
        timeSliceResult r;
        r.m_done = true;
        return r;
    }
};

// The time-out of a result in microseconds; 0 when it asks for none.
int64_t timeoutMicroseconds(const timeSliceResult &result) noexcept;

// Base of every task. A task has one owner, its runner, which deletes it
// through this base; only that runner's thread calls timeSlice.
class runnable {
public:
    runnable() = default;
    runnable(const runnable &) = delete;
    runnable &operator=(const runnable &) = delete;
    virtual ~runnable() = default;

    // One step; returns promptly. A standard exception ends the task (its
    // text is logged as an error), so handlers start their texts with their
    // log prefix.
    virtual timeSliceResult timeSlice() = 0;
    // The class name, for the runners' debug messages.
    virtual uniString::utf8 name() const = 0;
    // True when every descriptor the task's results name stays the same open
    // socket for as long as the task names it (it never closes one and opens
    // another under the same number while running). The runner then keeps
    // such a descriptor in its wait set from one slice to the next instead of
    // arming it again after every slice.
    virtual bool keepsDescriptors() const noexcept { return false; }
    // True for the many small tasks of one kind (listeners) that are best
    // gathered on a few runners while they are few: each runner then wakes
    // once for many of them. scheduleRunnable places such a task on the
    // first runner that has room, and on the least loaded once none has.
    virtual bool packsWithOthers() const noexcept { return false; }
};

// Brings a task's next time slice forward from another thread.
class taskWaker {
public:
    // Any thread; the task is called at the runner's next pass (once more
    // if it is gone by then: a waker must tolerate a stale task pointer by
    // ignoring tasks it no longer owns).
    virtual void wakeTask(runnable *task) noexcept = 0;

protected:
    ~taskWaker() = default;
};

// Second base of the listener handlers: the statistics kick a listener
// through it from any thread; the handler's runner tests the flag at the
// start of each time slice. A handler that told its runner (setKickWaker) is
// called at once after a kick even while it waits on a quiet socket.
class clientProtocol {
public:
    clientProtocol() = default;
    clientProtocol(const clientProtocol &) = delete;
    clientProtocol &operator=(const clientProtocol &) = delete;
    virtual ~clientProtocol() = default;

    // Touches the handler only before the flag is set: from then on its
    // runner may end and delete it at any moment. The waker gets the task's
    // address only, and ignores it when the task is gone.
    void kick() noexcept
    {
        taskWaker *waker = m_waker.load(std::memory_order_acquire);
        runnable *task = waker ? m_wakeTask : nullptr;
        m_kicked.store(true);
        if (waker)
            waker->wakeTask(task);
    }
    bool kicked() const noexcept { return m_kicked.load(); }

    // The handler's own thread, once: the runner that runs it and the task
    // it is there.
    void setKickWaker(taskWaker *waker, runnable *task) noexcept
    {
        m_wakeTask = task;
        m_waker.store(waker, std::memory_order_release);
    }
    bool hasKickWaker() const noexcept { return m_waker.load(std::memory_order_relaxed) != nullptr; }

protected:
    std::atomic<bool> m_kicked{false};

private:
    std::atomic<taskWaker *> m_waker{nullptr};
    runnable *m_wakeTask = nullptr;   // written before m_waker, read after it
};
