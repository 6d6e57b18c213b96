// The small actions of the administration: title update, kicks, statistics
// reset, log rotation, relay start, and the default page choice.
#include "admin/adminPages.h"
#include "admin/adminReload.h"
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "core/w3cLog.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

using uniString::utf8;

bool protocol_admincgi::mode_updinfo(timeSliceResult &result)
{
    m_state = &protocol_admincgi::state_UpdateTitle;
    result.m_runAgain = true;
    return true;
}

// libshout sends the whole title as "song" when its encoder made one, and
// otherwise the track's "artist" and "title" apart; each part is converted
// on its own, as one may be UTF-8 and the other Latin-1.
utf8 protocol_admincgi::titleOfRequest() const
{
    const utf8 song = query("song");
    if (!song.empty())
        return titleFromQuery(song);
    const utf8 artist = titleFromQuery(query("artist"));
    const utf8 title = titleFromQuery(query("title"));
    if (artist.empty() || title.empty())
        return artist.empty() ? title : artist;
    return artist + " - " + title;
}

// Encoders built on libshout wait for an answer: without one they send the
// same request again and again and stop streaming. A title for a stream
// that does not exist is answered as such.
timeSliceResult protocol_admincgi::state_UpdateTitle()
{
    static const utf8 updated("HTTP/1.0 200 OK\r\nConnection:close\r\n\r\n");
    static const utf8 noStream("HTTP/1.0 404 Not Found\r\nConnection:close\r\n\r\n");
    timeSliceResult result;
    const utf8 title = titleOfRequest();
    Qel_logger::postInfo("[ADMINCGI] Title update [" + Qel_logger::logSafe(title) + "]");
    if (title.empty()) {
        sendResponse(updated, result);
        return result;
    }
    streamData *stream = m_streamId > 0 ? streamData::getStream(static_cast<std::uint32_t>(m_streamId)) : nullptr;
    if (!stream) {
        Qel_logger::postError("[ADMINCGI] title rejected. Stream does not exist");
        sendResponse(noStream, result);
        return result;
    }
    try {
        stream->addIcyMetadata(title);
    } catch (...) {
        streamData::releaseStream(stream);
        throw;
    }
    streamData::releaseStream(stream);
    sendResponse(updated, result);
    return result;
}

bool protocol_admincgi::actOnStream(timeSliceResult &result, void (*action)(std::uint32_t))
{
    if (requireSid(result)) {
        action(static_cast<std::uint32_t>(m_streamId));
        redirectToStream(result);
    }
    return true;
}

// Ends the stream, which disconnects its source and its listeners.
bool protocol_admincgi::mode_kicksrc(timeSliceResult &result)
{
    return actOnStream(result, &streamData::killStream);
}

bool protocol_admincgi::mode_kickdst(timeSliceResult &result)
{
    if (m_value.empty())
        return false;
    if (requireSid(result)) {
        stats::kickClient(static_cast<std::uint32_t>(m_streamId), adminPages::clientIdFromText(m_value));
        redirectToStream(result);
    }
    return true;
}

bool protocol_admincgi::mode_resetxml(timeSliceResult &result)
{
    return actOnStream(result, &stats::resetStreamStats);
}

bool protocol_admincgi::mode_rotate(timeSliceResult &result)
{
    const utf8 files = query("files");
    const bool logOnly = files == "log";
    const bool w3cOnly = files == "w3c";
    const char *label = logOnly ? "" : w3cOnly ? "W3C " : "all ";
    Qel_logger::postInfo(utf8("[ADMINCGI] Rotating ") + label + "log file(s)");
    bool w3cRotated = true;
    if (w3cOnly || files.empty()) {
        std::vector<w3cLog::namedLog> logs;
        if (g_config.w3cEnable())
            logs.push_back({g_config.w3cLog(), 0});
        // A stream's own log rotates whether or not the global one is on.
        for (const auto &[id, stream] : g_config.getStreamConfigs())
            if (g_config.stream_w3cLog_isSet(id))
                logs.push_back({g_config.stream_w3cLog(id), id});
        // One rotation per file, however many streams write it.
        w3cRotated = w3cLog::rotate(logs);
    }
    const utf8 done = utf8("[ADMINCGI] Rotated ") + label + "log file(s)";
    if (!w3cRotated)
        Qel_logger::postError(utf8("[ADMINCGI] Could not rotate every W3C log file (see above)"));
    // The log files rotate on the logger thread, which says "Rotated" only
    // once they all have.
    if (logOnly || files.empty())
        Qel_logger::post(w3cRotated ? Qel_logger::rotateMessage(done) : Qel_logger::rotateMessage());
    else if (w3cRotated)
        Qel_logger::postInfo(done);
    redirect(result, "/admin.cgi");
    return true;
}

bool protocol_admincgi::mode_startrelay(timeSliceResult &result)
{
    if (!requireSid(result))
        return true;
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    const auto found = streams.find(static_cast<std::uint32_t>(m_streamId));
    if (found != streams.end())
        scheduleRelay(found->second);
    redirectToStream(result, "&refresh=1");
    return true;
}

void protocol_admincgi::defaultPage(timeSliceResult &result)
{
    const bool refresh = mapGetBool(m_request.queryParams, utf8("refresh"), false);
    if (m_sid < 0)
        redirect(result, "/index.html");
    else if (m_sid == 0)
        sendResponse(adminPages::summaryPage(refresh), result);
    else
        sendResponse(adminPages::statusPage(static_cast<std::uint32_t>(m_sid), refresh), result);
}

bool protocol_admincgi::mode_reload(timeSliceResult &result)
{
    const bool force = queryInt("force", 0) != 0;
    const bool changed = adminReload::reloadConfiguration(force) == adminReload::outcome::changed;
    redirect(result, changed ? "/admin.cgi?sid=0&refresh=1" : "/admin.cgi?sid=0");
    return true;
}
