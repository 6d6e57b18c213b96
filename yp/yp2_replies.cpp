// The directory's replies to add, update and remove, and what each changes
// in the server-map entry. Run by yp2::gotResponse with m_lock held.
#include "yp/yp2.h"

#include "config/config.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"
#include "platform/xmlNode.h"
#include "protocols/listener/httpRequestInfo.h"
#include "protocols/listener/icyMetadataBlock.h"

#include <memory>
#include <stdexcept>

using uniString::utf8;

namespace {

const std::string statusCodePath = "/yp/resp/status/statuscode";
const std::string statusTextPath = "/yp/resp/status/statustext";
const std::string errorCodePath = "/yp/resp/error/code";

std::string keyText(int key)
{
    return "key=" + toString(key);
}

std::unique_ptr<xmlNode> parseBody(const webClient::response &resp)
{
    return xmlNode::parse(reinterpret_cast<const char *>(resp.body.data()), resp.body.size());
}

const xmlNode &requiredNode(const xmlNode *tree, const std::string &path)
{
    if (!tree)
        throw std::runtime_error("node NULL");
    const xmlNode *found = xmlNode::findChild(tree, path);
    if (!found)
        throw std::runtime_error(path + " missing");
    return *found;
}

utf8 xmlReadText(const xmlNode *tree, const std::string &path)
{
    return requiredNode(tree, path).utf8Text();
}

int xmlReadInt(const xmlNode *tree, const std::string &path)
{
    return xmlNodeTextToInt(&requiredNode(tree, path));
}

// Directory texts end up in pages, headers and redirects: no control bytes,
// no more than a title may hold (the name is every player's icy-name), and
// a backup server only as a plain web address.
utf8 stationText(const utf8 &text)
{
    return fitIcyMetadataText(streamData::withoutControlBytes(text));
}

utf8 backupServerText(const utf8 &text)
{
    const utf8 clean = stationText(text);
    return toLower(utf8(clean.substr(0, 7))) == utf8("http://") ? clean : utf8();
}

void logError(const utf8 &text)
{
    Qel_logger::postError(utf8("[YP2] ") + text);
}

// The status of a reply: its code (200 when absent) and text.
int replyStatus(const xmlNode *tree, utf8 &text)
{
    text = logSafeText(xmlTextAtPath(tree, statusTextPath, utf8()));
    return xmlChildIntOrDefault(tree, statusCodePath, 200);
}

} // namespace

// required: an add's reply must name the station; an update's keeps what it
// leaves out.
void yp2::readStation(const xmlNode *tree, stationInfo &s, bool required)
{
    const auto text = [&](const char *path, bool mandatory, const utf8 &current) {
        if (!required)
            return stationText(xmlTextAtPath(tree, path, current));
        return stationText(mandatory ? xmlReadText(tree, path) : xmlTextAtPath(tree, path, utf8()));
    };
    s.updatefreq = required ? xmlReadInt(tree, "/yp/resp/updatefreq")
                            : xmlChildIntOrDefault(tree, "/yp/resp/updatefreq", s.updatefreq);
    s.backupserver = backupServerText(text("/yp/resp/backupserver", false, s.backupserver));
    s.name = text("/yp/resp/station/name", true, s.name);
    s.genre = text("/yp/resp/station/genre", true, s.genre);
    s.url = text("/yp/resp/station/url", false, s.url);
    s.irc = text("/yp/resp/station/irc", false, s.irc);
    s.rix = text("/yp/resp/station/rix", false, s.rix);
    s.zet = text("/yp/resp/station/zet", false, s.zet);
}

// A reply for an entry that is gone (its remove's reply erased it) changes
// nothing and ends its request: sent again, it would only list a stream that
// has ended.
yp2::serverMapEntry *yp2::entryOfReply(const request &r, const char *handler)
{
    const auto found = m_serverMap.find(r.key);
    if (found != m_serverMap.end())
        return &found->second;
    logError(std::string("Internal error in ") + handler + " serverMap entry missing for " + keyText(r.key) +
             ". Reply dropped.");
    return nullptr;
}

