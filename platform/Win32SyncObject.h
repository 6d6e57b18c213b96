#pragma once
// Common surface of the objects that waitForSingleObject and
// waitForMultipleObjects accept.

class Win32SyncObject {
public:
    Win32SyncObject() = default;
    Win32SyncObject(const Win32SyncObject &) = delete;
    Win32SyncObject &operator=(const Win32SyncObject &) = delete;
    virtual ~Win32SyncObject() = default;

    // Blocks until the object is obtained (mutex) or signalled (event).
    virtual void wait() = 0;
    // -1 waits for ever, 0 only tests; true when obtained or signalled in time.
    virtual bool timedWait(int ms) = 0;
    // True for objects that tell waitForMultipleObjects when they become
    // signalled, so it can sleep instead of polling them.
    virtual bool announcesSignals() const noexcept { return false; }
};
