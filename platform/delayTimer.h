#pragma once
// A one-shot timer that a task waits on like a socket: its descriptor turns
// readable once the delay has passed. A task that must hold an answer back
// for a while (a refused login) puts the descriptor into its read set, so
// its runner serves the other tasks meanwhile and wakes in time even when
// they asked for long waits. Linux timerfd; one descriptor per running timer.
//
// A task's own object: only its runner's thread calls it.
#include <chrono>

class delayTimer {
public:
    delayTimer() = default;
    ~delayTimer();
    delayTimer(const delayTimer &) = delete;
    delayTimer &operator=(const delayTimer &) = delete;

    // Starts (or restarts) the delay; false when no timer could be made (out
    // of descriptors), and the caller then goes on without waiting.
    bool start(std::chrono::milliseconds delay) noexcept;
    // True once the delay has passed; the timer is then closed.
    bool expired() noexcept;
    // For a poll read set; -1 when no timer runs.
    int fd() const noexcept { return m_fd; }

private:
    void close() noexcept;

    int m_fd = -1;
};
