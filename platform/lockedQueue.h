#pragma once
// A first-in first-out queue shared between threads: any thread pushes, one
// consumer pops and waits while it is empty.
//
// A bound keeps the queue from growing without limit when the consumer
// falls behind or stops: items pushed beyond it are dropped, and the pusher
// learns so and never waits. Each item may carry a weight (its size in
// bytes, say), so the bound can count weight as well as items. Control
// items that must always get through are pushed without a bound.
#include "platform/conditionVariable.h"
#include "platform/mutex.h"
#include "platform/stackLock.h"

#include <cstddef>
#include <deque>
#include <limits>
#include <utility>

template <class T>
class lockedQueue {
public:
    static constexpr size_t unlimited = std::numeric_limits<size_t>::max();

    // At most `items` items and `weight` in all; a push that would pass
    // either is dropped.
    struct bound {
        size_t items;
        size_t weight;
    };
    static constexpr bound unbounded{unlimited, unlimited};

    // Appends a copy and wakes the consumer; false when it was dropped for
    // the limit of setLimit. Errors of the mutex or condition variable throw
    // their texts.
    bool push(const T &item, bool evenOverLimit = false)
    {
        stackLock lock(m_mutex);
        return pushLocked(item, 0, evenOverLimit ? unbounded : bound{m_limit, unlimited});
    }

    // As push, within the given bound instead of the limit.
    bool push(const T &item, size_t weight, bound within)
    {
        stackLock lock(m_mutex);
        return pushLocked(item, weight, within);
    }

    // Waits while the queue is empty, then removes and returns the front item.
    T pop()
    {
        stackLock lock(m_mutex);
        while (m_items.empty())
            m_nonEmpty.wait(lock);
        T front = std::move(m_items.front().item);
        removeFront();
        return front;
    }

    bool empty()
    {
        stackLock lock(m_mutex);
        return m_items.empty();
    }

    // A copy of the front item; the caller knows the queue is not empty.
    T front()
    {
        stackLock lock(m_mutex);
        return m_items.front().item;
    }

    // A copy of the front item into out; false (out untouched) when empty.
    bool peekFront(T &out)
    {
        stackLock lock(m_mutex);
        if (m_items.empty())
            return false;
        out = m_items.front().item;
        return true;
    }

    // Drops the front item; nothing happens on an empty queue.
    void popFront()
    {
        stackLock lock(m_mutex);
        if (!m_items.empty())
            removeFront();
    }

    void setLimit(size_t limit)
    {
        stackLock lock(m_mutex);
        m_limit = limit;
    }

    size_t size()
    {
        stackLock lock(m_mutex);
        return m_items.size();
    }

    // The weight of what waits.
    size_t weight()
    {
        stackLock lock(m_mutex);
        return m_weight;
    }

private:
    struct entry {
        T item;
        size_t weight;
    };

    bool pushLocked(const T &item, size_t weight, bound within)
    {
        if (m_items.size() >= within.items || weight > within.weight || m_weight > within.weight - weight)
            return false;
        m_items.push_back(entry{item, weight});
        m_weight += weight;
        m_nonEmpty.signal();
        return true;
    }

    void removeFront()
    {
        m_weight -= m_items.front().weight;
        m_items.pop_front();
    }

    std::deque<entry> m_items;       // guarded by m_mutex
    size_t m_weight = 0;             // sum of the items' weights; guarded by m_mutex
    size_t m_limit = unlimited;      // guarded by m_mutex
    Qel_namespace::mutex m_mutex;
    conditionVariable m_nonEmpty;
};
