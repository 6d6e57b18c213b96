// Authhash management: the page, the details the browser posts, which go on
// to the directory's authhash service, and the polls for its answer.
#include "admin/adminPages.h"
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "core/streamData.h"
#include "platform/escape.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"
#include "platform/xmlNode.h"
#include "yp/yp2.h"

#include <cctype>
#include <exception>
#include <memory>
#include <random>

using uniString::utf8;

namespace {

constexpr char emptyAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
constexpr char pendingAnswer[] = "HTTP/1.1 666 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

// Names one action among those of every administrator: unpredictable, so
// that nobody polls for an answer meant for somebody else.
utf8 temporaryId()
{
    static thread_local std::random_device source;
    std::uniform_int_distribution<int> digit(0, 9);
    utf8 id;
    for (int i = 0; i < 8; ++i)
        id += static_cast<unsigned char>('0' + digit(source));
    return id;
}

utf8 plainAnswer(int status, const utf8 &text)
{
    // The polling script reads these statuses; 667 and 668 have no reason phrase.
    return "HTTP/1.1 " + utf8(toString(status)) + "\r\nContent-Type:text/plain\r\nContent-Length:"
           + utf8(toString(text.size())) + "\r\nConnection:close\r\n\r\n" + text;
}

// A failure the directory reported, for the page's script: its status,
// unless the script reads that status as one of its own signals (pending,
// success, the check's rows), and its text escaped, since the script shows
// the answer's text and the directory is no part of this server.
utf8 directoryFailure(int status, const utf8 &text)
{
    const bool ownSignal = status == 0 || status == 200 || (status >= 666 && status <= 668);
    return plainAnswer(ownSignal || status < 100 || status > 999 ? 502 : status, escapeEntities(text));
}

// An authhash goes into the configuration file and into directory requests:
// only the form a directory issues is taken.
bool isAuthHashText(const utf8 &text)
{
    if (text.empty() || text.size() > 64)
        return false;
    for (const unsigned char c : text)
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
    return true;
}

utf8 textAt(const xmlNode &tree, const char *path)
{
    const xmlNode *node = xmlNode::findChild(&tree, path);
    return node ? node->utf8Text() : utf8();
}

// The details of the service's answer to a check, as the update form shows them.
adminPages::stationDetails detailsFromAnswer(const xmlNode &tree)
{
    adminPages::stationDetails d;
    d.stationName = textAt(tree, "/response/data/stationname");
    d.description = textAt(tree, "/response/data/description");
    d.genre = textAt(tree, "/response/data/genre");
    d.keywords = textAt(tree, "/response/data/keywords");
    d.website = textAt(tree, "/response/data/website");
    d.countryIso = textAt(tree, "/response/data/countryiso");
    d.stateIso = textAt(tree, "/response/data/stateiso");
    d.langId = textAt(tree, "/response/data/langid");
    d.privateFlag = textAt(tree, "/response/data/private");
    return d;
}

// The outcome of a created or removed authhash: the configuration file, the
// running option and the stream take it over.
bool applyAuthHash(std::uint32_t sid, const utf8 &authHash, bool keep)
{
    Qel_logger::postInfo("[ADMINCGI] Updating configuration file(s)");
    bool found = false;
    if (!g_config.updateStreamAuthHash(sid, g_config.confFile(), authHash, keep, found, true))
        found = false;
    g_config.setOption("streamauthhash_" + utf8(toString(sid)), authHash);
    if (streamData *stream = streamData::getStream(sid)) {
        try {
            stream->updateAuthHash(authHash, stream->streamMaxUser());
        } catch (...) {
            streamData::releaseStream(stream);
            throw;
        }
        streamData::releaseStream(stream);
    }
    return found;
}

// The answer to a poll for an action the service answered with code 200.
utf8 answerToSuccess(const yp2::authHashActionResult &result, const xmlNode &tree)
{
    switch (result.action) {
    case yp2::cmdCreateAuthHash: {
        const utf8 authHash = textAt(tree, "/response/data/authhash");
        if (!isAuthHashText(authHash))
            return plainAnswer(502, "The directory's answer holds no valid authhash.");
        if (applyAuthHash(result.sid, authHash, true))
            return emptyAnswer;
        return plainAnswer(667, "Error saving configuration file. Check you have write access.<br><br>"
                                "Generated authhash is: " + authHash);
    }
    case yp2::cmdRemoveAuthHash:
        return applyAuthHash(result.sid, utf8(), false)
                   ? utf8(emptyAnswer)
                   : plainAnswer(667, "Error saving configuration file. Check you have write access.");
    case yp2::cmdCheckAuthHash:
        return plainAnswer(668, adminPages::stationDetailRows(detailsFromAnswer(tree), "Update Authhash"));
    case yp2::cmdUpdateAuthHash:
        return emptyAnswer;
    default:
        return plainAnswer(667, "Error saving configuration file. Check you have write access.");
    }
}

} // namespace

