/*
 * Announces streams to the directory with the GET requests /addsrv, /tchsrv and /remsrv, and keeps
 * what it answers (server ID, touch interval, backup server) per stream. The entry points build a
 * request tagged with the stream's address and queue it on the one registered yp1. When its turn
 * comes, prepareRequest() turns the tag into m_currentKey, and gotResponse() and storeReply() file
 * the answer under that key. The entry points take g_yp1Lock first and m_lock second; the hooks
 * take m_lock alone.
 */
#include "yp/yp1.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"
#include "protocols/listener/httpRequestInfo.h"

#include <algorithm>
#include <climits>

using uniString::utf8;

namespace {
// Held for the whole of each entry point, so that the destructor, which needs it too, cannot
// finish while a call is still using the object.
Qel_namespace::mutex g_yp1Lock;
yp1 *g_yp1 = nullptr;   // guarded by g_yp1Lock

// Carries the stream tag from an entry point to prepareRequest; never sent.
const utf8 whoVariable = "yp1_who_nmr";

// An empty value would still be sent, as a bare name, so optional fields are left out altogether.
void setIfNotEmpty(textMap &variables, const char *name, const utf8 &value)
{
    if (!value.empty())
        variables[utf8(name)] = value;
}

// The icy-* fields of a reply body: "name:value" lines, names lower-cased;
// a later field replaces an earlier one.
textMap replyFields(const std::vector<uint8_t> &body)
{
    textMap fields;
    for (const auto &piece : splitAt(body, '\n')) {
        const std::string line(piece.begin(), piece.end());
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        fields[toLower(utf8(trimWhitespace(line.substr(0, colon))))] = utf8(trimWhitespace(line.substr(colon + 1)));
    }
    return fields;
}

// Directory texts end up in pages and redirects: no control bytes, and a
// backup server only as a plain web address.
utf8 backupServerText(const utf8 &text)
{
    // Control bytes go before the test, so they can neither hide nor split the scheme. The
    // comparison ignores case, but the text is returned with its own.
    const utf8 clean = streamData::withoutControlBytes(text);
    return toLower(utf8(clean.substr(0, 7))) == utf8("http://") ? clean : utf8();
}
} // namespace

// The directory's minutes, read like atoi (already clamped to an int), as
// seconds that fit an int: no negative interval (which would report at
// every chance) and no product beyond INT_MAX.
int yp1::touchIntervalSeconds(const utf8 &minutesText)
{
    // "5" gives 300 and "-3" gives 0; "99999999" is cut to 35791394 minutes, which is 2147483640
    // seconds, just below INT_MAX.
    const long long minutes = std::clamp<long long>(toInt(minutesText), 0, INT_MAX / 60);
    return static_cast<int>(minutes * 60);
}

// Until the directory has answered, the configured interval applies, and the ID 0 means that the
// stream has none yet.
yp1::serverInfo::serverInfo() : m_touchInterval(g_config.ypReportInterval()), m_serverId(0)
{
}

yp1::yp1() : webClient("[YP1] ")
{
    stackLock hold(g_yp1Lock);
    g_yp1 = this;
}

yp1::~yp1()
{
    stackLock hold(g_yp1Lock);
    // A later yp1 may have registered itself in the meantime; its pointer must survive the end of
    // this one.
    if (g_yp1 == this)
        g_yp1 = nullptr;
}

yp1::streamKey yp1::keyOf(const streamData *stream, uint32_t sid)
{
    streamKey key;
    // The address serves only as a name and is not followed. Its text must be made exactly as in
    // directoryGet(), or the answers would be filed under a key that no lookup finds.
    key.m_who = toString(static_cast<const void *>(stream));
    key.m_sid = static_cast<int>(sid);
    return key;
}

// Creates a record with the defaults when there is none, so a mere lookup adds one too. The caller
// holds m_lock.
yp1::serverInfo &yp1::record(const streamKey &key)
{
    return m_listings.try_emplace(key).first->second;
}

