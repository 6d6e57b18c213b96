#pragma once
// Client of the second directory protocol: one XML document ("add",
// "update", "remove") per POST, one XML reply each. For each public stream it
// keeps a listing record (the server-map entry) and moves it through its
// states as the replies arrive. It also carries the authhash actions of the
// administration pages to the directory's authhash service.
//
// One instance, published in a global pointer; the stream store and the
// administration handler call the static entry points from any runner
// thread; the reply hooks run on the client's own runner thread.
//
// Locks, in this order: the stream's lock (when the store calls), the global
// yp2 mutex (held by every static entry point for its whole run; guards the
// pointer), the object's m_lock (the maps and the key counter), then the
// queue lock of webClient. The reply hooks take only m_lock.
#include "platform/mutex.h"
#include "platform/urlComponents.h"
#include "platform/utf8.h"
#include "yp/webClient.h"
#include "yp/yp2Documents.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <utility>

class xmlNode;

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
        // Listed until the directory refused an update; the add that lists
        // the stream again is pending, and its players are still served.
        stateReAddPending = 5,
    };

    // Whether an entry in this state counts as listed: its station data is
    // handed out and its players are served.
    static bool isListed(int state) noexcept { return state == stateListed || state == stateReAddPending; }

    // Request commands (webClient::request::cmd).
    enum command {
        cmdAdd = 0,
        cmdRemove = 1,
        cmdUpdate = 2,
        cmdCreateAuthHash = 3,
        cmdCheckAuthHash = 4,
        cmdUpdateAuthHash = 5,
        cmdRemoveAuthHash = 6,
    };

    struct serverMapEntry {
        stationInfo station;
        int state = stateNew;
        int previousState = stateNew;
        int addCount = 0;
        uniString::utf8 serverId;
        int key = 0;
        time_t lastAddTime = 0;
        // The stream's values (its authhash among them) as of its last add
        // call; a re-add sends them.
        yp2Documents::addValues addValues;
        // A listed entry whose remove is queued: it stays listed until the
        // remove's reply erases it, but is neither reported nor added again,
        // so that nothing lists the stream after its remove.
        bool removeQueued = false;
    };

    // One authhash action: pending (status 0) until the service answers,
    // then the HTTP status and the answer's body. sid: the stream the action
    // is for, so that its answer is applied to that stream only.
    struct authHashActionResult {
        int action = 0;               // the command number, 3 to 6
        int status = 0;
        uniString::utf8 text;
        uint32_t sid = 0;
    };

    // The status of an action whose every attempt failed: the service never
    // answered.
    static constexpr int authHashActionUnanswered = 504;

    // Publishes the object as the one global client.
    yp2();
    ~yp2() override;

    uniString::utf8 name() const override { return "yp2"; }

    static int pendingRequests();

    // (key, sent): the stream's key, a new one when key is 0, and whether an
    // "add" went out. (0, false) without an authhash; (key, false) without a
    // client or while the server stops. bitrate in bit/s.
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
    // filled only for a listed entry (isListed).
    static int getStationInfo(int key, stationInfo &info);

    // Queues one authhash action (command 3 to 6, path of the service, the
    // form variables) under the number of the temporary id, replacing any
    // result stored there. The service's access key ("k") is always the
    // authhashkey setting. Nothing happens without a client, with an empty
    // id or without variables.
    static void runAuthHashAction(const uniString::utf8 &tempId, int command, const uniString::utf8 &path,
                                  const textMap &variables, uint32_t sid);
    // Copies the result stored under the temporary id; false when there is
    // none. erase: forget it afterwards.
    static bool getAuthHashActionResult(const uniString::utf8 &tempId, authHashActionResult &result, bool erase);

protected:
    void gotResponse(const request &r, const response &resp) override;
    void gotFailure(const request &r) override;

private:
    // Each runs under m_lock.
    std::pair<int, bool> pvt_add(int key, const yp2Documents::addValues &values);
    std::pair<int, bool> pvt_update(int key, yp2Documents::updateValues values);
    void pvt_remove(int key, const uniString::utf8 &authHash);
    int pvt_getStationInfo(int key, stationInfo &info);
    void pvt_runAuthHashAction(const uniString::utf8 &tempId, int command, const uniString::utf8 &path,
                               const textMap &variables, uint32_t sid);
    bool pvt_getAuthHashActionResult(const uniString::utf8 &tempId, authHashActionResult &result, bool erase);
    int takeNewKey();
    serverMapEntry &knownEntry(int key);

    // Caller holds m_lock.
    void pvt_queue_remove(int key, const uniString::utf8 &serverId, const uniString::utf8 &authHash);
    void queueDocument(int key, int cmd, const std::string &document);
    // Sends the entry's add (its addValues) and moves it to newState.
    void sendAdd(serverMapEntry &entry, int newState);
    // The entry a reply is for; null, logged, when it is gone.
    serverMapEntry *entryOfReply(const request &r, const char *handler);
    void response_add(const request &r, const response &resp);
    void response_update(const request &r, const response &resp);
    void response_remove(const request &r, const response &resp);
    void storeAuthHashAnswer(const request &r, const response &resp);
    void addNotAnswered(int key);
    static void readStation(const xmlNode *tree, stationInfo &station, bool required);

    std::map<int, authHashActionResult> m_authHashResults;   // guarded by m_lock
    Qel_namespace::mutex m_lock;
    int m_nextKey = 1;                                       // guarded by m_lock
    std::map<int, serverMapEntry> m_serverMap;               // guarded by m_lock
};