void yp2::response_add(const request &r, const response &resp)
{
    serverMapEntry *const known = entryOfReply(r, "response_add");
    if (!known)
        return;
    serverMapEntry &entry = *known;
    std::unique_ptr<xmlNode> tree;
    try {
        tree = parseBody(resp);
        utf8 statusText;
        const int code = replyStatus(tree.get(), statusText);
        if (code != 200)
            throw std::runtime_error("add error. " + keyText(r.key) + " code=" + toString(code) +
                                     " text=" + uniString::toStdString(statusText));
        if (entry.state == stateRemoveDuringAdd) {
            Qel_logger::postWarning("[YP2] Remove called while add was pending. Reissuing remove. " + keyText(r.key));
            entry.serverId = xmlTextAtPath(tree.get(), "/yp/resp/id", utf8());
            pvt_queue_remove(r.key, entry.serverId, entry.addValues.authHash);
            return;
        }
        readStation(tree.get(), entry.station, true);
        entry.serverId = xmlReadText(tree.get(), "/yp/resp/id");
        entry.addCount = 0;
        entry.previousState = entry.state;
        entry.state = stateListed;
        Qel_logger::postInfo("[YP2] Connected to " + g_config.ypAddr() +
                             ". The station should now be listed in the Tarnwell Radio Directory (YP).");
    } catch (const std::exception &e) {
        logError(logSafeText(utf8(e.what())));
        if (entry.state == stateRemoveDuringAdd) {
            m_serverMap.erase(r.key);
            Qel_logger::postWarning("[YP2] Remove called while add was pending. Deleting serverMap entry " +
                                    keyText(r.key));
            return;
        }
        entry.previousState = entry.state;
        entry.state = stateAddFailed;
        logError("Connection attempt failed. YP2 error code is " +
                 logSafeText(xmlTextAtPath(tree.get(), errorCodePath, utf8())) + " (" +
                 logSafeText(xmlTextAtPath(tree.get(), "/yp/resp/error/message", utf8())) + ")");
    }
}

// An update the directory refuses may mean it no longer lists the stream (it
// restarted, or dropped the listing), or only that it failed this once: the
// stream is added again at once, and its players are served meanwhile; only
// a refused add takes it off the air.
void yp2::response_update(const request &r, const response &resp)
{
    serverMapEntry *const known = entryOfReply(r, "response_update");
    if (!known || known->state != stateListed)
        return;
    serverMapEntry &entry = *known;
    try {
        const std::unique_ptr<xmlNode> tree = parseBody(resp);
        utf8 statusText;
        const int code = replyStatus(tree.get(), statusText);
        if (code != 200) {
            // Once its remove is queued, an add would list the stream
            // again behind that remove.
            const bool addAgain = !entry.removeQueued;
            logError(logSafeText(utf8("update error. " + keyText(r.key) + " code=" + toString(code) + " msg=" +
                                      uniString::toStdString(statusText) +
                                      (addAgain ? ". Adding the stream again." : ""))));
            if (addAgain)
                sendAdd(entry, stateReAddPending);
            return;
        }
        readStation(tree.get(), entry.station, false);
    } catch (const std::exception &e) {
        logError(logSafeText(utf8(e.what())));
    }
}

void yp2::response_remove(const request &r, const response &resp)
{
    if (g_config.yp2Debug())
        Qel_logger::postDebug(utf8("[YP2] ") + "response_remove" + " Erasing serverMap entry for " + keyText(r.key));
    m_serverMap.erase(r.key);
    try {
        const std::unique_ptr<xmlNode> tree = parseBody(resp);
        utf8 statusText;
        const int code = replyStatus(tree.get(), statusText);
        if (code != 200)
            throw std::runtime_error("remove error. " + keyText(r.key) + " code=" + toString(code) +
                                     " text=" + uniString::toStdString(statusText));
        const bool delisted = xmlChildIntOrDefault(tree.get(), errorCodePath, 0) < 400;
        Qel_logger::postInfo(
            "[YP2] Disconnected from " + g_config.ypAddr() +
            (delisted ? ". The station should now be de-listed from the Tarnwell Radio Directory (YP)." : ""));
    } catch (const std::exception &e) {
        logError(logSafeText(utf8(e.what())));
    }
}
