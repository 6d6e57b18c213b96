#pragma once
// A counter that one writer raises and that wakes runner threads, not single
// readers: a stream ring's published byte total. Each runner with readers
// parked on the counter registers once (a wakeTarget) and arms itself with
// the lowest count any of its readers waits for; a publish that reaches an
// armed count wakes that runner once and leaves it disarmed until it arms
// again. So one write costs the writer one atomic load when no runner is due,
// and at most one wake-up per runner otherwise, however many readers wait.
//
//   writer:  count := c (seq_cst)      then  reads lowest (seq_cst)
//   runner:  lowest := t (seq_cst)     then  reads count  (seq_cst)  [arm]
//
// Either the writer sees the runner's threshold and wakes it, or the runner
// sees the new count when it arms: no wake-up is lost between the two.
//
// Threads: publish from the one writer; wakeAll from any thread; arm and
// forget from each target's own thread. The target list is guarded by
// m_lock; a target's wakeUp is called with m_lock held, so it must only
// signal (it must not call back into this object).
#include "platform/mutex.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

class wakeTarget {
public:
    // Any thread; must not block or throw.
    virtual void wakeUp() noexcept = 0;

protected:
    ~wakeTarget() = default;
};

class runnerWakeSource {
public:
    static constexpr uint64_t notArmed = std::numeric_limits<uint64_t>::max();

    explicit runnerWakeSource(uint64_t start) noexcept : m_count(start) {}
    runnerWakeSource(const runnerWakeSource &) = delete;
    runnerWakeSource &operator=(const runnerWakeSource &) = delete;
    ~runnerWakeSource();

    // Lock-free, any thread.
    uint64_t count() const noexcept { return m_count.load(std::memory_order_seq_cst); }
    // Bumped by every wakeAll: a target that sees it change runs every reader
    // it holds for this source, whatever their thresholds.
    uint64_t generation() const noexcept { return m_generation.load(std::memory_order_acquire); }

    // Writer only. Stores the new count (ordered between the writes before
    // and after it), then wakes every target whose threshold it reached;
    // those are disarmed.
    void publish(uint64_t count);
    // Wakes every registered target, armed or not (the stream lost its
    // source, died, or a reader must look at its state at once).
    void wakeAll();

    // The target's thread. Registers the target when it is new and sets its
    // threshold (notArmed: registered for wakeAll only). Returns the count
    // read after the threshold was set: when it already reaches the
    // threshold, no wake-up will come for it and the caller goes on at once.
    uint64_t arm(wakeTarget &target, uint64_t threshold);
    void forget(wakeTarget &target);

    size_t targetCount() const;

private:
    struct entry {
        wakeTarget *target;
        uint64_t threshold;
    };
    // m_lock held.
    void updateLowest() noexcept;

    std::atomic<uint64_t> m_count;
    std::atomic<uint64_t> m_generation{0};
    // The lowest armed threshold: the writer's test without the lock.
    std::atomic<uint64_t> m_lowest{notArmed};

    mutable Qel_namespace::mutex m_lock;
    std::vector<entry> m_entries;   // guarded by m_lock; one per registered runner, so a few
};
