#include "core/runnerWaitSet.h"

#include "platform/errnoText.h"
#include "platform/stringUtil.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <stdexcept>

namespace {

constexpr size_t npos = static_cast<size_t>(-1);
// Not a threshold any reader can name (ring totals start at 2^32): forces
// the next arming of a group.
constexpr uint64_t mustArm = 0;
constexpr int eventBatch = 256;
// The epoll data of the wake-up descriptor: no slot and generation make it.
constexpr uint64_t wakeData = ~uint64_t(0);

int64_t nowMicroseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr uint32_t readEvents = EPOLLIN | EPOLLPRI;
constexpr uint32_t writeEvents = EPOLLOUT;

} // namespace

// The descriptors of a task in the epoll set with their events, ascending;
// most tasks name one, which needs no allocation.
class descriptorList {
public:
    using item = std::pair<int, uint32_t>;

    size_t size() const noexcept { return m_size; }
    bool empty() const noexcept { return m_size == 0; }
    const item &operator[](size_t i) const noexcept { return i == 0 ? m_first : (*m_rest)[i - 1]; }
    void push(item value)
    {
        if (m_size++ == 0) {
            m_first = value;
            return;
        }
        if (!m_rest)
            m_rest = std::make_unique<std::vector<item>>();
        m_rest->push_back(value);
    }
    void clear() noexcept
    {
        m_size = 0;
        if (m_rest)
            m_rest->clear();
    }
    bool operator==(const descriptorList &other) const noexcept
    {
        if (m_size != other.m_size)
            return false;
        for (size_t i = 0; i < m_size; ++i)
            if ((*this)[i] != other[i])
                return false;
        return true;
    }
    void swap(descriptorList &other) noexcept
    {
        std::swap(m_first, other.m_first);
        std::swap(m_size, other.m_size);
        std::swap(m_rest, other.m_rest);
    }

private:
    item m_first{};
    size_t m_size = 0;
    std::unique_ptr<std::vector<item>> m_rest;   // the items after the first
};

struct runnerWaitSet::entry {
    runnable *task = nullptr;
    group *waitGroup = nullptr;      // the source of its latest data wait
    int64_t deadline = 0;            // monotonic microseconds; 0: none
    uint64_t threshold = 0;
    descriptorList armed;            // in the epoll set
    uint32_t slot = 0;               // in m_slots; with generation, the epoll data
    uint32_t generation = 0;
    size_t timerIndex = npos;
    size_t groupIndex = npos;        // in waitGroup->parked
    size_t alwaysIndex = npos;
    bool keeps = false;              // task->keepsDescriptors()
    bool ready = false;              // in m_ready

    uint64_t data() const noexcept { return uint64_t(generation) << 32 | slot; }
};

struct runnerWaitSet::group {
    runnerWakeSource *source = nullptr;
    runnerWakeSource::slot *slot = nullptr;   // this runner's, joined with the group
    size_t members = 0;             // entries whose waitGroup this is
    std::vector<entry *> parked;    // a binary heap by threshold
    uint64_t armed = mustArm;       // what the source was last told
    uint64_t generation = 0;        // the source's, when last looked at
};

namespace {

// A binary heap of entries that know their place in it, so that one can be
// moved or taken out in logarithmic time wherever it stands.
template <typename Entry, typename Key, Key Entry::*key, size_t Entry::*index>
struct indexedHeap {
    using items = std::vector<Entry *>;