webClient::request yp1::directoryGet(const char *path, const streamData *stream)
{
    request r;
    r.method = methodGet;
    r.host = g_config.ypAddr();
    r.port = g_config.ypPort();
    r.path = path;
    r.variables[whoVariable] = toString(static_cast<const void *>(stream));
    return r;
}

int yp1::pendingRequests()
{
    stackLock hold(g_yp1Lock);
    return g_yp1 ? g_yp1->requestQueueSize() : 0;
}

void yp1::addsrv(const streamData *stream, uint32_t sid, int bitrate, int port, unsigned maxListeners,
                 const utf8 &stationName, const utf8 &genre, const utf8 &contentType, const utf8 &stationUrl,
                 const utf8 &irc, const utf8 &rix, const utf8 &zet, const utf8 &relayHost, int relayPort)
{
    stackLock hold(g_yp1Lock);
    // Only new listings are refused while stopping; remsrv() has no such test, so streams can
    // still be taken off the directory then.
    if (!g_yp1 || stopRequested())
        return;
    request r = directoryGet("/addsrv", stream);
    textMap &v = r.variables;
    v[utf8("v")] = "1";
    v[utf8("br")] = toString(bitrate);
    v[utf8("p")] = toString(port);
    v[utf8("m")] = toString(maxListeners);
    v[utf8("t")] = stationName;
    setIfNotEmpty(v, "g", genre);
    setIfNotEmpty(v, "content", contentType);
    setIfNotEmpty(v, "url", stationUrl);
    setIfNotEmpty(v, "irc", irc);
    setIfNotEmpty(v, "rix", rix);
    setIfNotEmpty(v, "zet", zet);
    // Needed here even when it is not to be sent, because prepareRequest() reads the key from it
    // before removing it. Without it the key gets stream 1, so an addsrv with sid 0 shares its
    // record with later calls for sid 1.
    if (sid != 0)
        v[utf8("sid")] = toString(sid);
    if (!relayHost.empty() && relayPort != 0)
        v[utf8("r")] = relayHost + ":" + toString(relayPort);
    g_yp1->queueRequest(r);
}

yp1::serverInfo yp1::tchsrv(const streamData *stream, uint32_t sid, unsigned port, unsigned listeners,
                            int averageListenTime, unsigned longSessions, unsigned newSessions, const utf8 &title)
{
    stackLock hold(g_yp1Lock);
    if (!g_yp1)
        return serverInfo();
    request r = directoryGet("/tchsrv", stream);
    textMap &v = r.variables;
    v[utf8("sid")] = toString(sid);
    v[utf8("p")] = toString(port);
    v[utf8("li")] = toString(listeners);
    v[utf8("alt")] = toString(averageListenTime);
    v[utf8("ct")] = title;
    v[utf8("cm")] = toString(longSessions);
    v[utf8("ht")] = toString(newSessions);
    // A later touch carries newer numbers; an old one may go when the queue is full.
    r.droppable = true;
    g_yp1->queueRequest(r);
    stackLock holdObject(g_yp1->m_lock);
    // Returns a copy of what the record holds now. The request has only been queued, so the answer
    // to this touch normally shows up in a later call.
    return g_yp1->record(keyOf(stream, sid));
}

void yp1::remsrv(const streamData *stream, uint32_t sid, int port)
{
    stackLock hold(g_yp1Lock);
    if (!g_yp1)
        return;
    request r = directoryGet("/remsrv", stream);
    r.variables[utf8("sid")] = toString(sid);
    r.variables[utf8("p")] = toString(port);
    g_yp1->queueRequest(r);
}

bool yp1::hasServerId(const streamData *stream, uint32_t sid)
{
    stackLock hold(g_yp1Lock);
    if (!g_yp1)
        return false;
    stackLock holdObject(g_yp1->m_lock);
    return g_yp1->record(keyOf(stream, sid)).m_serverId != 0;
}

