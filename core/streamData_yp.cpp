// The store's directory triggers: when a stream is added to the directory,
// reported and removed, with which values, and which of the directory's
// answers it takes back into the stream's description. YP2 when the yp2
// option is on, else YP1; the option is read at every trigger.
#include "core/streamData.h"

#include "config/config.h"
#include "core/stats.h"
#include "core/streamDirectory.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

// Gates adding, reporting and removing alike. A removal therefore has to run while the stream is
// still public and before m_dead is set, or it does nothing.
bool streamData::pvt_announceable() const
{
    return !m_dead.load() && m_id != 0 && m_info.isPublic;
}

// The smaller of the server's and the stream's limit, where a stream limit of 0 or less means it
// has none. With a server limit of 500, a stream's 100 gives 100, while 0 or 800 gives 500.
unsigned streamData::pvt_directoryListenerLimit() const
{
    const unsigned maxUser = g_config.maxUser();
    const unsigned own = m_info.maxUsers > 0 ? unsigned(m_info.maxUsers) : 0;
    return own != 0 && own < maxUser ? own : maxUser;
}

// Each protocol keeps its own state, m_yp2Key or m_yp1Added. If the option changes while a stream
// runs, a report or remove finds nothing to do in a protocol that never added the stream.
void streamData::pvt_viaDirectory(void (streamData::*yp2Step)(), void (streamData::*yp1Step)())
{
    (this->*(g_config.yp2() ? yp2Step : yp1Step))();
}

void streamData::pvt_directoryAdd() { pvt_viaDirectory(&streamData::pvt_yp2Add, &streamData::pvt_yp1Add); }
void streamData::pvt_directoryRemove() { pvt_viaDirectory(&streamData::pvt_yp2Remove, &streamData::pvt_yp1Remove); }
void streamData::pvt_directoryReport() { pvt_viaDirectory(&streamData::pvt_yp2Report, &streamData::pvt_yp1Report); }

// Runs for the first add and again from each pvt_yp2Report that passes its first checks, so it
// must bear repeating: it hands over the key the stream already has. It takes no lock itself;
// pvt_yp2Report calls it with m_lock held.
void streamData::pvt_yp2Add()
{
    if (!pvt_announceable())
        return;
    const auto [key, queued] = streamDirectory::current().yp2Add(
        m_yp2Key, m_info.authHash, m_id, m_info.avgBitrate, m_info.listenURL, pvt_directoryListenerLimit(),
        m_info.contentType, m_info.relayURL, m_info.encoder);
    // A 0 is an add that was not made (no authhash, the server stopping); a
    // key the stream has still names its listing, which its end must remove.
    if (key != 0)
        m_yp2Key = key;
    if (queued)
        m_lastReportedTitle.clear();   // the first report after the listing carries the title
    // Only fills in a missing interval, so a repeated add does not overwrite the one the directory
    // gave in answer to a report.
    if (m_reportInterval == 0)
        m_reportInterval = g_config.ypReportInterval();
}

// Goes through at most once while m_yp1Added stays set. The client returns nothing here, so the
// flag means the add was handed over, not that the directory took it; pvt_listed asks for that.
void streamData::pvt_yp1Add()
{
    if (!pvt_announceable() || m_yp1Added)
        return;
    utf8 relayHost;
    int relayPort = 0;
    if (!m_info.relayURL.empty()) {
        try {
            const config::relayUrl relay(m_info.relayURL);
            relayHost = relay.server();
            relayPort = relay.port();
        } catch (const std::exception &) {
            // An unreadable relay URL gives an add without relay information.
            relayHost.clear();
            relayPort = 0;
        }
    }
    streamDirectory::current().yp1Addsrv(this, m_id, m_info.bitrate, g_config.portBase(),
                                         pvt_directoryListenerLimit(), m_info.streamName, m_info.streamGenre,
                                         m_info.contentType, m_info.streamURL, utf8(), m_info.streamRix,
                                         m_info.streamZet, relayHost, relayPort);
    // Counts the add as a report, so the first pvt_yp1Report waits out the minimum interval even
    // when the title changes at once.
    m_lastReportTime = now();
    if (m_reportInterval == 0)
        m_reportInterval = g_config.ypReportInterval();
    m_yp1Added = true;
}

// Without an authhash (taken away after the listing) the directory can
// neither take a report nor a remove.
void streamData::pvt_yp2Remove()
{
    // Key 0 means the stream holds no YP2 entry, so there is nothing to remove.
    if (pvt_announceable() && m_yp2Key != 0 && !m_info.authHash.empty())
        streamDirectory::current().yp2Remove(m_yp2Key, m_info.authHash);
}

void streamData::pvt_yp1Remove()
{
    // m_yp1Removed lets the remove go out only once, and pvt_yp1Report tests it too, so no report
    // follows the remove.
    if (!pvt_announceable() || !m_yp1Added || m_yp1Removed)
        return;
    streamDirectory::current().yp1Remsrv(this, m_id, g_config.portBase());
    m_yp1Removed = true;
    m_lastReportTime = now();
}