    static void place(items &h, size_t i, Entry *e) noexcept
    {
        h[i] = e;
        e->*index = i;
    }
    static void up(items &h, size_t i) noexcept
    {
        Entry *e = h[i];
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (!(e->*key < h[parent]->*key))
                break;
            place(h, i, h[parent]);
            i = parent;
        }
        place(h, i, e);
    }
    static void down(items &h, size_t i) noexcept
    {
        Entry *e = h[i];
        const size_t n = h.size();
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= n)
                break;
            if (child + 1 < n && h[child + 1]->*key < h[child]->*key)
                ++child;
            if (!(h[child]->*key < e->*key))
                break;
            place(h, i, h[child]);
            i = child;
        }
        place(h, i, e);
    }
    static bool holds(const Entry &e) noexcept { return e.*index != npos; }
    // Inserts, or moves an entry already inside to its new key.
    static void set(items &h, Entry *e)
    {
        if (holds(*e)) {
            up(h, e->*index);
            down(h, e->*index);
            return;
        }
        h.push_back(e);
        e->*index = h.size() - 1;
        up(h, h.size() - 1);
    }
    static void erase(items &h, Entry *e) noexcept
    {
        if (!holds(*e))
            return;
        const size_t i = e->*index;
        e->*index = npos;
        Entry *last = h.back();
        h.pop_back();
        if (i < h.size()) {
            place(h, i, last);
            up(h, i);
            down(h, last->*index);
        }
    }
};

using timerHeap = indexedHeap<runnerWaitSet::entry, int64_t, &runnerWaitSet::entry::deadline,
                              &runnerWaitSet::entry::timerIndex>;
using groupHeap = indexedHeap<runnerWaitSet::entry, uint64_t, &runnerWaitSet::entry::threshold,
                              &runnerWaitSet::entry::groupIndex>;

// The descriptors of a result with the events to wait for, ascending.
void wanted(const timeSliceResult &result, descriptorList &out)
{
    auto r = result.m_readSet.lower_bound(0);
    auto w = result.m_writeSet.lower_bound(0);
    while (r != result.m_readSet.end() || w != result.m_writeSet.end()) {
        if (w == result.m_writeSet.end() || (r != result.m_readSet.end() && *r < *w))
            out.push({*r++, readEvents});
        else if (r == result.m_readSet.end() || *w < *r)
            out.push({*w++, writeEvents});
        else {
            out.push({*r++, readEvents | writeEvents});
            ++w;
        }
    }
}

} // namespace

runnerWaitSet::runnerWaitSet()
{
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = wakeData;
    if (m_epoll < 0 || m_wakeFd < 0 || epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wakeFd, &e) != 0) {
        const int err = errno;
        if (m_epoll >= 0)
            close(m_epoll);
        if (m_wakeFd >= 0)
            close(m_wakeFd);
        throw std::runtime_error("runnerWaitSet Could not create the wait set: " + errnoText(err));
    }
}

runnerWaitSet::~runnerWaitSet()
{
    // The runner removed every task first, so no group still holds a source.
    assert(m_groups.empty());
    close(m_wakeFd);
    close(m_epoll);
}

