#pragma once
// Slows password guessing at the source logins, ICY and framed alike: after
// failureLimit wrong passwords from one address within failureWindow, every
// source login from that address is refused for lockoutTime (whatever
// password it brings), and the lockout is logged once. Successful logins
// cost one look-up and are otherwise unchanged.
//
// One object for the process (instance()); every call takes its mutex, so
// the source handlers may call it from any runner thread. Memory is bounded:
// at most maxAddresses addresses, each with at most failureLimit times.
#include "core/runnable.h"
#include "platform/mutex.h"
#include "platform/utf8.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <deque>
#include <map>

class delayTimer;

class sourceLoginGuard {
public:
    static constexpr size_t failureLimit = 20;
    static constexpr time_t failureWindow = 60;   // seconds
    static constexpr time_t lockoutTime = 60;     // seconds
    static constexpr size_t maxAddresses = 4096;
    // How long a wrong password waits for its answer by default.
    static constexpr std::chrono::milliseconds defaultRefusalDelay{500};

    static sourceLoginGuard &instance();

    // True while the address's source logins are refused.
    bool lockedOut(const uniString::utf8 &address, time_t now);
    // Counts a wrong password; the one that reaches the limit starts the
    // lockout and logs it (with logPrefix).
    void failed(const uniString::utf8 &address, time_t now, const uniString::utf8 &logPrefix);
    // Forgets every address.
    void clear();
    size_t addressCount();

    // How long the answer to a wrong password is held back; 0: not at all.
    // Tests shorten it.
    std::chrono::milliseconds refusalDelay() const noexcept { return m_refusalDelay.load(); }
    void setRefusalDelay(std::chrono::milliseconds delay) noexcept { m_refusalDelay.store(delay); }

private:
    struct record {
        std::deque<time_t> failures;   // within the window, oldest first
        time_t lockedUntil = 0;
    };

    static bool idle(const record &entry, time_t now);
    void makeRoom(time_t now);   // m_lock held

    Qel_namespace::mutex m_lock;
    std::map<uniString::utf8, record> m_addresses;   // m_lock
    std::atomic<std::chrono::milliseconds> m_refusalDelay{defaultRefusalDelay};
};

// Starts the timer that holds back the answer to a wrong password; false
// when the answer goes at once (no delay wanted, or no timer to be had).
bool holdRefusalBack(delayTimer &timer);
// The slice result that waits for that timer alone.
timeSliceResult waitForRefusalDelay(const delayTimer &timer);
