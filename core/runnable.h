#pragma once
// The task model. Every network-facing activity is a task that advances its
// own state machine one step per time slice and never blocks: all waiting is
// expressed in the timeSliceResult it returns, and its runner (threadedRunner)
// does the waiting for all its tasks at once.
#include "platform/utf8.h"

#include <atomic>
#include <cstdint>
#include <set>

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

    void reset() { *this = timeSliceResult(); }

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
};

// Second base of the listener handlers: the statistics kick a listener
// through it from any thread; the handler's runner tests the flag at the
// start of each time slice.
class clientProtocol {
public:
    clientProtocol() = default;
    clientProtocol(const clientProtocol &) = delete;
    clientProtocol &operator=(const clientProtocol &) = delete;
    virtual ~clientProtocol() = default;

    void kick() noexcept { m_kicked.store(true); }
    bool kicked() const noexcept { return m_kicked.load(); }

protected:
    std::atomic<bool> m_kicked{false};
};