void runnerWaitSet::wake() noexcept
{
    const uint64_t one = 1;
    // A full counter (it cannot be, at 2^64 - 2) or EINTR loses nothing: the
    // descriptor is readable either way until the runner drains it.
    [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
}

void runnerWaitSet::drainWakeFd() noexcept
{
    uint64_t count;
    [[maybe_unused]] const ssize_t n = read(m_wakeFd, &count, sizeof count);
}

runnerWaitSet::entry *runnerWaitSet::find(runnable *task) noexcept
{
    const auto found = m_entries.find(task);
    return found == m_entries.end() ? nullptr : &found->second;
}

void runnerWaitSet::add(runnable *task)
{
    entry &e = m_entries.try_emplace(task).first->second;
    e.task = task;
    e.keeps = task->keepsDescriptors();
    if (m_freeSlots.empty()) {
        e.slot = static_cast<uint32_t>(m_slots.size());
        m_slots.push_back(&e);
    } else {
        e.slot = m_freeSlots.back();
        m_freeSlots.pop_back();
        m_slots[e.slot] = &e;
    }
    e.generation = ++m_generation;
    makeReady(e);
}

void runnerWaitSet::remove(runnable *task)
{
    entry *e = find(task);
    if (!e)
        return;
    dropDescriptors(*e);
    timerHeap::erase(m_timers, e);
    leaveGroup(*e);
    setAlways(*e, false);
    if (e->ready)
        m_ready.erase(std::find(m_ready.begin(), m_ready.end(), e));
    m_slots[e->slot] = nullptr;
    m_freeSlots.push_back(e->slot);
    m_entries.erase(task);
}

void runnerWaitSet::markReady(runnable *task)
{
    if (entry *e = find(task))
        makeReady(*e);
}

void runnerWaitSet::makeReady(entry &e)
{
    // Out of the heaps in any case: the collecting loops take the front
    // until it is no longer due.
    timerHeap::erase(m_timers, &e);
    if (e.waitGroup)
        groupHeap::erase(e.waitGroup->parked, &e);
    if (e.ready)
        return;
    e.ready = true;
    m_ready.push_back(&e);
}

void runnerWaitSet::takeReady(std::vector<runnable *> &out)
{
    out.clear();
    out.reserve(m_ready.size());
    for (entry *e : m_ready) {
        e->ready = false;
        out.push_back(e->task);
    }
    m_ready.clear();
}

bool runnerWaitSet::setWait(runnable *task, const timeSliceResult &result, std::string &failure)
{
    entry *e = find(task);
    if (!e)
        return true;
    const bool armed = armDescriptors(*e, result, failure);
    const int64_t timeout = timeoutMicroseconds(result);
    setTimer(*e, timeout > 0 ? nowMicroseconds() + timeout : 0);
    if (result.m_dataWait.source)
        joinGroup(*e, result.m_dataWait);
    else
        leaveGroup(*e);
    setAlways(*e, armed && e->armed.empty() && timeout == 0 && !result.m_dataWait.source);
    if (!armed)
        makeReady(*e);
    return armed;
}

bool runnerWaitSet::armDescriptors(entry &e, const timeSliceResult &result, std::string &failure)
{
    descriptorList want;
    wanted(result, want);
    if (e.keeps && want == e.armed)
        return true;   // the same sockets, still in the set
    bool ok = true;
    // Both lists ascend: one walk finds what goes, what changes and what comes.
    descriptorList now;
    size_t old = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        const auto [fd, events] = want[i];
        for (; old < e.armed.size() && e.armed[old].first < fd; ++old)
            epoll_ctl(m_epoll, EPOLL_CTL_DEL, e.armed[old].first, nullptr);
        const bool had = old < e.armed.size() && e.armed[old].first == fd;
        const bool same = had && e.armed[old].second == events;
        if (had)
            ++old;
        if (same && e.keeps) {
            now.push({fd, events});
            continue;
        }
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = e.data();
        // A task that is not known to keep its sockets may have closed this
        // number and opened another under it: arm it again in any case.
        int rc = epoll_ctl(m_epoll, had ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
        if (rc != 0 && errno == ENOENT)
            rc = epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev);
        else if (rc != 0 && errno == EEXIST)
            rc = epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev);
        if (rc == 0) {
            now.push({fd, events});
            continue;
        }
        const int err = errno;
        if (ok)
            failure = err == EBADF ? "invalid descriptor " + toString(fd)
                                   : "descriptor " + toString(fd) + ": " + errnoText(err);
        ok = false;
    }
    for (; old < e.armed.size(); ++old)
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, e.armed[old].first, nullptr);
    e.armed.swap(now);
    return ok;
}

void runnerWaitSet::dropDescriptors(entry &e) noexcept
{
    for (size_t i = 0; i < e.armed.size(); ++i)
        epoll_ctl(m_epoll, EPOLL_CTL_DEL, e.armed[i].first, nullptr);
    e.armed.clear();
}

void runnerWaitSet::setTimer(entry &e, int64_t deadline)
{
    if (deadline == 0) {
        timerHeap::erase(m_timers, &e);
        return;
    }
    e.deadline = deadline;
    timerHeap::set(m_timers, &e);
}

void runnerWaitSet::joinGroup(entry &e, const dataWait &wait)
{
    auto found = m_groups.find(wait.source);
    const bool isNew = found == m_groups.end();
    if (isNew) {
        auto made = std::make_unique<group>();
        made->source = wait.source;
        made->slot = &wait.source->join(*this);
        made->generation = wait.source->generation();
        found = m_groups.emplace(wait.source, std::move(made)).first;
    }
    group *g = found->second.get();
    if (e.waitGroup != g) {
        leaveGroup(e);
        e.waitGroup = g;
        ++g->members;
    }
    e.threshold = wait.threshold;
    // The task looked at what a wake-all would announce (its stream's
    // source) before this runner heard the source: a wake-all in between
    // went unheard. It looks again now that the generation is taken.
    if (isNew)
        makeReady(e);
    else
        groupHeap::set(g->parked, &e);
}