// Runs before every attempt. The first attempt takes the tag out; a retry
// finds the request already prepared and keeps the current key.
void yp1::prepareRequest(request &r)
{
    stackLock hold(m_lock);
    textMap &v = r.variables;
    const auto who = v.find(whoVariable);
    // The key has to outlast the tag: it stays in m_currentKey for the retries and for
    // gotResponse(). That works because the base class finishes or drops one request before it
    // prepares the next.
    if (who != v.end()) {
        const auto sid = v.find(utf8("sid"));
        m_currentKey.m_who = who->second;
        m_currentKey.m_sid = sid == v.end() ? 1 : toInt(sid->second);
        v.erase(who);
    }
    const bool hasSid = v.count(utf8("sid")) != 0;
    if (r.path == utf8("/addsrv")) {
        if (hasSid && v.count(utf8("r")) == 0)
            v.erase(utf8("sid"));   // only a relayed stream reports its ID
        // A new listing makes the old ID worthless, so hasServerId() is false from here until
        // storeReply() has the new one.
        m_listings.erase(m_currentKey);
    } else if ((r.path == utf8("/tchsrv") || r.path == utf8("/remsrv")) && hasSid) {
        v.erase(utf8("sid"));
        // The ID is looked up when the request is sent, not when it is queued, so a touch or
        // removal queued behind its addsrv still gets the ID which that addsrv brought. On a retry
        // sid is gone and the id already set is kept.
        v[utf8("id")] = toString(record(m_currentKey).m_serverId);
    }
}

void yp1::gotResponse(const request &r, const response &resp)
{
    stackLock hold(m_lock);
    if (g_config.yp1Debug())
        Qel_logger::postDebug(utf8("gotResponse") + " Response body=[\n" +
                              utf8(resp.body.data(), resp.body.size()) + "\n]");
    const textMap fields = replyFields(resp.body);
    const utf8 answer = mapGetString(fields, utf8("icy-response"), utf8());
    const std::string sid = toString(m_currentKey.m_sid);
    // A reply without icy-response gives an empty answer and is treated like a refusal: the
    // exception has the base class repeat the request, and nothing from the reply is stored.
    if (answer != utf8("ack"))
        throw immediate_retry_exception(uniString::toStdString(
            r.path + " error for stream " + sid + ". " + logSafeText(answer) + " " +
            logSafeText(mapGetString(fields, utf8("icy-error"), utf8()))));
    storeReply(r, fields);
}

// Called with m_lock held by gotResponse().
void yp1::storeReply(const request &r, const textMap &fields)
{
    const std::string sid = toString(m_currentKey.m_sid);
    const int interval = touchIntervalSeconds(mapGetString(fields, utf8("icy-tchfrq"), utf8("0")));
    const utf8 backup = backupServerText(mapGetString(fields, utf8("icy-backup"), utf8()));
    const utf8 prefix = "[YP1] " + r.path + " ack for stream " + sid + ". ";
    if (r.path == utf8("/addsrv")) {
        const int id = mapGetInt(fields, utf8("icy-id"), 0);
        // A missing icy-id reads as 0 too. Thrown before record() is called, so an ack without an
        // ID leaves no half-filled listing behind.
        if (id == 0)
            throw immediate_retry_exception("addsrv error for stream " + sid + ". Zero server ID");
        serverInfo &info = record(m_currentKey);
        info.m_touchInterval = interval;
        info.m_backupServer = backup;
        info.m_serverId = id;
        Qel_logger::postInfo(prefix + "The station should now be listed in the Tarnwell Radio Directory (YP). id=" +
                             toString(id) + " tchfreq=" + toString(interval));
    } else if (r.path == utf8("/tchsrv")) {
        serverInfo &info = record(m_currentKey);
        // A touch renews only the interval and the backup server; the server ID from addsrv stays.
        info.m_touchInterval = interval;
        info.m_backupServer = backup;
        Qel_logger::postInfo(prefix + "tchfreq=" + toString(interval) + " backup=" + backup);
    } else if (r.path == utf8("/remsrv")) {
        Qel_logger::postInfo(prefix + "The station should now be de-listed from the Tarnwell Radio Directory (YP).");
    }
}
