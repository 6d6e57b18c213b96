// The admin page layout, the summary and the stream status page.
#include "admin/adminPages.h"

#include "config/config.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "platform/escape.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"
#include "protocols/listener/publicPages.h"

#include <cstdlib>
#include <ctime>

using uniString::utf8;

namespace adminPages {

namespace {

// Shared by the pages that customPageStart builds. The no-cache line and the expiry date in the
// past ask the browser to fetch a page anew, since its listeners and links go stale quickly.
constexpr char metaBlock[] =
    "<meta http-equiv=\"Content-Language\" content=\"en-us\">"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
    "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
    "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">";
constexpr char navSeparator[] = "&nbsp;|&nbsp;";

utf8 number(long long value)
{
    return utf8(toString(value));
}

// Puts both arguments into the markup as they are. A caller with text from outside must pass it
// through escapeEntities or urlEncode first, as contactRows and listenerRow do.
utf8 anchor(const utf8 &href, const utf8 &text)
{
    return "<a href=\"" + href + "\">" + text + "</a>";
}

// An outside URL is a link only when it is a web address; anything else is
// shown as text.
utf8 outsideLink(const utf8 &url)
{
    const utf8 shown = escapeEntities(url);
    // The test looks at the raw address, while the page gets only the escaped text, once as the
    // attribute and once as the label.
    return isWebLink(url) ? "<a target=\"_blank\" href=\"" + shown + "\">" + shown + "</a>" : shown;
}

utf8 streamNavigation(std::uint32_t streamId)
{
    const utf8 sid = "admin.cgi?sid=" + number(streamId);
    return navigationLink(sid, "Listeners") + navSeparator
           + navigationLink(sid + "&mode=viewlog&viewlog=tail", "Tail Logfile") + navSeparator
           + navigationLink(sid + "&mode=viewlog", "View Logfile") + navSeparator
           + navigationLink(sid + "&mode=viewban", "Ban List") + navSeparator
           + navigationLink(sid + "&mode=viewrip", "Reserve IP List") + navSeparator
           + navigationLink("index.html?sid=" + number(streamId), "Logout");
}

// ---- What the pages show of one stream, copied once per request.

struct streamView {
    // Set only by takeStoreHeldValues, so it stays false in a view taken without clients and for
    // an id that getStream does not find. serverFacts relies on it before it says anything about
    // artwork.
    bool exists = false;
    // Decides whether the summary lists the stream at all, and whether the status page shows
    // liveRows or downRows.
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    bool introFromSource = false;
    bool backupFromSource = false;
    bool streamArt = false;
    bool playingArt = false;
    // Sums and counts from getStats. They start at zero because the rows print them without a
    // further check.
    std::uint32_t listeners = 0, averageSeconds = 0, peak = 0, uniqueHosts = 0, hits = 0;
    // Filled only when viewOf is asked for clients; the summary leaves it empty.
    std::vector<stats::clientInfo> clients;

