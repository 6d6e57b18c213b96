#pragma once
// One ring buffer of a stream: its storage, the running byte total, the
// positions at which frames (messages, or raw writes) begin, and the wake-ups
// of the readers that wait for data.
//
// One writer (the stream's source task) and any number of readers on any
// thread. The writer copies into the storage without a lock and then
// publishes the new total (an atomic, m_wake's count); readers read the total
// without a lock too, so a reader never contends with the writer or with the
// other readers to learn whether there is something new.
//
// Positions count bytes since the ring was made. Inside the ring they are
// 64-bit; readers see them modulo 2^32 (descriptor::total) and every
// comparison they make is a difference modulo 2^32, so the wrap is harmless.
//
//      total-size      total-size+P                               total
//  ---------|---------------|-------------------------------------|---------->
//           |  the writer's |  bytes a reader may still copy:     | the next
//           |  next piece   |  [r, total) for total-r <= size-P   | piece goes
//           |  lands here   |  (frame starts are kept only here)  | to total
//
//  P = writePiece(size): the writer never copies more than P bytes before it
//  publishes them, so while a reader copies from a position r with
//  total - r <= size - P, the piece being written cannot touch [r, total).
//  A reader farther behind has fallen behind (descriptor::hasFallenBehind)
//  and must start again from clientStartPosition().
//
//  A copy or a send can take longer than one piece (the thread may be
//  preempted), so a reader near the live edge (readableInPlace: the writer
//  would need half a ring to reach it) sends straight from the storage and
//  then asks intactFrom; one farther back copies first (copy), asks
//  intactFrom, and sends only a copy that passed. The total read after the
//  copy or send tells whether the writer could have reached those bytes.
//
// Waiting readers. A runner's reader at the live edge hands its runner a
// data wait (waitFor): the runner parks it and is woken by m_wake when the
// total reaches the wait's threshold (see core/runnerWakeSource.h). The
// older form, a pipe signal per reader in the waiter set, remains for readers
// outside a runner (tests, tools); the writer touches that set only while it
// holds a signal.
//
// Lock order: m_lock, the waiter set's lock and m_wake's lock are never held
// together; a signal's own lock is taken inside the waiter set's lock.
#include "core/runnable.h"
#include "core/runnerWakeSource.h"
#include "platform/mutex.h"
#include "platform/pipeDrivenSignal.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>

class streamRing {
public:
    using signal = pipeDrivenSignal<Qel_namespace::mutex>;

    // The most the writer copies before it publishes the bytes: a quarter of
    // the ring, at most 16384 bytes, at least one byte.
    static constexpr uint32_t maxWritePiece = 16384;
    static uint32_t writePiece(uint32_t size) noexcept;

    // A copy of the ring's state for one reader; `data` stays valid while the
    // reader holds its reference on the stream.
    struct descriptor {
        uint8_t *data = nullptr;
        uint32_t total = 0;   // bytes written since creation, modulo 2^32
        uint32_t mask = 0;    // size - 1
        uint32_t size = 0;    // a power of two

        // The bytes from position up to total.
        uint32_t available(uint32_t position) const noexcept { return total - position; }
        // True when the bytes at position may be overwritten while they are
        // copied (also for a position ahead of total): start again.
        bool hasFallenBehind(uint32_t position) const noexcept
        {
            return available(position) > size - writePiece(size);
        }
    };

    // Signals of waiting readers outside a runner. The store does not own
    // them: a reader removes its signal before it destroys it.
    class waiterSet {
    public:
        waiterSet() = default;
        waiterSet(const waiterSet &) = delete;
        waiterSet &operator=(const waiterSet &) = delete;

        void add(signal &s);
        void remove(signal &s);
        // Sets every signal; they stay in the set. Returns how many there are.
        // Linear in the number of waiters; called once per write, and without
        // the lock when the set is empty.
        size_t setAll();
        size_t size() const;

