#pragma once
// What one runner thread waits on for its tasks: an epoll set over the
// descriptors their results name, a timer per task, the wake sources its
// parked readers wait on (stream rings), and the runner's own wake-up
// descriptor (an eventfd). A wait hands back only the tasks that have
// something to do, so a pass costs nothing for a task that waits.
//
// A task is called again when
//  - a descriptor its latest result named is ready (readable, writable, or
//    closed/failed: epoll's HUP and ERR),
//  - the time-out of that result has passed (measured from the slice),
//  - the wake source of its data wait reached the threshold or woke all,
//  - it was marked ready (new, or woken by another thread: a kick),
//  - its result named nothing at all: such a task is called in every pass,
//    after whatever woke the runner, as all tasks were before,
//  - its data wait named a source that none of the runner's tasks waited
//    on: once, at the next pass (see below).
// The pass's cost is linear in the ready tasks and the wake sources with
// parked readers (one or three per stream), not in the tasks that wait.
//
// Readers parked on one wake source form a group ordered by threshold; the
// runner arms the source once with the group's lowest threshold, so one
// write wakes the runner at most once, whatever the number of its readers.
//
// A group notices a wake-all by the source's generation, which it takes when
// it is made and at each look. A reader checks what a wake-all announces
// (its stream lost its source, died) during its slice, before it parks:
//   reader: checks its stream  then  returns its data wait  then  the runner
//           joins (takes the generation, when the group is new)
//   loss:   marks the stream   then  wakeAll (raises the generation)
// When the group exists its generation was taken before the reader's slice,
// so a wake-all after the check shows as a changed generation at the next
// look. A new group takes the generation after the check: a wake-all in
// between is in the number already and reaches nobody, since this runner
// had not joined. So the reader that makes a group is called once more, and
// checks again after the generation was taken. That costs a slice when a
// runner starts to wait on a source, which with many readers is rare.
//
// Threads: wake() from any thread; everything else from the runner thread.
#include "core/runnable.h"
#include "core/runnerWakeSource.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class runnerWaitSet : private wakeTarget {
public:
    // Throws "runnerWaitSet Could not create the wait set" (epoll or eventfd).
    runnerWaitSet();
    ~runnerWaitSet();
    runnerWaitSet(const runnerWaitSet &) = delete;
    runnerWaitSet &operator=(const runnerWaitSet &) = delete;

    // Any thread: the runner's wait returns at once, or its next one does.
    void wake() noexcept;

    // ---- Runner thread only.
    // A new task; it is ready at once.
    void add(runnable *task);
    // Forgets the task and everything it waited on. Before the task (and the
    // stream it holds) goes.
    void remove(runnable *task);
    // Ready at the next pass; unknown tasks are ignored.
    void markReady(runnable *task);
    // Registers what the task's latest result asks for. False with a text
    // when a descriptor could not be put into the wait set (it is closed, or
    // no socket); the task is then called again at the next pass.
    bool setWait(runnable *task, const timeSliceResult &result, std::string &failure);
    // Blocks until some task is ready, a timer is due or wake() was called;
    // not at all when some task is ready already. False with a text when
    // the wait itself failed.
    bool wait(std::string &failure);
    // Moves the ready tasks into out (emptied first), oldest readiness first.
    void takeReady(std::vector<runnable *> &out);

    size_t taskCount() const noexcept { return m_entries.size(); }
    size_t groupCount() const noexcept { return m_groups.size(); }

    struct entry;
    struct group;

private:
    void wakeUp() noexcept override { wake(); }

    entry *find(runnable *task) noexcept;
    void makeReady(entry &e);
    bool armDescriptors(entry &e, const timeSliceResult &result, std::string &failure);
    void dropDescriptors(entry &e) noexcept;
    void setTimer(entry &e, int64_t deadline);
    void joinGroup(entry &e, const dataWait &wait);
    void leaveGroup(entry &e);
    void setAlways(entry &e, bool always);
    // Readers whose source reached them become ready; dirty groups are
    // armed again. True when some became ready.
    bool collectGroups();
    void collectTimers(int64_t now);
    void drainWakeFd() noexcept;
    int64_t waitMicroseconds(int64_t now) const;

    int m_epoll = -1;
    int m_wakeFd = -1;
    std::unordered_map<runnable *, entry> m_entries;   // nodes: an entry never moves
    std::vector<entry *> m_slots;                      // by slot, for the epoll data; null: free
    std::vector<uint32_t> m_freeSlots;
    uint32_t m_generation = 0;                         // of the last entry made
    std::unordered_map<runnerWakeSource *, std::unique_ptr<group>> m_groups;
    std::vector<entry *> m_timers;   // a binary heap by deadline
    std::vector<entry *> m_always;
    std::vector<entry *> m_ready;
};
