#pragma once
// A thread object: Tthread<T> runs the body of its T part on its own POSIX
// thread. Every such thread has the handled signal set blocked from its first
// instruction, so only the signal thread receives those signals.
//
// The owner makes the body return before joining. Destruction stops (through
// T's requestThreadStop(), when T has one) and joins a running thread before
// the body part is destroyed. A class derived from Tthread<vthread_stub> owns
// state the body uses, so its own destructor must call stopThread() first.
#include <pthread.h>

// Thread state shared by every thread object. Thread affinity: start, join
// and stopThread are called by the owning thread only.
class thread_CORE {
protected:
    thread_CORE() = default;
    ~thread_CORE() = default;
    thread_CORE(const thread_CORE &) = delete;
    thread_CORE &operator=(const thread_CORE &) = delete;

    // "thread::start() - Already exists" / "thread::start() - Could not start thread".
    void startThread(void *(*trampoline)(void *), void *arg);
    int joinThread() noexcept;
    // First code of every new thread.
    static void enterThread() noexcept;

    bool m_started = false;
    pthread_t m_handle{};
};

// Body base for threads whose body is a virtual function.
class vthread_stub {
public:
    virtual int operator()() = 0;
    // Asked before a join from stopThread; the default leaves the body alone.
    virtual void requestThreadStop() {}
    virtual ~vthread_stub() = default;
};

// Body that calls a plain function.
class fthread_stub {
public:
    using function = int (*)();
    explicit fthread_stub(function f) : m_function(f) {}
    int operator()() { return m_function(); }

private:
    function m_function;
};

template <class T>
concept threadBodyStoppable = requires(T &body) { body.requestThreadStop(); };

template <class T>
class Tthread : public thread_CORE, public T {
public:
    template <class... Args>
    explicit Tthread(Args &&...args) : T(static_cast<Args &&>(args)...) {}
    ~Tthread() { stopThread(); }

    void start() { startThread(&Tthread::trampoline, this); }
    // Waits for the thread; pthread_join's result (ESRCH when not started).
    int join() noexcept { return joinThread(); }
    bool isStarted() const noexcept { return m_started; }
    // For signalling the thread (pthread_kill); meaningful only while started.
    pthread_t nativeHandle() const noexcept { return m_handle; }

    // Asks the body to return (when it can be asked) and joins it.
    void stopThread() noexcept
    {
        if (!m_started)
            return;
        if constexpr (threadBodyStoppable<T>) {
            try {
                static_cast<T &>(*this).requestThreadStop();
            } catch (...) {
                // Joining is all that is left; the body may still return.
            }
        }
        join();
    }

private:
    static void *trampoline(void *arg)
    {
        enterThread();
        Tthread *self = static_cast<Tthread *>(arg);
        const long result = (*static_cast<T *>(self))();
        return reinterpret_cast<void *>(result);
    }
};
