#pragma once
// Counts, per peer address, the connections that have not finished their
// request yet: from the accept until protocol detection hands a source or
// RTMP connection on, or until the HTTP handler has read the whole request.
//
// What is capped is stalling, not arrival: a player's request is read within
// milliseconds of its accept (a round trip or two over a slow link), so
// players arriving by the hundred per second from one address (a large NAT,
// a load test) are never many seconds old. A connection counts as stalled
// once it has been unfinished for stallAfter; when an address has
// perAddressLimit stalled connections, a new connection from there is closed
// at once, so that idle or trickling connections from one place cannot take
// the server's descriptors and runners from everyone else. A flood of young
// connections from one address is bounded too, by burstLimit. Reaching a cap
// is logged once per address and minute.
//
// One table for the process; every call takes its mutex, so any runner
// thread may hold and release slots.
#include "platform/mutex.h"
#include "platform/utf8.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>

class pendingRequests {
public:
    using clock = std::chrono::steady_clock;

    static constexpr std::chrono::seconds stallAfter{2};
    static constexpr size_t perAddressLimit = 256;   // stalled connections
    // All unfinished ones, however young: far more than players arrive in
    // stallAfter, few enough that one address cannot take the descriptors.
    static constexpr size_t burstLimit = 4096;
    static constexpr time_t logInterval = 60;   // seconds

    static pendingRequests &instance();

    // The connection's age class when the address is below both caps (its
    // count raised); otherwise none, logged with logPrefix once per
    // logInterval. now: the time of the accept.
    std::optional<int64_t> acquire(const uniString::utf8 &address, const uniString::utf8 &logPrefix,
                                   clock::time_point now = clock::now());
    // ageClass: what acquire gave.
    void release(const uniString::utf8 &address, int64_t ageClass);
    size_t count(const uniString::utf8 &address);
    size_t stalledCount(const uniString::utf8 &address, clock::time_point now = clock::now());

private:
    struct entry {
        size_t pending = 0;
        // Unfinished connections by age class (a quarter second of the
        // accept); as many classes as distinct quarter seconds among them.
        std::map<int64_t, size_t> byAge;
        time_t lastLogged = 0;   // 0: no cap was logged
    };
    static int64_t ageClass(clock::time_point at);
    static size_t stalled(const entry &e, clock::time_point now);
    void logCap(entry &e, const uniString::utf8 &logPrefix, const uniString::utf8 &why);   // m_lock held
    void forgetIdle(time_t now);   // m_lock held

    Qel_namespace::mutex m_lock;
    std::map<uniString::utf8, entry> m_addresses;   // m_lock
    size_t m_remembered = 0;   // entries without pending connections; m_lock
};

// One counted connection; releases its slot when it goes, or earlier by
// release(). Moves along with the connection from task to task.
class pendingRequestSlot {
public:
    pendingRequestSlot() = default;
    pendingRequestSlot(const uniString::utf8 &address, const uniString::utf8 &logPrefix,
                       pendingRequests::clock::time_point now = pendingRequests::clock::now())
        : m_address(address), m_ageClass(pendingRequests::instance().acquire(address, logPrefix, now))
    {
    }
    ~pendingRequestSlot() { release(); }
    pendingRequestSlot(pendingRequestSlot &&other) noexcept
        : m_address(std::move(other.m_address)), m_ageClass(other.m_ageClass)
    {
        other.m_ageClass.reset();
    }
    pendingRequestSlot &operator=(pendingRequestSlot &&other) noexcept;
    pendingRequestSlot(const pendingRequestSlot &) = delete;
    pendingRequestSlot &operator=(const pendingRequestSlot &) = delete;

    bool held() const noexcept { return m_ageClass.has_value(); }
    void release() noexcept;

private:
    uniString::utf8 m_address;
    std::optional<int64_t> m_ageClass;
};
