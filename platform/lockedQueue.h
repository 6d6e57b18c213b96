#pragma once
// A first-in first-out queue shared between threads: any thread pushes, one
// consumer pops and waits while it is empty.
//
// A limit bounds the queue while nobody consumes it (a stopped or failed
// logger); items pushed beyond it are dropped unless the pusher insists
// (control items that must always get through).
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

    // Appends a copy and wakes the consumer; false when it was dropped.
    // Errors of the mutex or condition variable throw their texts.
    bool push(const T &item, bool evenOverLimit = false)
    {
        stackLock lock(m_mutex);
        if (!evenOverLimit && m_items.size() >= m_limit)
            return false;
        m_items.push_back(item);
        m_nonEmpty.signal();
        return true;
    }

    // Waits while the queue is empty, then removes and returns the front item.
    T pop()
    {
        stackLock lock(m_mutex);
        while (m_items.empty())
            m_nonEmpty.wait(lock);
        T front = std::move(m_items.front());
        m_items.pop_front();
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
        return m_items.front();
    }

    // A copy of the front item into out; false (out untouched) when empty.
    bool peekFront(T &out)
    {
        stackLock lock(m_mutex);
        if (m_items.empty())
            return false;
        out = m_items.front();
        return true;
    }

    // Drops the front item; nothing happens on an empty queue.
    void popFront()
    {
        stackLock lock(m_mutex);
        if (!m_items.empty())
            m_items.pop_front();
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

private:
    std::deque<T> m_items;           // guarded by m_mutex
    size_t m_limit = unlimited;      // guarded by m_mutex
    Qel_namespace::mutex m_mutex;
    conditionVariable m_nonEmpty;
};
