/*
 * Decides whether a listener may join, keeps a record of it while it is connected, and derives the
 * figures for reports from those records. A joining listener raises the hit count, is checked
 * against the limits and gets a record, whose removal lowers the server total again. A kick marks
 * the record and signals the handler, but the record stays until the handler is removed. The
 * readers of the kicked listener's stream are woken once the lock is free.
 */
#include "core/stats.h"

#include "config/config.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <atomic>

namespace stats {
namespace {

struct state {
    Qel_namespace::mutex lock;
    std::map<uint32_t, streamStats> streams;   // guarded by lock
    uint32_t totalListeners = 0;               // guarded by lock
    uintptr_t nextUid = 1;                     // guarded by lock
};

state &theState()
{
    static state s;
    return s;
}

std::atomic<time_t (*)()> g_clock{nullptr};

time_t now()
{
    // Read once, so that the null test and the call see the same pointer even if setClock runs in
    // between.
    time_t (*clock)() = g_clock.load();
    return clock ? clock() : ::time(nullptr);
}

bool isUncountedAgent(const uniString::utf8 &userAgent)
{
    return userAgent == "halvane metadata puller" || userAgent == "tarnwell metadata puller" ||
           userAgent == "tarnwell directory tester";
}

// The stream's own listener limit, read from the store before the
// statistics lock is taken.
uint32_t streamLimit(uint32_t streamId)
{
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(streamId, sourceConnected, listed, info);
    // A negative limit becomes 0, which addClient takes as no limit of the stream's own.
    return static_cast<uint32_t>(std::max(info.maxUsers, 0));
}

void postTotal(const state &s)
{
    if (g_config.statsDebug())
        Qel_logger::postDebug("[STATS] System wide client total now " + toString(s.totalListeners));
}

// Lock held. Kicks the first listener of the stream that is neither reserved
// nor kicked already.
bool kickFirstOf(streamStats &stream)
{
    for (auto &[client, info] : stream.clients) {
        if (info.reserved || info.kicked)
            continue;
        // The record stays in the map until removeClient, so this mark is what makes the next call
        // pick another listener.
        info.kicked = true;
        client->kick();
        return true;
    }
    return false;
}

// Lock held. The kick-next rule; kickedStream names the stream of the
// listener kicked.
bool kickNext(state &s, uint32_t streamId, bool anyStream, uint32_t &kickedStream)
{
    const auto own = s.streams.find(streamId);
    if (own != s.streams.end() && kickFirstOf(own->second)) {
        kickedStream = streamId;
        return true;
    }
    if (!anyStream)
        return false;
    // The own stream comes up again in this loop, but it has nobody left to kick.
    for (auto &[id, stream] : s.streams) {
        if (kickFirstOf(stream)) {
            kickedStream = id;
            return true;
        }
    }
    return false;
}

} // namespace

clientInfo::clientInfo() : connectTime(now()) {}

bool addClient(uint32_t streamId, clientProtocol *client, const uniString::utf8 &address, int port,
               const uniString::utf8 &userAgent, bool reserved)
{
    const uint32_t streamMax = streamLimit(streamId);
    const uint32_t maxUser = g_config.maxUser();
    uint32_t kickedStream = 0;
    bool kicked = false;
    {
        state &s = theState();
        stackLock hold(s.lock);
        streamStats &stream = s.streams[streamId];
        // Returns before the hit count, the limits and the total, so these agents leave no trace
        // in the figures.
        if (isUncountedAgent(userAgent) && stream.uncountedAgents.size() < maxUncountedAgents) {
            stream.uncountedAgents.insert(client);
            return true;
        }
        ++stream.hits;
        // The stream's limit can only lower the server's: with maxUser 100, a stream limit of 50
        // gives 50, while 200 or 0 gives 100.
        const uint32_t limit = streamMax != 0 && streamMax < maxUser ? streamMax : maxUser;
        const bool full = stream.clients.size() >= limit || s.totalListeners >= maxUser;
        if (full && !reserved)
            return false;
        // A reserved listener gets in even when nobody can be kicked, and a kicked one still
        // counts until it leaves: a stream full at 50 can hold 51 for a while.
        if (full)
            kicked = kickNext(s, streamId, true, kickedStream);

        clientInfo info;
        info.address = address;
        info.port = port;
        info.userAgent = userAgent;
        info.uid = s.nextUid++;
        info.reserved = reserved;
        stream.clients[client] = info;
        stream.peak = std::max<uint32_t>(stream.peak, static_cast<uint32_t>(stream.clients.size()));
        ++s.totalListeners;
        postTotal(s);
    }
    if (kicked)
        streamData::wakeAllReaders(kickedStream);
    return true;
}

void removeClient(uint32_t streamId, clientProtocol *client)
{
    state &s = theState();
    stackLock hold(s.lock);
    streamStats &stream = s.streams[streamId];
    if (stream.uncountedAgents.erase(client) > 0)
        return;
    // Lowered only for a record that was really erased, so the unsigned total stays in step with
    // the maps.
    if (stream.clients.erase(client) > 0)
        --s.totalListeners;
    postTotal(s);
}

void kickClient(uint32_t streamId, uintptr_t uid)
{
    bool kicked = false;
    {
        state &s = theState();
        stackLock hold(s.lock);
        const auto found = s.streams.find(streamId);
        if (found == s.streams.end())
            return;
        // The map is keyed by handler, so finding the uid takes a scan. Reserved listeners are not
        // spared here, unlike in kickFirstOf.
        for (auto &[client, info] : found->second.clients) {
            if (info.uid == uid) {
                client->kick();
                info.kicked = true;
                kicked = true;
                break;
            }
        }
    }
    if (kicked)
        streamData::wakeAllReaders(streamId);
}

bool kickNextListener(uint32_t streamId, bool anyStream)
{
    uint32_t kickedStream = 0;
    bool kicked;
    {
        state &s = theState();
        stackLock hold(s.lock);
        kicked = kickNext(s, streamId, anyStream, kickedStream);
    }
    if (kicked)
        streamData::wakeAllReaders(kickedStream);
    return kicked;
}

void resetStreamStats(uint32_t streamId)
{
    state &s = theState();
    stackLock hold(s.lock);
    const auto found = s.streams.find(streamId);
    if (found == s.streams.end())
        return;
    // Restarts from the present audience, not from zero: with 7 listeners connected both become 7,
    // so the peak is not below the current count.
    found->second.peak = found->second.hits = static_cast<uint32_t>(found->second.clients.size());
}

void getClientList(uint32_t streamId, std::vector<clientInfo> &out)
{
    state &s = theState();
    stackLock hold(s.lock);
    const auto found = s.streams.find(streamId);
    if (found == s.streams.end())
        return;
    for (const auto &entry : found->second.clients)
        out.push_back(entry.second);
}

void getStats(uint32_t streamId, uint32_t &currentListeners, uint32_t &averageTime, uint32_t &longSessions,
              uint32_t &newSessions, uint32_t &peakListeners, uint32_t &uniqueListeners, uint32_t &hits,
              bool markCounted)
{
    currentListeners = averageTime = longSessions = newSessions = peakListeners = uniqueListeners = hits = 0;
    state &s = theState();
    stackLock hold(s.lock);
    const auto found = s.streams.find(streamId);
    if (found == s.streams.end())
        return;
    streamStats &stream = found->second;
    currentListeners = static_cast<uint32_t>(stream.clients.size());
    peakListeners = stream.peak;
    hits = stream.hits;
    const time_t current = now();
    std::set<uniString::utf8> addresses;
    uint64_t connectedSum = 0;
    for (auto &entry : stream.clients) {
        clientInfo &info = entry.second;
        addresses.insert(info.address);
        if (!info.countedNew) {
            ++newSessions;
            // Without markCounted this stores the false already there, so a plain reading changes
            // nothing.
            info.countedNew = markCounted;
        }
        const time_t connected = current - info.connectTime;
        // Strictly more: a session of 300 seconds does not count yet, one of 301 does.
        if (!info.countedLong && connected > 300) {
            ++longSessions;
            info.countedLong = markCounted;
        }
        // A clock set back gives a negative time, which would turn huge in the unsigned sum.
        connectedSum += static_cast<uint64_t>(std::max<time_t>(connected, 0));
    }
    uniqueListeners = static_cast<uint32_t>(addresses.size());
    // Whole seconds, rounded down: 10, 20 and 46 seconds give 76 / 3 = 25. The test avoids a
    // division by zero.
    if (currentListeners > 0)
        averageTime = static_cast<uint32_t>(connectedSum / currentListeners);
}

uint32_t totalListeners()
{
    state &s = theState();
    stackLock hold(s.lock);
    return s.totalListeners;
}

void setClock(time_t (*clock)()) noexcept
{
    g_clock = clock;
}

void resetForTests()
{
    state &s = theState();
    stackLock hold(s.lock);
    // nextUid runs on, so uids stay unique across a reset.
    s.streams.clear();
    s.totalListeners = 0;
}

} // namespace stats