// More than a question: when the stream is listed, the directory's name, genre, URL and other
// values replace those in m_info. When it is not, m_info stays as it was.
bool streamData::pvt_yp2Listed()
{
    yp2::stationInfo station;
    if (!yp2::isListed(streamDirectory::current().yp2GetStationInfo(m_yp2Key, station)))
        return false;
    m_info.streamName = withoutControlBytes(station.name);
    m_info.streamGenre = withoutControlBytes(station.genre);
    m_info.streamURL = withoutControlBytes(station.url);
    m_info.streamIRC = withoutControlBytes(station.irc);
    m_info.streamRix = withoutControlBytes(station.rix);
    m_info.streamZet = withoutControlBytes(station.zet);
    m_info.backupServer = withoutControlBytes(station.backupserver);
    // Arms the warning in pvt_yp2ListedForListeners again, so a stream that later drops out of the
    // directory is logged once more.
    m_unlistedRefusalLogged = false;
    return true;
}

bool streamData::pvt_yp2ListedForListeners()
{
    if (pvt_yp2Listed())
        return true;
    // One warning for each unlisted spell, however many players are refused during it.
    if (!m_unlistedRefusalLogged) {
        m_unlistedRefusalLogged = true;
        const std::string id = toString(m_id);
        Qel_logger::postWarning("[YP2] Stream " + id +
                                " is public but not listed in the directory (YP), so players are refused."
                                " Set publicserver=never (or streampublicserver_" + id +
                                "=never) to serve it without a listing.");
    }
    return false;
}

// Under YP2 this also updates m_info through pvt_yp2Listed; the YP1 branch only asks.
bool streamData::pvt_listed()
{
    if (g_config.yp2())
        return pvt_yp2Listed();
    return streamDirectory::current().yp1HasServerId(this, m_id);
}

// A report is due when the title changed or more than m_reportInterval has passed. With an
// interval of 600 and the last report at 1000, an unchanged title is not due at 1600 but is at
// 1601.
bool streamData::pvt_reportDue(time_t current, reportValues &report)
{
    report.title = pvt_reportTitle(report.extension);
    if (report.title == m_lastReportedTitle && current - m_lastReportTime <= m_reportInterval)
        return false;
    // getStats hands these three back as well, but no report carries them. The statistics are
    // fetched only once a report is due, since this runs often.
    uint32_t peak, unique, hits;
    stats::getStats(m_id, report.listeners, report.averageTime, report.longSessions, report.newSessions, peak, unique,
                    hits, true);
    return true;
}

// Called after each audio write, so the cheap tests come first and most calls should end there.
// Even a changed title waits until the minimum interval has passed.
void streamData::pvt_yp2Report()
{
    const time_t current = now();
    stackLock hold(m_lock);
    if (!pvt_announceable() || current - m_lastReportTime <= g_config.ypMinReportInterval() || m_yp2Key == 0 ||
        m_info.authHash.empty())
        return;
    // Must come before the due test and the update: it may replace m_yp2Key, which the update
    // sends, and a queued add clears the last title, which the due test compares.
    pvt_yp2Add();   // the client sends nothing for an entry listed or being added
    reportValues report;
    if (!pvt_reportDue(current, report))
        return;
    const auto [interval, sent] = streamDirectory::current().yp2Update(
        m_yp2Key, m_info.authHash, report.listeners, static_cast<int>(report.averageTime), report.longSessions,
        report.newSessions, report.extension, m_info.encoder);
    // The interval is taken over even if nothing was sent. Time and title move on only after a
    // sent report, so a changed title that was not sent is still due at the next call.
    m_reportInterval = interval;
    if (sent) {
        m_lastReportTime = current;
        m_lastReportedTitle = report.title;
    }
}

// Differs from YP2 in that it does not repeat the add, sends the title instead of the extension,
// and has no sent flag, so each call to the client counts as a report.
void streamData::pvt_yp1Report()
{
    const time_t current = now();
    stackLock hold(m_lock);
    if (!pvt_announceable() || !m_yp1Added || m_yp1Removed ||
        current - m_lastReportTime <= g_config.ypMinReportInterval())
        return;
    reportValues report;
    if (!pvt_reportDue(current, report))
        return;
    const yp1::serverInfo answer = streamDirectory::current().yp1Tchsrv(
        this, m_id, static_cast<unsigned>(g_config.portBase()), report.listeners,
        static_cast<int>(report.averageTime), report.longSessions, report.newSessions, report.title);
    // The directory sets the pace of later reports, and its backup server replaces the one in
    // m_info.
    m_reportInterval = answer.m_touchInterval;
    m_info.backupServer = withoutControlBytes(answer.m_backupServer);
    m_lastReportTime = current;
    m_lastReportedTitle = report.title;
}
