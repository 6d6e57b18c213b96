#pragma once
// Lock policy that does nothing, for objects whose owner's lock already
// serialises every call (a runner's wake-up signal, for example).

class nullLock {
public:
    void lock() noexcept {}
    void unlock() noexcept {}
};
