#pragma once
// The connections that have not finished their request yet, per peer
// address: from the accept until protocol detection hands a source or RTMP
// connection on, or until the HTTP handler has read the whole request.
//
// What is capped is stalling, not arrival: a player's request is read within
// milliseconds of its accept (a round trip or two over a slow link), so
// players arriving by the hundred per second from one address (a large NAT,
// a load test) are never many seconds old. A connection counts as stalled
// once it has been unfinished for stallAfter. An address with stalledLimit()
// stalled connections gets no more: a new connection from there is closed at
// once, and stalled ones beyond the cap are shut down too, oldest first.
// Young connections from one address are bounded by unfinishedLimit(). Both
// caps follow the process's descriptor limit, so that one address cannot
// take the descriptors from everyone else. Reaching a cap is logged once per
// address and minute.
//
// When accept() finds no descriptor left, the oldest unfinished connections
// of any address are shed (shedForDescriptors), so that players and the
// administrator still get in.
//
// Shedding from another thread: each unfinished connection's socket is
// recorded here, and a shed calls shutdown() on it while holding m_lock; its
// owner sees the end of its input and closes the socket itself. So an owner
// must leave the table (release its slot) before it closes or hands on its
// socket: then a recorded descriptor is always still the owner's open socket,
// never a number the kernel has given to another connection since.
//
// One table for the process; every call takes its mutex, so any runner
// thread may hold and release slots.
#include "platform/mutex.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <set>

class pendingRequests {
public:
    using clock = std::chrono::steady_clock;

    // One unfinished connection: its accept time, then its place among the
    // connections of that time. Tickets order oldest first.
    struct ticket {
        clock::time_point acceptedAt;
        uint64_t serial = 0;
        auto operator<=>(const ticket &) const = default;
    };

    static constexpr std::chrono::seconds stallAfter{2};
    // An address's unfinished connections may take this share of the
    // descriptor limit (1/8), within these bounds; half of them may stall.
    static constexpr size_t descriptorShare = 8;
    static constexpr size_t unfinishedFloor = 16;
    static constexpr size_t unfinishedCeiling = 4096;
    static constexpr size_t stalledCeiling = 256;
    static constexpr time_t logInterval = 60;   // seconds

    static pendingRequests &instance();

    // The process's descriptor limit, which the caps follow. Until it is
    // set, the limit in force when the table was made.
    void setDescriptorLimit(size_t limit);
    size_t descriptorLimit();
    size_t unfinishedLimit();
    size_t stalledLimit();

    // The connection's ticket when its address is below both caps (socket:
    // what a shed shuts down); otherwise none, logged with logPrefix once per
    // logInterval. now: the time of the accept.
    std::optional<ticket> acquire(const uniString::utf8 &address, const uniString::utf8 &logPrefix,
                                  socketOps::tSOCKET socket, clock::time_point now = clock::now());
    void release(const ticket &t);
    // False once the connection was shed (or released).
    bool holds(const ticket &t);

    // Shuts down the `count` oldest unfinished connections of any address
    // and forgets them; how many that were.
    size_t shedOldest(size_t count);
    // For accept() out of descriptors: sheds a sixteenth of the descriptor
    // limit (at least unfinishedFloor); how many were shed.
    size_t shedForDescriptors();

    size_t count(const uniString::utf8 &address);
    size_t stalledCount(const uniString::utf8 &address, clock::time_point now = clock::now());
    size_t total();

private:
    pendingRequests();

    struct connection {
        uniString::utf8 address;
        socketOps::tSOCKET socket;
    };
    struct entry {
        std::set<ticket> tickets;   // this address's unfinished connections, oldest first
        time_t lastLogged = 0;      // 0: no cap was logged
    };
    using entryRef = std::map<uniString::utf8, entry>::iterator;

    // All below: m_lock held.
    void applyLimit(size_t limit);
    static size_t stalled(const entry &e, clock::time_point now);
    void shedStalledBeyondCap(entry &e, size_t stalledNow);
    // Shuts the connection down and forgets it; entryAt: its address's entry.
    void shed(std::map<ticket, connection>::iterator at, entryRef entryAt);
    void forget(std::map<ticket, connection>::iterator at, entryRef entryAt);
    void logCap(entry &e, const uniString::utf8 &logPrefix, const uniString::utf8 &why);
    void forgetIdle(time_t now);

    Qel_namespace::mutex m_lock;
    std::map<ticket, connection> m_connections;      // every unfinished connection, oldest first; m_lock
    std::map<uniString::utf8, entry> m_addresses;    // m_lock
    size_t m_remembered = 0;   // entries without unfinished connections; m_lock
    uint64_t m_nextSerial = 0;                       // m_lock
    size_t m_descriptorLimit = 0;                    // m_lock
    size_t m_unfinishedLimit = unfinishedCeiling;    // m_lock
    size_t m_stalledLimit = stalledCeiling;          // m_lock
};

// One counted connection; leaves the table when it goes, or earlier by
// release(). Moves along with the connection from task to task, as long as
// the socket it names stays the same.
class pendingRequestSlot {
public:
    pendingRequestSlot() = default;
    pendingRequestSlot(const uniString::utf8 &address, const uniString::utf8 &logPrefix, socketOps::tSOCKET socket,
                       pendingRequests::clock::time_point now = pendingRequests::clock::now())
        : m_ticket(pendingRequests::instance().acquire(address, logPrefix, socket, now))
    {
    }
    ~pendingRequestSlot() { release(); }
    pendingRequestSlot(pendingRequestSlot &&other) noexcept : m_ticket(other.m_ticket) { other.m_ticket.reset(); }
    pendingRequestSlot &operator=(pendingRequestSlot &&other) noexcept;
    pendingRequestSlot(const pendingRequestSlot &) = delete;
    pendingRequestSlot &operator=(const pendingRequestSlot &) = delete;

    // Admitted and not released yet (it may have been shed since).
    bool held() const noexcept { return m_ticket.has_value(); }
    // Admitted and shed since: the end of input the owner sees is the
    // table's doing, not the peer's, and goes without an error line.
    bool shed();
    void release() noexcept;

private:
    std::optional<pendingRequests::ticket> m_ticket;
};