void runnerWaitSet::leaveGroup(entry &e)
{
    group *g = e.waitGroup;
    if (!g)
        return;
    groupHeap::erase(g->parked, &e);
    e.waitGroup = nullptr;
    if (--g->members > 0)
        return;
    // The last task that named the source still holds its stream.
    g->source->forget(*g->slot);
    m_groups.erase(g->source);
}

void runnerWaitSet::setAlways(entry &e, bool always)
{
    if (always == (e.alwaysIndex != npos))
        return;
    if (always) {
        e.alwaysIndex = m_always.size();
        m_always.push_back(&e);
        return;
    }
    entry *last = m_always.back();
    m_always[e.alwaysIndex] = last;
    last->alwaysIndex = e.alwaysIndex;
    m_always.pop_back();
    e.alwaysIndex = npos;
}

bool runnerWaitSet::collectGroups()
{
    bool any = false;
    for (auto &[source, owned] : m_groups) {
        group &g = *owned;
        for (;;) {
            const uint64_t lowest = g.parked.empty() ? runnerWakeSource::notArmed : g.parked.front()->threshold;
            // Armed first, then looked at: a write or a wake-all after the
            // look wakes this runner, one before it is seen by the look.
            // Only when the lowest wait changed; arming takes no lock.
            if (lowest != g.armed) {
                source->arm(*g.slot, lowest);
                g.armed = lowest;
            }
            const uint64_t generation = source->generation();
            if (generation != g.generation) {
                g.generation = generation;
                g.armed = mustArm;   // a wake-all disarmed this runner
                while (!g.parked.empty())
                    makeReady(*g.parked.front());
                any = true;
                continue;
            }
            const uint64_t count = source->count();
            if (g.parked.empty() || g.parked.front()->threshold > count)
                break;
            while (!g.parked.empty() && g.parked.front()->threshold <= count)
                makeReady(*g.parked.front());
            any = true;
        }
    }
    return any;
}

void runnerWaitSet::collectTimers(int64_t now)
{
    while (!m_timers.empty() && m_timers.front()->deadline <= now)
        makeReady(*m_timers.front());
}

int64_t runnerWaitSet::waitMicroseconds(int64_t now) const
{
    if (!m_ready.empty())
        return 0;
    if (m_timers.empty())
        return -1;
    return std::max<int64_t>(0, m_timers.front()->deadline - now);
}

bool runnerWaitSet::wait(std::string &failure)
{
    collectGroups();
    collectTimers(nowMicroseconds());
    const int64_t micros = waitMicroseconds(nowMicroseconds());

    epoll_event events[eventBatch];
    int n;
    if (micros < 0) {
        n = epoll_wait(m_epoll, events, eventBatch, -1);
    } else {
        const timespec limit{static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
        n = epoll_pwait2(m_epoll, events, eventBatch, &limit, nullptr);
        if (n < 0 && errno == ENOSYS)   // a kernel before 5.11: whole milliseconds, rounded up
            n = epoll_wait(m_epoll, events, eventBatch,
                           static_cast<int>(std::min<int64_t>(INT_MAX, (micros + 999) / 1000)));
    }
    if (n < 0 && errno != EINTR) {
        failure = errnoText(errno);
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == wakeData) {
            drainWakeFd();
            continue;
        }
        // A slot whose task is gone, or taken by another since (a
        // registration left behind by a descriptor closed while a copy of it
        // stays open), is ignored.
        const uint32_t slot = static_cast<uint32_t>(data);
        entry *e = slot < m_slots.size() ? m_slots[slot] : nullptr;
        if (e && e->generation == static_cast<uint32_t>(data >> 32))
            makeReady(*e);
    }
    collectTimers(nowMicroseconds());
    collectGroups();
    for (entry *e : m_always)
        makeReady(*e);
    return true;
}
