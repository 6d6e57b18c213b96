#pragma once
// Slows password guessing: after failureLimit wrong passwords from one
// address within failureWindow, every login that the guard covers is
// refused from that address for lockoutTime (whatever password it brings),
// and the lockout is logged once. Successful logins cost one look-up.
//
// Two tables with the same rule, one for each kind of password, so that a
// count follows the password guessed at, whatever the route: one for the
// source passwords (ICY, framed, and a title update's "pass" on
// /admin.cgi), one for the administrators' passwords (every /admin.cgi
// request, the title update included). A guess that could match both
// counts in both. Kept apart, an administrator's typos do not cut the
// station's encoder off.
//
// Each failure remembers the stream it was for. A successful login to a
// stream forgets that stream's failures from the address (an encoder that
// reconnects does not lock itself out), and only those: one known password
// cannot wipe the count of guesses at another.
//
// Every call takes the object's mutex, so handlers may call it from any
// runner thread. Memory is bounded: at most maxAddresses addresses, each
// with at most failureLimit failures. A locked-out address stays until its
// lockout ends, whatever other addresses do; room for new ones is made
// from the others, and while all are locked out a new address is not
// counted.
#include "core/runnable.h"
#include "platform/delayTimer.h"
#include "platform/mutex.h"
#include "platform/utf8.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>

class sourceLoginGuard {
public:
    static constexpr size_t failureLimit = 20;
    static constexpr time_t failureWindow = 60;   // seconds
    static constexpr time_t lockoutTime = 60;     // seconds
    static constexpr size_t maxAddresses = 4096;
    // How long a wrong password waits for its answer by default.
    static constexpr std::chrono::milliseconds defaultRefusalDelay{500};
    // The stream of a failure that names none (the server's administration).
    static constexpr std::uint32_t serverWide = 0;

    // kind names the logins in the lockout's log line ("source").
    explicit sourceLoginGuard(const char *kind) : m_kind(kind) {}

    // Guesses at the source passwords.
    static sourceLoginGuard &instance();
    // Guesses at the administrators' passwords.
    static sourceLoginGuard &adminInstance();

    // True while the address's logins are refused.
    bool lockedOut(const uniString::utf8 &address, time_t now);
    // Counts a wrong password for streamId; the one that reaches the limit
    // starts the lockout and logs it (with logPrefix).
    void failed(const uniString::utf8 &address, time_t now, const uniString::utf8 &logPrefix,
                std::uint32_t streamId = serverWide);
    // A right password for streamId: that stream's failures are forgotten.
    void succeeded(const uniString::utf8 &address, std::uint32_t streamId);
    // A right password that opens every stream: all failures are forgotten.
    void succeededEverywhere(const uniString::utf8 &address);
    // Forgets every address.
    void clear();
    size_t addressCount();
    size_t failureCount(const uniString::utf8 &address);

    // How long the answer to a wrong password is held back; 0: not at all.
    // Tests shorten it.
    std::chrono::milliseconds refusalDelay() const noexcept { return m_refusalDelay.load(); }
    void setRefusalDelay(std::chrono::milliseconds delay) noexcept { m_refusalDelay.store(delay); }

private:
    struct failure {
        time_t at;
        std::uint32_t streamId;
    };
    struct record {
        std::deque<failure> failures;   // within the window, oldest first
        time_t lockedUntil = 0;
    };

    static bool idle(const record &entry, time_t now);
    // False, logged once until there is room again, when no room can be
    // made for one more address (m_lock held).
    bool makeRoom(time_t now, const uniString::utf8 &logPrefix);
    // Drops addresses that are not locked out, oldest last failure first,
    // down to target (m_lock held).
    void pushOutOldest(time_t now, size_t target);
    template <typename Forget>
    void forget(const uniString::utf8 &address, Forget forgets);

    const char *m_kind;
    Qel_namespace::mutex m_lock;
    std::map<uniString::utf8, record> m_addresses;   // m_lock
    time_t m_noRoomUntil = 0;   // m_lock: the table is full of lockouts until then; 0: it is not
    std::atomic<std::chrono::milliseconds> m_refusalDelay{defaultRefusalDelay};
};

// Starts the timer that holds back the answer to a wrong password, for as
// long as guard says; false when the answer goes at once (no delay wanted,
// or no timer to be had).
bool holdRefusalBack(delayTimer &timer, const sourceLoginGuard &guard = sourceLoginGuard::instance());
// The slice result that waits for that timer alone.
timeSliceResult waitForRefusalDelay(const delayTimer &timer);
// The state of a handler whose refusal is held back: it waits for the timer
// alone, then moves on to send, once, whatever the peer does meanwhile.
template <typename State>
timeSliceResult afterRefusalDelay(delayTimer &timer, State &state, State send)
{
    if (!timer.expired())
        return waitForRefusalDelay(timer);
    state = send;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}
