#pragma once
// A Windows-style event. A manual-reset event stays signalled until
// resetEvent; an auto-reset event is cleared by the one wait that finds it
// signalled, so of several waiters exactly one consumes each setEvent.
#include "platform/Win32SyncObject.h"
#include "platform/conditionVariable.h"
#include "platform/mutex.h"

class event : public Win32SyncObject {
public:
    explicit event(bool manualReset);

    void setEvent();          // wakes every waiter
    void resetEvent();

    void wait() override;
    // -1 waits for ever; 0 only tests (and consumes an auto-reset signal);
    // otherwise waits at most ms.
    bool timedWait(int ms) override;
    bool announcesSignals() const noexcept override { return true; }

private:
    // Caller holds m_lock.
    bool takeSignalLocked();

    const bool m_manualReset;
    bool m_signalled = false;     // guarded by m_lock
    Qel_namespace::mutex m_lock;
    conditionVariable m_cond;
};
