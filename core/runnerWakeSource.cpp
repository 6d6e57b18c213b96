#include "core/runnerWakeSource.h"

#include "platform/stackLock.h"

#include <algorithm>
#include <cassert>

runnerWakeSource::~runnerWakeSource()
{
    // A runner forgets the source before the last task that named it goes,
    // and that task keeps the source's stream alive until then.
    assert(m_entries.empty());
}

void runnerWakeSource::updateLowest() noexcept
{
    uint64_t lowest = notArmed;
    for (const entry &e : m_entries)
        lowest = std::min(lowest, e.threshold);
    m_lowest.store(lowest, std::memory_order_seq_cst);
}

void runnerWakeSource::publish(uint64_t count)
{
    // An exchange, not a store: besides publishing what came before, it
    // keeps what the writer writes next from being seen before this count.
    m_count.exchange(count, std::memory_order_seq_cst);
    // The common case with batching readers: nobody is due yet.
    if (count < m_lowest.load(std::memory_order_seq_cst))
        return;
    stackLock hold(m_lock);
    for (entry &e : m_entries)
        if (e.threshold <= count) {
            e.threshold = notArmed;
            e.target->wakeUp();
        }
    updateLowest();
}

void runnerWakeSource::wakeAll()
{
    stackLock hold(m_lock);
    m_generation.fetch_add(1, std::memory_order_acq_rel);
    for (entry &e : m_entries) {
        e.threshold = notArmed;
        e.target->wakeUp();
    }
    updateLowest();
}

uint64_t runnerWakeSource::arm(wakeTarget &target, uint64_t threshold)
{
    {
        stackLock hold(m_lock);
        auto found = std::find_if(m_entries.begin(), m_entries.end(),
                                  [&target](const entry &e) { return e.target == &target; });
        if (found == m_entries.end())
            m_entries.push_back(entry{&target, threshold});
        else
            found->threshold = threshold;
        updateLowest();
    }
    return count();
}

void runnerWakeSource::forget(wakeTarget &target)
{
    stackLock hold(m_lock);
    m_entries.erase(std::remove_if(m_entries.begin(), m_entries.end(),
                                   [&target](const entry &e) { return e.target == &target; }),
                    m_entries.end());
    updateLowest();
}

size_t runnerWakeSource::targetCount() const
{
    stackLock hold(m_lock);
    return m_entries.size();
}
