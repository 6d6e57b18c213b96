#pragma once
// A counter that one writer raises and that wakes runner threads, not single
// readers: a stream ring's published byte total. Each runner with readers
// parked on the counter joins once and gets a slot of its own, which it arms
// with the lowest count any of its readers waits for; a publish that reaches
// an armed count wakes that runner once and leaves its slot disarmed until
// it arms again. So one write costs the writer a look at each slot (one per
// runner) when no runner is due, and at most one wake-up per runner
// otherwise, however many readers wait.
//
//   writer:  count := c (seq_cst)       then  reads each slot (seq_cst)
//   runner:  slot := t (seq_cst)        then  reads count     (seq_cst)  [arm]
//
// Either the writer sees the runner's threshold and wakes it, or the runner
// sees the new count when it arms: no wake-up is lost between the two. The
// writer disarms a slot with a compare-and-swap, so a slot armed again
// meanwhile is looked at anew, and a wake-up is never doubled.
//
//   wakeAll: every slot := notArmed  then  generation += 1 (release)  then  wakes every target
//   runner:  slot := t                then  reads generation (acquire); on a change it runs all
//            its readers and arms anew, whatever it armed before
//
// A runner that arms before wakeAll's disarm loses that arm, but the raise
// comes after the disarm and the wake after the raise, so the runner sees
// the new generation (at the latest when woken) and arms again. A runner
// that saw the new generation arms after the disarm (which is ordered
// before the raise it read), so its arm stays. The other order, raise first
// and disarm after, loses a wake-up: a runner awake already sees the raise,
// parks its readers again and arms before wakeAll reaches its slot; the
// disarm wipes that arm, and the runner, which arms only when its lowest
// threshold changes, holds it armed, so the write that reaches it wakes
// nobody.
//
// Arming takes no lock: a runner writes only its own slot, so runners never
// queue on each other to arm. Joining, leaving, the wake-up itself and
// wakeAll take m_lock, which keeps a target alive while it is woken (a
// target leaves before it goes); with batching readers those are rare.
//
// Threads: publish from the one writer; wakeAll from any thread; join, arm
// and forget from each target's own thread. A target's wakeUp is called with
// m_lock held, so it must only signal (it must not call back into this
// object).
#include "platform/mutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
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

    // One target's place; it stays where it is while the target is joined.
    // Its own cache line: the writer reads every slot, each runner writes one.
    struct alignas(64) slot {
        std::atomic<wakeTarget *> target{nullptr};   // written under m_lock
        std::atomic<uint64_t> threshold{notArmed};
    };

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
    // Wakes every joined target, armed or not (the stream lost its source,
    // died, or a reader must look at its state at once).
    void wakeAll();

    // The points between wakeAll's steps, in this order.
    enum class wakeAllStep { disarmed, raised };
    // Tests only: called by wakeAll at each step with m_lock held, so that a
    // test can hold it there while a runner arms. Unset, it costs a test.
    void setWakeAllHook(std::function<void(wakeAllStep)> hook);

    // The target's thread. join registers the target (once; again gives the
    // same slot), disarmed: it hears wakeAll only. Throws std::bad_alloc.
    slot &join(wakeTarget &target);
    // Lock-free. Sets the slot's threshold (notArmed: wakeAll only) and
    // returns the count read after it: when that already reaches the
    // threshold, no wake-up will come for it and the caller goes on at once.
    uint64_t arm(slot &s, uint64_t threshold) noexcept;
    void forget(slot &s);

    // The same by target, for callers that keep no slot: join (when new)
    // and arm; forget is a no-op for a target that is not joined.
    uint64_t arm(wakeTarget &target, uint64_t threshold);
    void forget(wakeTarget &target);

    size_t targetCount() const;

private:
    static constexpr size_t blockSlots = 16;
    // Slots come in blocks that stay until the source goes, so the writer
    // walks them without a lock while targets join and leave.
    struct block {
        slot slots[blockSlots];
        std::atomic<block *> next{nullptr};
    };
    // m_lock held (the writer walks the blocks on its own). Calls f on each
    // slot until it returns true; that slot, or null.
    template <typename Block, typename F>
    static auto findSlot(Block &first, F f) noexcept -> decltype(&first.slots[0]);
    slot *slotOf(const wakeTarget &target) noexcept;
    static void leave(slot &s) noexcept;
    void wake(slot &s);

    std::atomic<uint64_t> m_count;
    std::atomic<uint64_t> m_generation{0};

    mutable Qel_namespace::mutex m_lock;
    std::function<void(wakeAllStep)> m_wakeAllHook;   // guarded by m_lock
    block m_first;
    // Guarded by m_lock: the blocks after the first (linked through next in
    // this order), owned here; more than 16 runners on one source are rare.
    std::vector<std::unique_ptr<block>> m_more;
};
