#include "core/runnerWakeSource.h"

#include "platform/stackLock.h"

#include <cassert>
#include <utility>

runnerWakeSource::~runnerWakeSource()
{
    // A runner forgets the source before the last task that named it goes,
    // and that task keeps the source's stream alive until then.
    assert(targetCount() == 0);
}

template <typename Block, typename F>
auto runnerWakeSource::findSlot(Block &first, F f) noexcept -> decltype(&first.slots[0])
{
    for (Block *b = &first; b; b = b->next.load(std::memory_order_acquire))
        for (auto &s : b->slots)
            if (f(s))
                return &s;
    return nullptr;
}

runnerWakeSource::slot *runnerWakeSource::slotOf(const wakeTarget &target) noexcept
{
    return findSlot(m_first, [&target](const slot &s) { return s.target.load(std::memory_order_relaxed) == &target; });
}

void runnerWakeSource::leave(slot &s) noexcept
{
    s.threshold.store(notArmed, std::memory_order_seq_cst);
    s.target.store(nullptr, std::memory_order_relaxed);
}

void runnerWakeSource::wake(slot &s)
{
    // Under the lock: a target that leaves waits for this, so it is woken
    // only while it is there. One that joined the slot since is woken in
    // vain, which costs it a look.
    stackLock hold(m_lock);
    if (wakeTarget *target = s.target.load(std::memory_order_relaxed))
        target->wakeUp();
}

void runnerWakeSource::publish(uint64_t count)
{
    // An exchange, not a store: besides publishing what came before, it
    // keeps what the writer writes next from being seen before this count.
    m_count.exchange(count, std::memory_order_seq_cst);
    for (block *b = &m_first; b; b = b->next.load(std::memory_order_acquire))
        for (slot &s : b->slots) {
            uint64_t threshold = s.threshold.load(std::memory_order_seq_cst);
            // The common case with batching readers: nobody is due yet.
            while (threshold <= count)
                if (s.threshold.compare_exchange_weak(threshold, notArmed, std::memory_order_seq_cst)) {
                    wake(s);
                    break;
                }
        }
}

void runnerWakeSource::wakeAll()
{
    // Disarmed before the raise, woken after it: see the header for why an
    // arm made between the steps is never lost.
    stackLock hold(m_lock);
    findSlot(m_first, [](slot &s) {
        if (s.target.load(std::memory_order_relaxed))
            s.threshold.store(notArmed, std::memory_order_seq_cst);
        return false;
    });
    if (m_wakeAllHook)
        m_wakeAllHook(wakeAllStep::disarmed);
    m_generation.fetch_add(1, std::memory_order_seq_cst);
    if (m_wakeAllHook)
        m_wakeAllHook(wakeAllStep::raised);
    findSlot(m_first, [](slot &s) {
        if (wakeTarget *target = s.target.load(std::memory_order_relaxed))
            target->wakeUp();
        return false;
    });
}

void runnerWakeSource::setWakeAllHook(std::function<void(wakeAllStep)> hook)
{
    stackLock hold(m_lock);
    m_wakeAllHook = std::move(hook);
}

runnerWakeSource::slot &runnerWakeSource::join(wakeTarget &target)
{
    stackLock hold(m_lock);
    if (slot *s = slotOf(target))
        return *s;
    slot *free = findSlot(m_first, [](const slot &s) { return s.target.load(std::memory_order_relaxed) == nullptr; });
    if (!free) {
        auto made = std::make_unique<block>();
        free = &made->slots[0];
        block *last = m_more.empty() ? &m_first : m_more.back().get();
        m_more.push_back(std::move(made));
        last->next.store(m_more.back().get(), std::memory_order_release);
    }
    free->threshold.store(notArmed, std::memory_order_seq_cst);
    free->target.store(&target, std::memory_order_release);
    return *free;
}

uint64_t runnerWakeSource::arm(slot &s, uint64_t threshold) noexcept
{
    s.threshold.store(threshold, std::memory_order_seq_cst);
    return count();
}

void runnerWakeSource::forget(slot &s)
{
    stackLock hold(m_lock);
    leave(s);
}

uint64_t runnerWakeSource::arm(wakeTarget &target, uint64_t threshold)
{
    return arm(join(target), threshold);
}

void runnerWakeSource::forget(wakeTarget &target)
{
    stackLock hold(m_lock);
    if (slot *s = slotOf(target))
        leave(*s);
}

size_t runnerWakeSource::targetCount() const
{
    stackLock hold(m_lock);
    size_t n = 0;
    findSlot(m_first, [&n](const slot &s) {
        n += s.target.load(std::memory_order_relaxed) != nullptr;
        return false;
    });
    return n;
}