    private:
        mutable Qel_namespace::mutex m_lock;
        std::set<signal *> m_signals;   // guarded by m_lock
        std::atomic<size_t> m_size{0};  // m_signals.size(), for the empty test
    };

    // size: a power of two, at least 2. startTotal: the total the ring starts
    // at (0 in service; tests start near the 2^32 wrap). Throws std::bad_alloc.
    explicit streamRing(uint32_t size, uint32_t startTotal = 0);
    streamRing(const streamRing &) = delete;
    streamRing &operator=(const streamRing &) = delete;

    uint32_t size() const noexcept { return m_size; }
    // Lock-free.
    descriptor getDescriptor() const noexcept;
    // The 64-bit total. It starts 2^32 above the visible total, so that every
    // position a reader can name widens to a value above 0.
    uint64_t total() const noexcept { return m_wake.count(); }
    // The 64-bit position that a reader's 32-bit position names, taken as
    // lying within 2^31 bytes of the given 64-bit total.
    static uint64_t widen(uint32_t position, uint64_t total) noexcept;

    // Writer thread only. An empty write changes nothing. With frameStart the
    // write's first position is remembered as a place a new reader may start.
    void write(const uint8_t *bytes, size_t length, bool frameStart);

    // Where a new reader starts: a frame start about a quarter of the ring
    // behind the newest data; the total when no frame start is usable.
    uint32_t clientStartPosition();

    // Readers. Copies length bytes from position (below the total of a
    // descriptor the caller took, across the end of the storage as needed)
    // into out, without any check: see intactFrom.
    void copy(uint32_t position, uint8_t *out, size_t length) const noexcept;
    // After a copy, or a send straight from the storage: true when nothing
    // the caller read from position on can have been overwritten meanwhile.
    bool intactFrom(uint32_t position) const noexcept;
    // True while a reader at position is so close to the live edge that the
    // writer would have to write half the ring before it reached the bytes
    // being read: those may go out straight from the storage, in one send
    // (intactFrom afterwards confirms it). Farther back a reader copies.
    bool readableInPlace(uint32_t position) const noexcept
    {
        return getDescriptor().available(position) <= m_size / 2 - m_piece;
    }
    const uint8_t *storage() const noexcept { return m_data.get(); }
    // The wait of a reader at position that wants `bytes` more: its runner
    // calls it again once the total is at least position + bytes.
    dataWait waitFor(uint32_t position, uint32_t bytes) noexcept;
    runnerWakeSource &wakeSource() noexcept { return m_wake; }

    // Readers outside a runner. Registers the signal first and then looks
    // for data, so a write in between cannot be missed: with data already
    // there (total differs from the position) the signal is set at once and
    // taken out again.
    void waitForData(signal &s, uint32_t position);
    void stopWaiting(signal &s) { m_waiters.remove(s); }
    // After a write: sets every waiting signal; returns how many were set.
    size_t wakeWaiters() { return m_waiters.setAll(); }
    size_t waiterCount() const { return m_waiters.size(); }
    // Every reader of the ring looks at once, whatever it waits for: the
    // stream lost its source or died, or one of its listeners was kicked.
    void wakeEveryReader();

    // The remembered frame starts, oldest first (for tests).
    std::deque<uint32_t> frameStarts() const;

private:
    // m_lock held. Drops the frame starts that a reader may no longer use.
    void pruneFrameStarts();
    void checkInvariant() const;

    std::unique_ptr<uint8_t[]> m_data;   // written by the writer only, below no lock
    const uint32_t m_size;
    const uint32_t m_mask;
    const uint32_t m_piece;

    // The published 64-bit total is m_wake's count, written by the writer
    // only.
    runnerWakeSource m_wake;

    mutable Qel_namespace::mutex m_lock;
    std::deque<uint64_t> m_frameStarts;  // guarded by m_lock; ascending, oldest first

    waiterSet m_waiters;
};
