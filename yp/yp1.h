#pragma once
// Client of the first directory protocol: GET "/addsrv" (list a stream),
// "/tchsrv" (report listeners and the title) and "/remsrv" (de-list); the
// directory answers with icy-* fields as "name:value" lines in the body.
//
// One instance, published in a global pointer; the stream store calls the
// static entry points from any runner thread; prepareRequest and gotResponse
// run on the client's own runner thread.
//
// Locks, in this order: the global yp1 mutex (held by every static entry
// point for its whole run; guards the pointer), then the object's m_lock
// (the listing map and the current key). Entry points queue before they take
// m_lock; the hooks take only m_lock.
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

    // Queues nothing while the server stops or when no client exists.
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

    // icy-tchfrq (minutes, as the directory sent it) in seconds, 0 to
    // INT_MAX / 60 * 60.
    static int touchIntervalSeconds(const uniString::utf8 &minutesText);

protected:
    void gotResponse(const request &r, const response &resp) override;
    void prepareRequest(request &r) override;

private:
    static streamKey keyOf(const streamData *stream, uint32_t sid);
    // A GET to the directory for the stream; the tag travels in the
    // variables until prepareRequest takes it out.
    static request directoryGet(const char *path, const streamData *stream);
    // The record of a key, made on first look-up. Caller holds m_lock.
    serverInfo &record(const streamKey &key);
    void storeReply(const request &r, const textMap &fields);

    Qel_namespace::mutex m_lock;
    std::map<streamKey, serverInfo> m_listings;   // guarded by m_lock
    streamKey m_currentKey;                       // guarded by m_lock
};
