#pragma once
// Counts, per peer address, the connections that have not finished their
// request yet: from the accept until protocol detection hands a source or
// RTMP connection on, or until the HTTP handler has read the whole request.
// A few hundred at once are let through (players behind one NAT, a load
// test from one machine); beyond that a new connection from that address
// is closed at once, so that idle or trickling connections from one place
// cannot take the server's descriptors and runners from everyone else.
// Reaching the cap is logged once per address and minute.
//
// One table for the process; every call takes its mutex, so any runner
// thread may hold and release slots.
#include "platform/mutex.h"
#include "platform/utf8.h"

#include <cstddef>
#include <ctime>
#include <map>

class pendingRequests {
public:
    static constexpr size_t perAddressLimit = 256;
    static constexpr time_t logInterval = 60;   // seconds

    static pendingRequests &instance();

    // True, with the count raised, when the address is below the limit;
    // otherwise false, logged with logPrefix once per logInterval.
    bool acquire(const uniString::utf8 &address, const uniString::utf8 &logPrefix);
    void release(const uniString::utf8 &address);
    size_t count(const uniString::utf8 &address);

private:
    struct entry {
        size_t pending = 0;
        time_t lastLogged = 0;   // 0: the cap was not logged
    };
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
    pendingRequestSlot(const uniString::utf8 &address, const uniString::utf8 &logPrefix)
        : m_address(address), m_held(pendingRequests::instance().acquire(address, logPrefix))
    {
    }
    ~pendingRequestSlot() { release(); }
    pendingRequestSlot(pendingRequestSlot &&other) noexcept
        : m_address(std::move(other.m_address)), m_held(other.m_held)
    {
        other.m_held = false;
    }
    pendingRequestSlot &operator=(pendingRequestSlot &&other) noexcept;
    pendingRequestSlot(const pendingRequestSlot &) = delete;
    pendingRequestSlot &operator=(const pendingRequestSlot &) = delete;

    bool held() const noexcept { return m_held; }
    void release() noexcept;

private:
    uniString::utf8 m_address;
    bool m_held = false;
};
