#pragma once
// Listener statistics: the listeners of every stream and of the whole server,
// admission under the listener limits, one record per connected listener for
// the status pages and the directory reports, and kicking.
//
// Process-wide state behind one lock. Every function holds it for its whole
// run, so a kick and a removal of the same listener never overlap and a
// handler's clientProtocol is never reached after removeClient returned.
//
// Lock order: the store calls getStats while it holds a stream's lock, so the
// statistics lock comes after the store's locks. addClient reads the
// stream's limit from the store before it takes the statistics lock, and no
// function calls into the store while it holds it (the kicked listeners'
// streams are woken after it is released).
#include "core/runnable.h"
#include "platform/utf8.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <vector>

namespace stats {

// One connected, counted listener.
struct clientInfo {
    clientInfo();   // connect time now, flags false, empty texts, zero numbers

    time_t connectTime;
    bool countedLong = false;   // counted as a session over 300 s by a marking getStats
    bool countedNew = false;    // counted as a new session by a marking getStats
    uniString::utf8 address;
    int port = 0;
    uniString::utf8 userAgent;
    // From a process-wide counter: an identity that a later listener never
    // reuses, so a kick by uid cannot reach the wrong listener.
    uintptr_t uid = 0;
    bool reserved = false;      // the address was reserved when it joined
    bool kicked = false;
};

struct streamStats {
    uint32_t peak = 0;
    uint32_t hits = 0;          // counted admission attempts, refused ones included
    std::map<clientProtocol *, clientInfo> clients;
    // The agents admitted without being counted.
    std::set<clientProtocol *> uncountedAgents;
};

// At most this many agents of the uncounted kinds per stream are admitted
// without counting; further ones count like any listener.
constexpr size_t maxUncountedAgents = 8;

// True when the listener may stay. A handler admitted with true calls
// removeClient exactly once when it ends.
bool addClient(uint32_t streamId, clientProtocol *client, const uniString::utf8 &address, int port,
               const uniString::utf8 &userAgent, bool reserved);
void removeClient(uint32_t streamId, clientProtocol *client);
// Kicks the stream's listener with this uid, if it is still there.
void kickClient(uint32_t streamId, uintptr_t uid);
// Kicks the first listener that is neither reserved nor kicked, of this
// stream or, with anyStream, of the lowest-numbered stream that has one.
bool kickNextListener(uint32_t streamId, bool anyStream);
void resetStreamStats(uint32_t streamId);
// Appends; the vector is not cleared first.
void getClientList(uint32_t streamId, std::vector<clientInfo> &out);
// With markCounted, the new and long sessions counted here are not counted
// again by a later marking call.
void getStats(uint32_t streamId, uint32_t &currentListeners, uint32_t &averageTime, uint32_t &longSessions,
              uint32_t &newSessions, uint32_t &peakListeners, uint32_t &uniqueListeners, uint32_t &hits,
              bool markCounted);

// The number of counted listeners on the whole server.
uint32_t totalListeners();

// Test hooks: the clock (null restores time()), and forgetting every record.
void setClock(time_t (*clock)()) noexcept;
void resetForTests();

} // namespace stats