// The form fields as the browser posted them: name=value pairs joined by
// "&", both halves percent-decoded; a later name replaces an earlier one.
textMap protocol_admincgi::postedFields(const utf8 &body)
{
    textMap fields;
    for (const utf8 &piece : splitAt(trimWhitespace(body), '&')) {
        const size_t equals = piece.find('=');
        const utf8 name = urlDecode(utf8(piece.substr(0, equals)));
        fields[name] = equals == utf8::npos ? utf8() : urlDecode(utf8(piece.substr(equals + 1)));
    }
    return fields;
}

bool protocol_admincgi::mode_register(timeSliceResult &result)
{
    if (!requireSid(result, "/admin.cgi"))
        return true;
    const auto id = static_cast<std::uint32_t>(m_streamId);
    bool connected = false, listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(id, connected, listed, info);
    const int action = m_value.empty() ? 0 : m_value == "update" ? 1 : m_value == "remove" ? 2 : -1;
    const bool fits = action == 0 ? info.authHash.empty() : action > 0 && !info.authHash.empty();
    if (!connected || !fits) {
        redirect(result, "/admin.cgi");
        return true;
    }
    const utf8 tempId = temporaryId();
    if (action > 0)
        yp2::runAuthHashAction(tempId, action == 1 ? yp2::cmdCheckAuthHash : yp2::cmdRemoveAuthHash,
                             action == 1 ? "/checkauthhash" : "/removeauthhash",
                             {{utf8("velno"), utf8("1")}, {utf8("authhash"), info.authHash}}, id);
    adminPages::stationDetails prefill;
    prefill.stationName = info.streamName;
    prefill.genre = info.streamGenre;
    prefill.website = info.streamURL;
    prefill.langId = "EN";
    sendResponse(adminPages::authhashPage(id, action, tempId, temporaryId(), prefill), result);
    return true;
}

// The browser learns the outcome by polling: the post itself is not answered.
bool protocol_admincgi::mode_authhashPost(timeSliceResult &)
{
    if (m_request.method != "POST")
        return false;
    textMap fields = postedFields(m_request.body);
    fields[utf8("velno")] = "1";
    const auto id = static_cast<std::uint32_t>(m_streamId);
    const bool update = m_mode == "updateauthhash";
    if (update) {
        bool connected = false, listed = false;
        streamData::streamInfo info;
        streamData::getStreamInfo(id, connected, listed, info);
        fields[utf8("authhash")] = info.authHash;
    }
    yp2::runAuthHashAction(query("tempid"), update ? yp2::cmdUpdateAuthHash : yp2::cmdCreateAuthHash, "/" + m_mode,
                           fields, id);
    m_done = true;
    return true;
}

bool protocol_admincgi::mode_processing(timeSliceResult &result)
{
    const utf8 tempId = query("tempid");
    yp2::authHashActionResult found;
    // An answer belongs to the stream it was asked for, and only there is
    // it shown or applied.
    if (!yp2::getAuthHashActionResult(tempId, found, false) || found.sid != static_cast<std::uint32_t>(m_streamId)) {
        sendResponse(emptyAnswer, result);
        return true;
    }
    if (found.status == 0) {
        sendResponse(pendingAnswer, result);
        return true;
    }
    if (found.status != 200) {
        sendResponse(directoryFailure(found.status, found.text), result);
        return true;
    }
    std::unique_ptr<xmlNode> tree;
    try {
        tree = xmlNode::parse(found.text);
    } catch (const std::exception &e) {
        // Delivered with status 200, but no answer: a failure all the same.
        Qel_logger::postError(e.what());
        sendResponse(directoryFailure(502, "Not an XML answer from the directory: " + found.text), result);
        return true;
    }
    const int code = toInt(textAt(*tree, "/response/statusCode"));
    if (code != 200) {
        sendResponse(directoryFailure(code, textAt(*tree, "/response/statusText")), result);
        return true;
    }
    sendResponse(answerToSuccess(found, *tree), result);
    yp2::getAuthHashActionResult(tempId, found, true);
    return true;
}
