#pragma once
// Client of the second directory protocol (XML documents "add", "update",
// "remove"). One instance, published in a global pointer; the stream store
// calls the static entry points from any runner thread and keeps the key
// each stream was given.
//
// Locks, in this order: the global yp2 mutex (held by every static entry
// point for its whole run; guards the pointer), then the object's m_lock
// (the server map and the key counter).
#include "platform/mutex.h"
#include "platform/urlComponents.h"
#include "platform/utf8.h"
#include "yp/webClient.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <utility>

class yp2 : public webClient {
public:
    // The station data the directory returns for a listing.
    struct stationInfo {
        stationInfo();                // updatefreq ypreportinterval
        uniString::utf8 name;
        uniString::utf8 genre;
        uniString::utf8 url;
        uniString::utf8 irc;
        uniString::utf8 rix;
        uniString::utf8 zet;
        int updatefreq;               // seconds
        uniString::utf8 backupserver;
    };

    enum entryState {
        stateNew = 0,                 // made, no add sent yet
        stateAddPending = 1,
        stateListed = 2,
        stateAddFailed = 3,
        stateRemoveDuringAdd = 4,
    };

    struct serverMapEntry {
        stationInfo station;
        int state = stateNew;
        int previousState = stateNew;
        int addCount = 0;
        uniString::utf8 serverId;
        uniString::utf8 authHash;
        int key = 0;
        time_t lastAddTime = 0;
    };

    // Publishes the object as the one global client.
    yp2();
    ~yp2() override;

    uniString::utf8 name() const override { return "yp2"; }

    static int pendingRequests();

    // (key, sent): the stream's key, a new one when key is 0, and whether an
    // "add" went out. (0, false) without an authhash, without a client or
    // while the server stops.
    static std::pair<int, bool> add(int key, const uniString::utf8 &authHash, uint32_t sid, int bitrate,
                                    const urlComponents &listenUrl, unsigned maxListeners,
                                    const uniString::utf8 &contentType, const uniString::utf8 &relayUrl,
                                    const uniString::utf8 &source);
    // (report interval in seconds, sent); (ypreportinterval, false) without
    // a client or for a key the client does not know.
    static std::pair<int, bool> update(int key, const uniString::utf8 &authHash, unsigned listeners,
                                       int averageListenTime, unsigned longSessions, unsigned newSessions,
                                       const uniString::utf8 &metadata, const uniString::utf8 &source);
    static void remove(int key, const uniString::utf8 &authHash);
    // The entry's state, 0 for an unknown key or without a client; info is
    // filled only for a listed entry.
    static int getStationInfo(int key, stationInfo &info);

private:
    // Each runs under m_lock.
    std::pair<int, bool> pvt_add(int key, const uniString::utf8 &authHash);
    std::pair<int, bool> pvt_update(int key);
    void pvt_remove(int key);
    int pvt_getStationInfo(int key, stationInfo &info);
    int takeNewKey();
    serverMapEntry &knownEntry(int key);

    Qel_namespace::mutex m_lock;
    int m_nextKey = 1;                            // guarded by m_lock
    std::map<int, serverMapEntry> m_serverMap;    // guarded by m_lock
};
