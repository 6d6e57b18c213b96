#pragma once
// Client of the first directory protocol ("/addsrv", "/tchsrv", "/remsrv").
// One instance, published in a global pointer; the stream store calls the
// static entry points from any runner thread.
//
// Locks, in this order: the global yp1 mutex (held by every static entry
// point for its whole run; guards the pointer), then the object's m_lock
// (the listing map and the current key).
#include "platform/mutex.h"
#include "platform/utf8.h"
#include "yp/webClient.h"

#include <cstdint>
#include <map>

class streamData;

class yp1 : public webClient {
public:
    // What the directory told about one stream.
    struct serverInfo {
        serverInfo();                 // interval ypreportinterval, no backup, id 0
        int m_touchInterval;          // seconds
        uniString::utf8 m_backupServer;
        int m_serverId;               // 0: not listed
    };

    // A stream object's tag (unique per live object) and stream ID; a
    // replaced stream object gets a record of its own.
    struct streamKey {
        uniString::utf8 m_who;
        int m_sid = 0;
        bool operator<(const streamKey &other) const
        {
            return m_sid != other.m_sid ? m_sid < other.m_sid : m_who < other.m_who;
        }
    };

    // Publishes the object as the one global client.
    yp1();
    ~yp1() override;

    uniString::utf8 name() const override { return "yp1"; }

    // Queued requests of the global client; 0 when there is none.
    static int pendingRequests();

    // Queue nothing while the server stops (addsrv) or when no client exists.
    static void addsrv(const streamData *stream, uint32_t sid, int bitrate, int port, unsigned maxListeners,
                       const uniString::utf8 &stationName, const uniString::utf8 &genre,
                       const uniString::utf8 &contentType, const uniString::utf8 &stationUrl,
                       const uniString::utf8 &irc, const uniString::utf8 &rix, const uniString::utf8 &zet,
                       const uniString::utf8 &relayHost, int relayPort);
    // A copy of the stream's record as the directory's answers left it.
    static serverInfo tchsrv(const streamData *stream, uint32_t sid, unsigned port, unsigned listeners,
                             int averageListenTime, unsigned longSessions, unsigned newSessions,
                             const uniString::utf8 &title);
    static void remsrv(const streamData *stream, uint32_t sid, int port);
    // True when the directory gave the stream a server id.
    static bool hasServerId(const streamData *stream, uint32_t sid);

private:
    static streamKey keyOf(const streamData *stream, uint32_t sid);
    // The record of a key, made on first look-up. Caller holds m_lock.
    serverInfo &record(const streamKey &key);

    Qel_namespace::mutex m_lock;
    std::map<streamKey, serverInfo> m_listings;   // guarded by m_lock
    streamKey m_currentKey;                       // guarded by m_lock
};
