// The yp2 entry points and the life of a server-map entry. The documents are
// built in yp2Documents.cpp, the replies read in yp2_replies.cpp.
#include "yp/yp2.h"

#include "config/config.h"
#include "core/globals.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <climits>
#include <stdexcept>

using uniString::utf8;

namespace {
Qel_namespace::mutex g_yp2Lock;
yp2 *g_yp2 = nullptr;   // guarded by g_yp2Lock

// Gives "key=7" for key 7, the form in which log lines and exception texts name an entry.
std::string keyText(int key)
{
    return "key=" + toString(key);
}

void logFailure(const std::exception &e)
{
    // The static entry points catch what the pvt_ methods throw and end here, so a failed document
    // or an unknown key becomes a log line and does not reach the calling runner thread as an
    // exception.
    Qel_logger::postError(utf8("[YP2] ") + e.what());
}

void debug(const utf8 &text)
{
    // The text is already built when the setting is tested, so callers pay for it even with
    // debugging off.
    if (g_config.yp2Debug())
        Qel_logger::postDebug(text);
}

// A request to the directory's host with the given path.
webClient::request directoryPost(const utf8 &path, int key, int cmd)
{
    webClient::request r;
    r.method = webClient::methodPost;
    r.host = g_config.ypAddr();
    r.port = g_config.ypPort();
    r.path = path;
    // Key and command travel with the request and come back in gotResponse or gotFailure, which
    // use them to find the record and choose the handler.
    r.key = key;
    r.cmd = cmd;
    return r;
}
} // namespace

// Starts from the configured interval so that pvt_update has a usable value to return before the
// directory has sent any station data.
yp2::stationInfo::stationInfo() : updatefreq(g_config.ypReportInterval())
{
}

yp2::yp2() : webClient("[YP2] ")
{
    stackLock hold(g_yp2Lock);
    m_nextKey = 1;
    g_yp2 = this;
}

yp2::~yp2()
{
    // Waits for an entry point that is still running, since each holds this mutex for its whole
    // run. The pointer is cleared only if it still names this object; an instance constructed
    // later has already replaced it.
    stackLock hold(g_yp2Lock);
    if (g_yp2 == this)
        g_yp2 = nullptr;
}

// ---- Entry points

int yp2::pendingRequests()
{
    stackLock hold(g_yp2Lock);
    return g_yp2 ? g_yp2->requestQueueSize() : 0;
}

std::pair<int, bool> yp2::add(int key, const utf8 &authHash, uint32_t sid, int bitrate, const urlComponents &listenUrl,
                              unsigned maxListeners, const utf8 &contentType, const utf8 &relayUrl, const utf8 &source)
{
    if (authHash.empty()) {
        Qel_logger::postError("[YP2] No authhash found for stream config #" + toString(sid) +
                              ". Aborting registering stream with YP.");
        return {0, false};
    }
    // Held until the return, so the object behind g_yp2 cannot be destroyed in the middle of
    // pvt_add.
    stackLock hold(g_yp2Lock);
    // Nothing is done: the caller's key stays what it was, so that a listed
    // stream is still removed at the end.
    if (!g_yp2 || stopRequested())
        return {key, false};
    yp2Documents::addValues values;
    values.sid = sid;
    values.bitrate = bitrate;
    values.listenUrl = listenUrl;
    values.maxListeners = maxListeners;
    values.contentType = contentType;
    values.authHash = authHash;
    values.source = source;
    values.relayUrl = relayUrl;
    try {
        return g_yp2->pvt_add(key, values);
    } catch (const std::exception &e) {
        logFailure(e);
        return {0, false};
    }
}

std::pair<int, bool> yp2::update(int key, const utf8 &authHash, unsigned listeners, int averageListenTime,
                                 unsigned longSessions, unsigned newSessions, const utf8 &metadata,
                                 const utf8 &source)
{
    stackLock hold(g_yp2Lock);
    if (g_yp2) {
        yp2Documents::updateValues values;
        values.authHash = authHash;
        values.source = source;
        values.listeners = listeners;
        values.averageListenTime = averageListenTime;
        values.longSessions = longSessions;
        values.newSessions = newSessions;
        values.metadata = metadata;
        try {
            return g_yp2->pvt_update(key, values);
        } catch (const std::exception &e) {
            logFailure(e);
        }
    }
    // Reached without a client and also after a caught exception, so the caller gets an interval
    // to wait in either case.
    return {g_config.ypReportInterval(), false};
}