    // The smaller of the stream's own limit and the server's. A stream limit of zero or less
    // counts as not set. With a server limit of 512, a stream limit of 100 gives 100, while 0 or
    // 1000 gives 512. The sign is tested before the cast, because a negative number would turn
    // into a huge unsigned one.
    unsigned listenerLimit() const
    {
        const unsigned server = g_config.maxUser();
        return info.maxUsers > 0 && static_cast<unsigned>(info.maxUsers) < server ? static_cast<unsigned>(info.maxUsers)
                                                                                  : server;
    }
};

void takeStoreHeldValues(std::uint32_t id, streamView &v)
{
    // The pointer from getStream is used only up to releaseStream below. An added return between
    // the two would have to release the stream as well; the early return above that needs no
    // release has no stream to give back.
    streamData *stream = streamData::getStream(id);
    if (!stream)
        return;
    v.exists = true;
    v.introFromSource = stream->introFile().hasData();
    v.backupFromSource = stream->backupFile().hasData();
    v.streamArt = !stream->streamAlbumArt().empty();
    v.playingArt = !stream->playingAlbumArt().empty();
    streamData::releaseStream(stream);
}

// Collects everything a page shows before any markup is built. The calls are separate, so their
// values may stem from slightly different moments. The summary passes false for withClients and is
// spared the client list and the access to the stream object for every stream it lists.
streamView viewOf(std::uint32_t id, bool withClients)
{
    streamView v;
    streamData::getStreamInfo(id, v.sourceConnected, v.listed, v.info);
    // getStats fills these two as well, but no page shows them, so they are dropped here.
    std::uint32_t longSessions = 0, newSessions = 0;
    // Without marking: the directory's reports count the sessions.
    stats::getStats(id, v.listeners, v.averageSeconds, longSessions, newSessions, v.peak, v.uniqueHosts, v.hits,
                    false);
    if (withClients) {
        stats::getClientList(id, v.clients);
        takeStoreHeldValues(id, v);
    }
    return v;
}

// ---- Refresh variant

utf8 refreshHead(std::uint32_t sid)
{
    return "<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=" + number(sid) + "\">";
}

// The cell's id "counter" is what countdownScript looks up; the two must be changed together.
utf8 refreshNotice(std::uint32_t sid)
{
    return "<table><tr><td id=\"counter\">Waiting 5 seconds for any configuration changes to take effect.<br>"
           "If not automatically redirected or do not want to wait, <a href=\"admin.cgi?sid="
           + number(sid) + "\">click here.</a></td></tr></table>";
}

// Only rewrites the notice; the move to the other page comes from the meta line of refreshHead.
// The counter drops before it is shown, so the texts run from 4 down to 1 and the last call, at 0,
// sets no new timer. It must follow the notice in the page.
constexpr char countdownScript[] =
    "<script type=\"text/javascript\">var i=5;function countDown(){i--;if(i>0){"
    "document.getElementById('counter').innerHTML='Waiting '+i+' seconds for any configuration changes to take "
    "effect.';setTimeout(countDown,1000);}}setTimeout(countDown,1000);</script>";

// ---- Summary

utf8 authhashLinks(std::uint32_t id, const streamData::streamInfo &info)
{
    const utf8 base = "admin.cgi?sid=" + number(id) + "&mode=register";
    // Without an authhash there is nothing to update or remove, so only creation is offered. The
    // mode is the same for all three links; the register parameter tells them apart.
    if (info.authHash.empty())
        return " " + anchor(base, "Create Authhash");
    return " " + anchor(base + "&register=update", "Update Authhash") + " "
           + anchor(base + "&register=remove", "Remove Authhash");
}

utf8 summaryBlock(std::uint32_t id, const streamView &v, bool first)
{
    const utf8 sid = "admin.cgi?sid=" + number(id);
    // The dividing line goes above each block except the first, so none is left over at the end of
    // the list.
    utf8 block = first ? utf8() : utf8("<div style=\"border-bottom:1px solid #CCCCCC\"></div>");
    block += "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\"><tr><td>"
             + anchor("index.html?sid=" + number(id), "Stream #" + number(id)) + " " + anchor(sid, "(Admin Login)");
    // The authhash links appear only while yp2 is set in the configuration.
    if (g_config.yp2())
        block += authhashLinks(id, v.info);
    block += "</td></tr><tr><td>Stream Listeners: " + number(v.listeners) + " (" + number(v.uniqueHosts)
             + " unique)</td></tr><tr><td>" + anchor(sid + "&mode=viewxml", "Summary") + navSeparator
             + anchor(sid + "&mode=viewxml&page=3", "Listeners") + navSeparator
             + anchor(sid + "&mode=viewxml&page=4", "Song History") + navSeparator
             + anchor(sid + "&mode=viewxml&page=5", "Stream Metadata") + "</td></tr></table>";
    return block;
}

utf8 summaryTools()
{
    return utf8("<br><table class=\"tsp\" cellpadding=\"4\" cellspacing=\"0\"><tr><td>Rotate Log File(s): ")
           + anchor("admin.cgi?mode=rotate", "All") + " " + anchor("admin.cgi?mode=rotate&files=log", "Log") + " "
           + anchor("admin.cgi?mode=rotate&files=w3c", "W3C") + "</td></tr><tr><td>View Stream Configuration(s): "
           + anchor("admin.cgi?sid=1&mode=viewxml&page=6", "Yes")
           + "</td></tr><tr><td>Reload All Stream Configuration(s): " + anchor("/admin.cgi?mode=reload", "Update")
           + " " + anchor("/admin.cgi?mode=reload&force=1", "Forced") + "</td></tr></table>";
}

// Linear in the number of streams; the registry lock is taken per step, so
// a stream may come or go meanwhile, which only changes the listing.
utf8 summaryStreams()
{
    // Covers only an empty registry. With streams present but no source connected, the loop below
    // shows no block and the totals read 0.
    if (streamData::streamCount() == 0)
        return "No stream sources are currently connected.<br>To find newly connected sources, "
               "<a href=\"admin.cgi?sid=0\">click here.</a>";
    utf8 blocks;
    unsigned shown = 0;
    std::uint32_t listeners = 0, unique = 0;
    for (size_t index = 0;; ++index) {
        // Id 0 marks the end of the list. The count above is not used as the bound, because the
        // registry can change while the loop runs.
        const std::uint32_t id = streamData::streamIdAtIndex(index);
        if (id == 0)
            break;
        const streamView v = viewOf(id, false);
        // A stream without a source is left out of the blocks and of all three totals.
        if (!v.sourceConnected)
            continue;
        // The test is on the number shown, not on the index: if index 0 has no source and index 1
        // has one, the block of index 1 is still the first and gets no divider.
        blocks += summaryBlock(id, v, shown == 0);
        ++shown;
        listeners += v.listeners;
        // Adds up the streams' own counts, so a host that listens to two streams adds 2 to the
        // total.
        unique += v.uniqueHosts;
    }
    return blocks + "<br>Available Streams: " + number(shown) + "<br>Server Listeners: " + number(listeners)
           + "<br>Unique Listeners: " + number(unique);
}

// ---- Status page

utf8 listenerRow(std::uint32_t streamId, const stats::clientInfo &client, time_t now)
{
    const utf8 base = "/admin.cgi?mode=";
    const utf8 sid = "&sid=" + number(streamId);
    const utf8 uid = clientIdText(client.uid);
    // Percent-encoded for use inside a query; the address shown in the first cell is escaped for
    // HTML instead.
    const utf8 host = utf8(urlEncode(client.address));
    // Common to both ban links, which differ in banmsk only: 255 under "Ban IP" and 0 under "Ban
    // Subnet". Both also carry the client's uid in kickdst.
    const utf8 ban = base + "bandst" + sid + "&bandst=" + host;
    // A clock set back can put connectTime after now. Without the test, a difference of -5 would
    // become 4294967295 - 4 seconds in the cast; so it counts as 0.
    const auto connected = static_cast<std::uint32_t>(now > client.connectTime ? now - client.connectTime : 0);
    return "<tr><td>" + escapeEntities(client.address) + "</td><td>" + escapeEntities(client.userAgent) + "</td><td>"
           + escapeEntities(publicPages::timeSpanText(connected)) + "</td><td>"
           + anchor(base + "kickdst" + sid + "&kickdst=" + uid, "Kick") + "</td><td>"
           + anchor(ban + "&banmsk=255&kickdst=" + uid, "Ban") + "</td><td>"
           + anchor(ban + "&banmsk=0&kickdst=" + uid, "Ban ") + "</td><td>"
           + anchor(base + "ripdst" + sid + "&ripdst=" + host, "Reserve") + "</td></tr>";
}

utf8 listenerTable(std::uint32_t streamId, const streamView &v)
{
    // The heading spans seven columns, and listenerRow writes seven cells in the order of these
    // titles. A new column needs a change in all three places.
    utf8 table = "<table width=\"100%\" cellpadding=\"2\" cellspacing=\"0\" border=\"1\">"
                 "<tr><td class=\"thr\" colspan=\"7\">Listener List</td></tr>"
                 "<tr><td>Address</td><td>User Agent</td><td>Connect Time</td><td>Kick IP</td><td>Ban IP</td>"
                 "<td>Ban Subnet</td><td>Reserve IP</td></tr>";
    // Read once, so that all rows measure their connect time against the same moment.
    const time_t now = ::time(nullptr);
    for (const stats::clientInfo &client : v.clients)
        table += listenerRow(streamId, client, now);
    return table + "</table><br>";
}

// The configured intro or backup file: the stream's own when it names one.
utf8 specialFileText(bool fromSource, bool ownSet, const utf8 &own, const utf8 &global)
{
    // A file the source sent wins over both configured names.
    if (fromSource)
        return "from source";
    // What counts is whether the stream's setting is set, not whether it holds text: a stream that
    // sets an empty name shows "empty", even when the global setting names a file.
    const utf8 name = ownSet ? own : global;
    return name.empty() ? utf8("empty") : escapeEntities(name);
}

// The query piece goes in directly after "mode=art", so it must be empty or begin with an
// ampersand, as "&art=playing" does.
utf8 artworkLine(const char *label, bool available, const char *query, std::uint32_t streamId)
{
    if (!available)
        return utf8("<br>&nbsp;") + label + " artwork <b>not available</b>";
    return utf8("<br>&nbsp;") + label + " artwork <b>available</b> [ <a href=\"/admin.cgi?mode=art" + query
           + "&sid=" + number(streamId) + "\">view</a> ]";
}

// Combines configuration values, read here, with what the view holds. It is shown whether or not a
// source is connected, so the lines that need a source or a stream object are added only under
// their conditions.
utf8 serverFacts(std::uint32_t id, const streamView &v)
{
    utf8 facts = "<table class=\"tsp\" width=\"100%\" cellpadding=\"2\" cellspacing=\"0\"><tr><td>&nbsp;Log file: <b>"
                 + escapeEntities(g_config.logFile()) + "</b><br>&nbsp;Configuration file: <b>"
                 + escapeEntities(g_config.confFile()) + "</b><br>&nbsp;Intro file is <b>"
                 + specialFileText(v.introFromSource, g_config.stream_introFile_isSet(id), g_config.stream_introFile(id),
                                   g_config.introFile())
                 + "</b><br>&nbsp;Backup file is <b>"
                 + specialFileText(v.backupFromSource, g_config.stream_backupFile_isSet(id),
                                   g_config.stream_backupFile(id), g_config.backupFile())
                 + "</b><br>&nbsp;Source idle timeouts are <b>" + number(g_config.getAutoDumpSourceTime(id))
                 + "s</b>";
    if (v.sourceConnected)
        facts += "<br>&nbsp;Source connected from <b>" + escapeEntities(v.info.sourceAddress) + "</b>";
    // Without a stream object the artwork flags are mere defaults, and "not available" would be a
    // claim about a stream that is not there.
    if (v.exists)
        facts += artworkLine("Stream", v.streamArt, "", id) + artworkLine("Playing", v.playingArt, "&art=playing", id);
    return facts + "</td></tr></table><br>";
}

// Label and value go in as markup, which lets callers pass links and line breaks; escaping text
// from outside is up to them.
utf8 row(const char *label, const utf8 &value)
{
    return utf8("<tr><td class=\"ent\" valign=\"top\">") + label + "</td><td>" + value + "</td></tr>";
}

// The order of the tests matters. A private stream is reported as such whatever its listing state,
// and the hint about the missing authhash comes only for a public stream that is not listed.
utf8 directoryText(const streamView &v)
{
    if (!v.info.isPublic)
        return "Server is currently up and private";
    utf8 text = "Server is currently up and public";
    if (v.listed)
        return text + " (YP connected)";
    if (v.info.authHash.empty())
        return text + " (no YP connection)<br>No authhash set which is needed for a public listing.";
    return text + " (no YP connection)";
}

utf8 contactRows(const streamData::streamInfo &info)
{
    utf8 rows;
    // "0" here, and "N/A" for the two rows below, stand for a field that is not filled in, just as
    // empty text does, and give no row. The value is percent-encoded for the address, and the
    // finished address is escaped again for the attribute.
    if (!info.streamRix.empty() && !(info.streamRix == "0"))
        rows += row("Stream Rix: ", anchor(escapeEntities(utf8(publicPages::rixContactPage + urlEncode(info.streamRix))),
                                           escapeEntities(info.streamRix)));
    if (!info.streamZet.empty() && !(info.streamZet == "N/A"))
        rows += row("Stream Zet: ",
                    anchor(utf8("zet:goim?screenname=" + urlEncode(info.streamZet)), escapeEntities(info.streamZet)));
    // An irc:// address is no web link: it is shown, not linked.
    if (!info.streamIRC.empty() && !(info.streamIRC == "N/A"))
        rows += row("Stream IRC: ", escapeEntities(info.streamIRC));
    return rows;
}

utf8 songRows(std::uint32_t id, const streamData::streamInfo &info)
{
    const utf8 sid = "?sid=" + number(id);
    utf8 rows;
    // The front entry of the history is taken as the song now playing. The test is needed because
    // front() on an empty list is undefined.
    if (!info.songHistory.empty())
        rows += row("Current Song: ", anchor("currentsong" + sid, escapeEntities(info.songHistory.front().title)));
    if (!info.soon.empty())
        rows += row("Next Song: ", anchor("nextsong" + sid, escapeEntities(info.soon)));
    return rows;
}

// The rows for a stream with a source. A view with 12 listeners, 10 unique, a bitrate of 128 and a
// limit of 100 reads "Stream is up at 128 kbps with 12 of 100 listeners (10 unique)".
utf8 liveRows(std::uint32_t id, const streamView &v)
{
    const streamData::streamInfo &info = v.info;
    utf8 rows = row("Server Status: ", directoryText(v));
    rows += row("Stream Status: ", "Stream is up at " + number(info.bitrate) + " kbps with " + number(v.listeners)
                                       + " of " + number(v.listenerLimit()) + " listeners (" + number(v.uniqueHosts)
                                       + " unique)");
    rows += row("Listener Peak: ", number(v.peak));
    const utf8 average = publicPages::timeSpanText(v.averageSeconds);
    // timeSpanText can give empty text, and a label without a value is not worth a row.
    if (!average.empty())
        rows += row("Average Listen Time: ", average);
    rows += row("Stream Name: ", escapeEntities(info.streamName));
    rows += row("Content Type: ", info.contentType.empty() ? utf8("unknown") : escapeEntities(info.contentType));
    rows += row("Stream Genre: ", escapeEntities(info.streamGenre));
    rows += row("Stream URL: ", outsideLink(info.streamURL));
    rows += contactRows(info) + songRows(id, info);
    // The word "(relaying)" appears when the stream's info names a relay address. The kick link is
    // offered in both cases.
    rows += row("Source: ", escapeEntities(info.sourceAddress) + " " + (info.relayURL.empty() ? "" : "(relaying) ")
                                + "[ <a href=\"/admin.cgi?mode=kicksrc&sid=" + number(id) + "\">kick</a> ]");
    return rows;
}

utf8 downRows(std::uint32_t id)
{
    utf8 rows = row("Server Status: ",
                    "Server is currently down.<br>There is no source connected or no stream is configured for stream #"
                        + number(id));
    // Taken from the configuration, because without a source the start link can only refer to what
    // is configured. No configured address means no link.
    const utf8 relay = g_config.stream_relayUrl(id);
    if (!relay.empty())
        rows += row("Start Relay Source:", escapeEntities(relay) + "[ <a href=\"/admin.cgi?mode=startrelay&sid="
                                               + number(id) + "\">start relay</a> ]");
    return rows;
}

utf8 statusContent(std::uint32_t id)
{
    // One view serves the table, the facts and the rows below, so the listener count is not
    // fetched again between them.
    const streamView v = viewOf(id, true);
    return listenerTable(id, v) + "<table width=\"100%\"><tr><td class=\"thr\">Current Stream Information</td></tr>"
           + "</table>" + serverFacts(id, v) + "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\">"
           + (v.sourceConnected ? liveRows(id, v) : downRows(id)) + "</table>";
}

} // namespace

// The text goes in as markup, so that callers can write "&nbsp;" in it.
utf8 navigationLink(const utf8 &href, const char *text)
{
    return "<a id=\"tnl\" class=\"tnl\" href=\"" + href + "\">" + text + "</a>";
}

// Leaves the body and the font element open: the caller appends its content and then pageEnd,
// which closes both. All four arguments go in unescaped.
utf8 customPageStart(const char *headTitle, const utf8 &logo, const utf8 &navigation, const utf8 &extraHead)
{
    return utf8("<html><head>") + metaBlock + "<title>" + headTitle
           + "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\">" + extraHead
           + "</head><body><table width=\"100%\" cellpadding=\"2\" cellspacing=\"0\" border=\"0\">"
           + "<tr><td><font class=\"logo\">&nbsp;Tarnwell " + logo + "</font></td></tr>"
           + "<tr><td class=\"ltv\"><a target=\"_blank\" href=\"" + publicPages::makerSite + "\">Tarnwell Server v"
           + getVersionString() + "/posix(bsd)</a></td></tr>" + "<tr><td class=\"thr\">" + navigation
           + "</td></tr></table><br><font class=\"default\">";
}

utf8 pageStart(const utf8 &title, std::uint32_t streamId, const utf8 &extraHead)
{
    return customPageStart("Tarnwell Administrator", title, streamNavigation(streamId), extraHead);
}

// The length counts the bytes of body as passed, so the page must be complete here, including any
// script after pageEnd. The referrer field brings its own line end.
utf8 htmlResponse(const utf8 &body, bool spacedLength)
{
    return utf8("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\n") + referrerPolicyField
           + (spacedLength ? "Content-Length: " : "Content-Length:") + number(body.size()) + "\r\n\r\n" + body;
}

utf8 clientIdText(std::uintptr_t uid)
{
    static const char digits[] = "0123456789abcdef";
    utf8 hex;
    // Digits come out lowest first and are put in front of the earlier ones: 26 gives "a", then
    // "1a", and so "0x1a". The loop tests at its end so that 0 still gives "0x0".
    do {
        hex.insert(hex.begin(), static_cast<unsigned char>(digits[uid % 16]));
        uid /= 16;
    } while (uid != 0);
    return "0x" + hex;
}

std::uintptr_t clientIdFromText(const utf8 &text)
{
    // Base 16 accepts the "0x" that clientIdText writes, so "0x1a" and "1a" both give 26. Reading
    // stops at the first character that is no hex digit: "1a,5" gives 26 too.
    return static_cast<std::uintptr_t>(std::strtoull(text.charData(), nullptr, 16));
}

// With refresh the page carries only the waiting notice and then loads the summary again, so no
// stream is queried. The script is added after pageEnd, when the cell it changes already exists.
utf8 summaryPage(bool refresh)
{
    const utf8 start = customPageStart("Tarnwell Velno Administrator Summary", "Velno Administrator Summary",
                                       navigationLink("index.html", "Administrator Logout&nbsp;"),
                                       refresh ? refreshHead(0) : utf8());
    if (refresh)
        return htmlResponse(start + refreshNotice(0) + pageEnd + countdownScript, true);
    return htmlResponse(start + summaryStreams() + summaryTools() + pageEnd, true);
}

utf8 statusPage(std::uint32_t streamId, bool refresh)
{
    // The refresh leads back to the same stream, whereas the summary's leads to sid 0.
    const utf8 start = pageStart("Listeners and Status", streamId, refresh ? refreshHead(streamId) : utf8());
    if (refresh)
        return htmlResponse(start + refreshNotice(streamId) + pageEnd + countdownScript, true);
    return htmlResponse(start + statusContent(streamId) + pageEnd, true);
}

} // namespace adminPages
