#pragma once
// Reference counting for the HTTP library's shared objects: a runner and the
// threads that queue work on it hold the same machine or record. The count is
// guarded by the object's own mutex, so addRef and release may come from any
// thread; a refPtr itself belongs to one thread (each thread keeps its copy).
//
// Counted objects are created with new and wrapped at once in a refPtr; the
// refPtr whose release reaches 0 deletes them. They never live on the stack.
#include "platform/mutex.h"

#include <utility>

class refCountBaseMT {
public:
    refCountBaseMT() = default;   // count 0: the first refPtr makes it 1
    virtual ~refCountBaseMT() = default;
    refCountBaseMT(const refCountBaseMT &) = delete;
    refCountBaseMT &operator=(const refCountBaseMT &) = delete;

    void addRef();
    // The new count; never deletes (that is the refPtr's job).
    int release();
    int refCount();

private:
    int m_count = 0;              // guarded by m_lock
    Qel_namespace::mutex m_lock;
};

template <class T>
class refPtr {
public:
    refPtr() noexcept = default;
    explicit refPtr(T *object) : m_object(object) { hold(); }
    refPtr(const refPtr &other) : m_object(other.m_object) { hold(); }
    refPtr(refPtr &&other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
    ~refPtr() { drop(m_object); }

    // The new object is counted before the old one is let go: the old one
    // may be what keeps the new one alive (p = p->next).
    refPtr &operator=(const refPtr &other)
    {
        if (other.m_object == m_object)
            return *this;
        T *old = m_object;
        m_object = other.m_object;
        hold();
        drop(old);
        return *this;
    }

    refPtr &operator=(refPtr &&other) noexcept
    {
        if (&other != this) {
            T *old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
            drop(old);
        }
        return *this;
    }

    T *get() const noexcept { return m_object; }
    T *operator->() const noexcept { return m_object; }
    T &operator*() const noexcept { return *m_object; }
    explicit operator bool() const noexcept { return m_object != nullptr; }
    bool operator==(const refPtr &other) const noexcept { return m_object == other.m_object; }

private:
    void hold()
    {
        if (m_object)
            m_object->addRef();
    }

    static void drop(T *object) noexcept
    {
        // A failing mutex leaves the object alive rather than deleting it
        // while another holder may still use it.
        try {
            if (object && object->release() == 0)
                delete object;
        } catch (...) {
        }
    }

    T *m_object = nullptr;
};