void yp2::remove(int key, const utf8 &authHash)
{
    stackLock hold(g_yp2Lock);
    if (!g_yp2)
        return;
    try {
        g_yp2->pvt_remove(key, authHash);
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

int yp2::getStationInfo(int key, stationInfo &info)
{
    stackLock hold(g_yp2Lock);
    return g_yp2 ? g_yp2->pvt_getStationInfo(key, info) : 0;
}

void yp2::runAuthHashAction(const utf8 &tempId, int command, const utf8 &path, const textMap &variables, uint32_t sid)
{
    stackLock hold(g_yp2Lock);
    if (!g_yp2 || tempId.empty() || variables.empty())
        return;
    try {
        g_yp2->pvt_runAuthHashAction(tempId, command, path, variables, sid);
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

bool yp2::getAuthHashActionResult(const utf8 &tempId, authHashActionResult &result, bool erase)
{
    stackLock hold(g_yp2Lock);
    return g_yp2 && g_yp2->pvt_getAuthHashActionResult(tempId, result, erase);
}

// ---- Server-map entries

int yp2::takeNewKey()
{
    const int key = m_nextKey;
    // Wraps through the negative keys and never hands out 0, the "no key yet".
    m_nextKey = m_nextKey == INT_MAX ? INT_MIN : m_nextKey + 1;
    // When -1 is handed out the counter steps to 0, and this moves it on to 1.
    if (m_nextKey == 0)
        m_nextKey = 1;
    return key;
}

// Turns an unknown key into an exception, which update and remove log. The reference stays good
// while other entries come and go, but not after this entry is erased, so it must not outlive the
// caller's hold on m_lock.
yp2::serverMapEntry &yp2::knownEntry(int key)
{
    auto it = m_serverMap.find(key);
    if (it == m_serverMap.end())
        throw std::runtime_error("Internal error. " + keyText(key) + " does not exist in server map.");
    return it->second;
}

void yp2::queueDocument(int key, int cmd, const std::string &document)
{
    request r = directoryPost(g_config.ypPath(), key, cmd);
    r.contentType = "text/xml; charset=utf-8";
    r.body.assign(document.begin(), document.end());
    // A later update carries newer numbers; an old one may go when the queue is full.
    r.droppable = cmd == cmdUpdate;
    queueRequest(r);
}

std::pair<int, bool> yp2::pvt_add(int key, const yp2Documents::addValues &values)
{
    stackLock hold(m_lock);
    if (key == 0)
        key = takeNewKey();
    // Tested before the look-up below, because operator[] makes the missing entry and would hide
    // that it was new.
    if (m_serverMap.find(key) == m_serverMap.end())
        debug(utf8("[YP2] ") + "pvt_add" + " No entry for " + keyText(key));
    // A made entry begins in stateNew, so a caller that still uses a key whose entry was erased
    // starts afresh under the same key.
    serverMapEntry &entry = m_serverMap[key];
    // Stored even when nothing is sent, so that an add sent later carries the latest values.
    entry.addValues = values;
    entry.key = key;

    const time_t now = time(nullptr);
    // Only a new entry, or a failed one whose wait is over, sends. A pending or listed entry just
    // has its values refreshed, so repeated calls do not list the stream twice.
    bool send = entry.state == stateNew;
    if (entry.state == stateAddFailed) {
        // Guards against a clock set back. With a timeout of 30, a last add at 1000 and a clock
        // now showing 400, the wait restarts at 400 and ends at 430; without this it would last
        // until 1030.
        if (now < entry.lastAddTime)
            entry.lastAddTime = now;
        send = now - entry.lastAddTime >= g_config.ypTimeout();
    }
    if (!send)
        return {key, false};
    sendAdd(entry, stateAddPending);
    return {key, true};
}

void yp2::sendAdd(serverMapEntry &entry, int newState)
{
    // The document is built and queued before the entry changes: if either step throws, the state
    // is untouched and the next add call can try again. The reply cannot overtake the state change
    // below, because the hooks wait for m_lock.
    const std::string document = yp2Documents::add(entry.addValues);
    queueDocument(entry.key, cmdAdd, document);
    debug(utf8("[YP2] ") + "pvt_add" + " add for " + keyText(entry.key) + " [" + toString(entry.addCount) + "]\n" +
          maskDirectorySecrets(utf8(document)));
    // Raised after the log line above, so the first add is logged as [0].
    ++entry.addCount;
    entry.previousState = entry.state;
    entry.state = newState;
    entry.lastAddTime = time(nullptr);
}

// The values come by copy because the server id, known only to the entry, is filled in here before
// the document is built.
std::pair<int, bool> yp2::pvt_update(int key, yp2Documents::updateValues values)
{
    stackLock hold(m_lock);
    serverMapEntry &entry = knownEntry(key);
    if (entry.removeQueued)
        return {entry.station.updatefreq, false};
    // This also holds back updates in stateReAddPending, although isListed counts that state as
    // listed.
    if (entry.state != stateListed) {
        // Logs the wait once, not on every call. After the first add previousState is 0 and state
        // is 1, so the first update logs and sets both to 1; later updates find them equal and
        // return silently until the state changes again.
        if (entry.state != entry.previousState) {
            entry.previousState = entry.state;
            debug(utf8("[YP2] ") + "pvt_update" + " add still pending for " + keyText(key) + " [" +
                  toString(entry.state) + "] [" + toString(entry.addCount) + "]");
            ++entry.addCount;
        }
        return {entry.station.updatefreq, false};
    }
    if (entry.serverId.empty())
        throw std::runtime_error("Internal error. serverID for " + keyText(key) + " is empty.");
    values.serverId = entry.serverId;
    const std::string document = yp2Documents::update(values);
    queueDocument(key, cmdUpdate, document);
    debug(utf8("[YP2] ") + "pvt_update" + " " + keyText(key) + "\n" + maskDirectorySecrets(utf8(document)));
    return {entry.station.updatefreq, true};
}

void yp2::pvt_remove(int key, const utf8 &authHash)
{
    stackLock hold(m_lock);
    serverMapEntry &entry = knownEntry(key);
    switch (entry.state) {
    case stateNew:
    case stateAddFailed:
        debug(utf8("[YP2] ") + "pvt_remove" + " erasing map entry for key=" + toString(key));
        // The directory holds no listing from this entry, so nothing is sent. The reference entry
        // is dead after this line, hence the immediate return.
        m_serverMap.erase(key);
        return;
    case stateAddPending:
    case stateReAddPending:
        // Sent when the add's reply brings the server id.
        entry.previousState = entry.state;
        // If the add gets no answer at all, addNotAnswered erases the entry and no remove is sent.
        entry.state = stateRemoveDuringAdd;
        return;
    case stateListed:
        if (entry.serverId.empty())
            throw std::runtime_error("Internal error. serverID for " + keyText(key) + " is empty.");
        if (entry.removeQueued) {
            debug("[YP2] Remove already queued for " + keyText(key));
            return;
        }
        debug("[YP2] Sending remove for " + keyText(key) + " state=" + toString(entry.state) +
              " serverId=" + entry.serverId + " title=" + entry.station.name + " genre=" + entry.station.genre);
        pvt_queue_remove(key, entry.serverId, authHash);
        // Set only after queueing succeeded: if building the document throws, the flag stays false
        // and a later remove can try again. The state remains stateListed, so pvt_getStationInfo
        // goes on handing out the station data.
        entry.removeQueued = true;
        return;
    default:
        throw std::runtime_error(std::string("[YP2] ") + "pvt_remove" + " Internal error. Bad state");
    }
}

void yp2::pvt_queue_remove(int key, const utf8 &serverId, const utf8 &authHash)
{
    const std::string document = yp2Documents::remove(serverId, authHash);
    queueDocument(key, cmdRemove, document);
    debug(utf8("[YP2] ") + "pvt_queue_remove" + " " + keyText(key) + "\n" + maskDirectorySecrets(utf8(document)));
}

int yp2::pvt_getStationInfo(int key, stationInfo &info)
{
    stackLock hold(m_lock);
    auto it = m_serverMap.find(key);
    if (it == m_serverMap.end())
        return 0;
    // For an entry that is not listed, info keeps whatever the caller had in it; the returned
    // state tells the two cases apart.
    if (isListed(it->second.state))
        info = it->second.station;
    return it->second.state;
}

// ---- Hooks

void yp2::gotResponse(const request &r, const response &resp)
{
    stackLock hold(m_lock);
    // Tested here as well as in debug's way, so that the body is not copied and masked when
    // debugging is off.
    if (g_config.yp2Debug()) {
        utf8 body(resp.body.data(), resp.body.size());
        Qel_logger::postDebug(utf8("gotResponse") + "Request " + keyText(r.key) + " cmd=" + toString(r.cmd) +
                              "\nResponse body=[\n" + maskDirectorySecrets(body) + "]\nResponse code=[" +
                              toString(resp.code) + "]");
    }
    // For add, remove and update the request's key is a key of m_serverMap; for the authhash
    // commands it is the number of a temporary id in m_authHashResults. The maps are separate, so
    // equal numbers do not clash.
    switch (r.cmd) {
    case cmdAdd:
        response_add(r, resp);
        break;
    case cmdRemove:
        response_remove(r, resp);
        break;
    case cmdUpdate:
        response_update(r, resp);
        break;
    case cmdCreateAuthHash:
    case cmdCheckAuthHash:
    case cmdUpdateAuthHash:
    case cmdRemoveAuthHash:
        storeAuthHashAnswer(r, resp);
        break;
    default:
        Qel_logger::postError("[YP2] Internal error. Unknown cmd value in response (" + toString(r.cmd) + ")");
    }
}

// A request that used up its attempts: the entry must not wait for a reply
// that will never come.
void yp2::gotFailure(const request &r)
{
    stackLock hold(m_lock);
    debug(utf8("gotFailure") + "Request " + keyText(r.key) + " cmd=" + toString(r.cmd) + "\n");
    switch (r.cmd) {
    case cmdAdd:
        addNotAnswered(r.key);
        break;
    case cmdRemove:
        // The directory lets an unconfirmed listing lapse; a new add may start afresh.
        m_serverMap.erase(r.key);
        break;
    case cmdUpdate:
        // Nothing to undo: the entry stays listed and the next update brings newer numbers.
        break;
    case cmdCreateAuthHash:
    case cmdCheckAuthHash:
    case cmdUpdateAuthHash:
    case cmdRemoveAuthHash: {
        // The record may already be gone, if a caller fetched it with erase set while the request
        // was under way.
        const auto found = m_authHashResults.find(r.key);
        if (found != m_authHashResults.end()) {
            found->second.status = authHashActionUnanswered;
            found->second.text = "No answer from the directory's authhash service at " + requestUrl(r) +
                                 ". Retries exceeded.";
        }
        break;
    }
    default:
        Qel_logger::postError("[YP2] Internal error. Unknown cmd value in failure ( " + toString(r.cmd) + ")");
    }
}

// As for a refused add: tried again yptimeout from now. A remove
// asked meanwhile has nothing left to take back. A re-add that got no answer
// leaves the old listing as it was: its next update tells whether the
// directory still knows it.
void yp2::addNotAnswered(int key)
{
    const auto found = m_serverMap.find(key);
    if (found == m_serverMap.end())
        return;
    serverMapEntry &entry = found->second;
    if (entry.state == stateRemoveDuringAdd) {
        m_serverMap.erase(found);
    } else if (entry.state == stateReAddPending) {
        // Back in stateListed, the entry lets pvt_update send again.
        entry.previousState = entry.state;
        entry.state = stateListed;
    } else if (entry.state == stateAddPending) {
        entry.previousState = entry.state;
        entry.state = stateAddFailed;
        // The wait counts from the failure, not from the sending. With a timeout of 60, an add
        // sent at 1000 and given up at 1100 is tried again from 1160, not at once.
        entry.lastAddTime = time(nullptr);
    }
}

// ---- Authhash actions

void yp2::pvt_runAuthHashAction(const utf8 &tempId, int command, const utf8 &path, const textMap &variables,
                                uint32_t sid)
{
    stackLock hold(m_lock);
    const int number = toInt(tempId);
    authHashActionResult pending;
    pending.action = command;
    pending.sid = sid;
    // Overwriting puts the status back to 0, so the answer to an earlier action under this id is
    // not taken for the new one's. The record must exist for the reply to be kept:
    // storeAuthHashAnswer drops an answer that finds none.
    m_authHashResults[number] = pending;
    request r = directoryPost(path, number, command);
    r.variables = variables;
    // Set after the caller's variables are copied, so it replaces a "k" that came with them.
    r.variables[utf8("k")] = g_config.authHashKey();
    debug(utf8("pvt_runAuthHashAction") + "Request " + keyText(number) + " cmd=" + toString(command) + "\n");
    queueRequest(r);
}

bool yp2::pvt_getAuthHashActionResult(const utf8 &tempId, authHashActionResult &result, bool erase)
{
    stackLock hold(m_lock);
    if (tempId.empty())
        return false;
    const auto found = m_authHashResults.find(toInt(tempId));
    if (found == m_authHashResults.end())
        return false;
    // Copied out before the erase, which invalidates found.
    result = found->second;
    if (erase)
        m_authHashResults.erase(found);
    return true;
}

void yp2::storeAuthHashAnswer(const request &r, const response &resp)
{
    const auto found = m_authHashResults.find(r.key);
    if (found == m_authHashResults.end())
        return;   // the pages gave up on it meanwhile
    const auto &body = resp.body;
    // The text ends at the first zero byte, or at the end of the body if there is none: the bytes
    // o, k, 0, x give "ok".
    const auto end = std::find(body.begin(), body.end(), uint8_t(0));
    found->second.text = utf8(body.data(), static_cast<size_t>(end - body.begin()));
    found->second.status = resp.code;
}
