/*
 * Builds the listener-facing pages as finished text: HTML status, summary and history pages, a
 * redirect, plain-text song titles and XML statistics, with the HTTP header already in front. A
 * builder for one stream first copies what it shows into a streamSnapshot and then works from that
 * copy alone, while the summary page walks the stream registry itself. Small helpers nest from the
 * inside out: values become rows or elements, those become a body, and the response helpers put
 * the header before it. The layout helpers insert what they are given unchanged, so escaping is
 * done where a stream's text enters, by escapeEntities, xmlEscape, urlEncode or headerSafeText.
 */
#include "protocols/listener/publicPages.h"

#include "config/config.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "platform/escape.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstdio>
#include <ctime>
#include <vector>

using uniString::utf8;

namespace {

// What the pages show of one stream, copied once per request.
struct streamSnapshot {
    // The defaults matter: snapshotOf leaves them in place for an id that is not positive, and
    // such a stream then shows as down with zero counts.
    bool sourceConnected = false;
    bool listed = false;
    streamData::streamInfo info;
    std::uint32_t listeners = 0;
    std::uint32_t averageSeconds = 0;
    std::uint32_t peak = 0;
    std::uint32_t uniqueHosts = 0;
    std::uint32_t hits = 0;
    unsigned listenerLimit = 0;

    // Takes the front of the history as the newest entry. The static empty text gives the returned
    // reference something lasting to point at when there is no history; otherwise the reference is
    // valid only as long as this snapshot.
    const utf8 &newestTitle() const
    {
        static const utf8 none;
        return info.songHistory.empty() ? none : info.songHistory.front().title;
    }
};

// The stream's own limit when it is stricter than the server's, else maxuser.
unsigned listenerLimitOf(int streamMaximum)
{
    // With a server limit of 100, a stream maximum of 50 gives 50, while 200, 0 or -1 gives 100.
    // The test for a positive value has to stay: without it a maximum of 0 would count as stricter
    // and give a limit of 0.
    const unsigned server = g_config.maxUser();
    return streamMaximum > 0 && static_cast<unsigned>(streamMaximum) < server ? static_cast<unsigned>(streamMaximum)
                                                                              : server;
}

// Gathers everything a page needs in one go, so that the parts of one response agree with each
// other. The limit is worked out after the id test, not inside it, so it is filled in for an id of
// 0 as well.
streamSnapshot snapshotOf(int streamId)
{
    streamSnapshot s;
    if (streamId > 0) {
        const auto id = static_cast<std::uint32_t>(streamId);
        streamData::getStreamInfo(id, s.sourceConnected, s.listed, s.info);
        // These two are here only because getStats hands them back; no page shows them.
        std::uint32_t longSessions = 0;
        std::uint32_t newSessions = 0;
        // Without marking: the directory's reports count the sessions.
        stats::getStats(id, s.listeners, s.averageSeconds, longSessions, newSessions, s.peak, s.uniqueHosts,
                        s.hits, false);
    }
    s.listenerLimit = listenerLimitOf(s.info.maxUsers);
    return s;
}

utf8 number(long long value)
{
    return utf8(toString(value));
}

utf8 versionText()
{
    return utf8(getVersionString());
}

// ---- Response frames

utf8 withContentLength(const char *contentType, const utf8 &body)
{
    // The length is taken from the body as passed, so the body has to be complete before this
    // call; anything added afterwards would not be counted.
    return utf8("HTTP/1.1 200 OK\r\nContent-Type:") + contentType + "\r\nContent-Length:" + number(body.size())
           + "\r\n\r\n" + body;
}

utf8 htmlResponse(const utf8 &body)
{
    return withContentLength("text/html", body);
}

utf8 xmlResponse(const utf8 &body)
{
    return withContentLength("text/xml", body);
}

constexpr char xmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";
constexpr char navSeparator[] = "&nbsp;|&nbsp;";
// Closes the font, body and html elements that pageStart leaves open, so a page begun with
// pageStart has to end with this.
constexpr char pageEnd[] = "</font></body></html>";

// Neither href nor text is escaped here, because text may itself hold markup or entities. A caller
// passing a stream's own text escapes it first, also for href, where a bare double quote would end
// the attribute.
utf8 anchor(const utf8 &href, const utf8 &text, bool newWindow = false)
{
    return utf8("<a ") + (newWindow ? "target=\"_blank\" " : "") + "href=\"" + href + "\">" + text + "</a>";
}

// Head, header bar and navigation bar of every HTML page.
utf8 pageStart(const char *title, const char *logo, const utf8 &navigation)
{
    return utf8("<html><head>"
                "<meta http-equiv=\"Content-Language\" content=\"en-us\">"
                "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
                "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
                "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">"
                "<title>")
           + title + "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
           + "<body><font class=\"default\">"
           + "<table class=\"tsp\" width=\"100%\" cellpadding=\"2\" cellspacing=\"0\"><tr><td class=\"logo\">" + logo
           + "</td><td align=\"right\">"
           + anchor(utf8(publicPages::makerSite), "Tarnwell Server v" + versionText() + "/posix(bsd)", true)
           + "</td></tr></table>"
           + "<table class=\"tnl\" width=\"100%\" cellpadding=\"2\" cellspacing=\"0\"><tr><td>" + navigation
           + "</td></tr></table><br>";
}

// The links are relative and carry the stream's number, so stream 3 gives "index.html?sid=3" and
// the visitor stays on the same stream from page to page.
utf8 streamNavigation(int streamId)
{
    const utf8 sid = "?sid=" + number(streamId);
    return anchor("index.html" + sid, "Status") + navSeparator + anchor("played.html" + sid, "Song History")
           + navSeparator + anchor("listen.pls" + sid, "Listen") + navSeparator
           + anchor("home.html" + sid, "Stream URL", true) + navSeparator + anchor("admin.cgi" + sid, "Admin Login");
}

utf8 streamPageStart(int streamId)
{
    return pageStart("Tarnwell Administrator", "Tarnwell Velno Status", streamNavigation(streamId));
}

// Kept apart from banner because summaryPage also opens its heading with it, but then writes its
// own text and closing tags.
constexpr char bannerOpen[] =
    "<table width=\"100%\" cellpadding=\"2\" cellspacing=\"0\"><tr><td class=\"thr\" align=\"center\">";

utf8 banner(const utf8 &text)
{
    return bannerOpen + text + "</td></tr></table><br>";
}

// ---- Status page

utf8 row(const char *label, const utf8 &value)
{
    // The value may be markup, such as a link, and is therefore inserted as it stands; plain text
    // from a stream has to be escaped by the caller.
    return utf8("<tr><td class=\"ent\" valign=\"top\">") + label + "</td><td class=\"st\">" + value
           + "</td></tr>";
}

utf8 serverStatusText(const streamSnapshot &s)
{
    // Private is decided first, so the directory state appears only for a public stream.
    if (!s.info.isPublic)
        return "Server is currently up and private";
    return utf8("Server is currently up and public") + (s.listed ? " (YP connected)" : " (no YP connection)");
}

// A link only for a contact that is an irc:// address from its first byte;
// its text is what follows the scheme.
utf8 ircValue(const utf8 &irc)
{
    static const utf8 scheme("irc://");
    if (irc.compare(0, scheme.size(), scheme) != 0)
        return escapeEntities(irc);
    return anchor(uniString::xmlEscape(irc), escapeEntities(utf8(irc.substr(scheme.size()))));
}

// A source's or the directory's URL is a link only when it is a web address;
// anything else ("javascript:" among them) is shown as text.
utf8 urlValue(const utf8 &url)
{
    // The web address test looks at the raw URL, while the escaped copy serves as both the link's
    // target and its text.
    const utf8 shown = escapeEntities(url);
    return isWebLink(url) ? anchor(shown, shown, true) : shown;
}

// The rows about the stream's contacts, each only when the contact is set.
utf8 contactRows(const streamData::streamInfo &info)
{
    // A Rix of "0" and a Zet or IRC of "N/A" count as not set, just like an empty text. The match
    // is exact, so "n/a" would be shown. contactElements repeats these tests, and a change to one
    // belongs in the other.
    utf8 rows;
    if (!info.streamRix.empty() && !(info.streamRix == "0"))
        rows += row("Stream Rix: ", anchor(escapeEntities(utf8(publicPages::rixContactPage + urlEncode(info.streamRix))),
                                         escapeEntities(info.streamRix)));
    if (!info.streamZet.empty() && !(info.streamZet == "N/A"))
        rows += row("Stream Zet: ", anchor(utf8("zet:goim?screenname=" + urlEncode(info.streamZet)),
                                         escapeEntities(info.streamZet)));
    if (!info.streamIRC.empty() && !(info.streamIRC == "N/A"))
        rows += row("Stream IRC: ", ircValue(info.streamIRC));
    return rows;
}

// Meant for a stream whose source is connected; statusPage uses downRow otherwise. Rows for the
// average time, the contacts and the two songs are left out when there is nothing to show, while
// the name, genre and URL rows stay even when empty.
utf8 liveStreamRows(int streamId, const streamSnapshot &s)
{
    const streamData::streamInfo &info = s.info;
    utf8 rows = row("Server Status: ", serverStatusText(s));
    rows += row("Stream Status: ", "Stream is up at " + number(info.bitrate) + " kbps with " + number(s.listeners)
                                       + " of " + number(s.listenerLimit) + " listeners (" + number(s.uniqueHosts)
                                       + " unique)");
    rows += row("Listener Peak: ", number(s.peak));
    // An average of 0 seconds gives an empty text, and the row is then dropped.
    const utf8 average = publicPages::timeSpanText(s.averageSeconds);
    if (!average.empty())
        rows += row("Average Listen Time: ", average);
    rows += row("Stream Name: ", escapeEntities(info.streamName));
    rows += row("Content Type: ", info.contentType.empty() ? utf8("unknown") : escapeEntities(info.contentType));
    rows += row("Stream Genre: ", escapeEntities(info.streamGenre));
    rows += row("Stream URL: ", urlValue(info.streamURL));
    rows += contactRows(info);
    const utf8 sid = "?sid=" + number(streamId);
    if (!info.songHistory.empty())
        rows += row("Current Song: ", anchor("currentsong" + sid, escapeEntities(s.newestTitle())));
    if (!info.soon.empty())
        rows += row("Next Song: ", anchor("nextsong" + sid, escapeEntities(info.soon)));
    return rows;
}

// Serves both a stream without a source and an id that is not positive, which is why the text
// names both causes. The number is the only variable part, so nothing needs escaping.
utf8 downRow(int streamId)
{
    return row("Server Status: ",
               "Server is currently down.<br>There is no source connected or no stream is configured for stream #"
                   + number(streamId));
}

// ---- Song history

utf8 clockText(std::uint32_t when)
{
    const time_t at = when;
    tm local{};
    // localtime_r fills the local tm instead of the static one localtime shares between callers.
    // The result is the server's local time without a date: "09:05:07" takes 8 characters and the
    // terminator, well within the 16.
    localtime_r(&at, &local);
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return utf8(text);
}

utf8 historyRows(const std::deque<songHistoryEntry> &history)
{
    if (history.empty())
        return "<tr><td>No Songs Played</td></tr>";
    utf8 rows;
    bool first = true;
    for (const songHistoryEntry &entry : history) {
        rows += "<tr><td>" + clockText(entry.time) + "</td><td>" + escapeEntities(entry.title) + "</td>";
        // The mark goes by position alone, so the history has to arrive newest first, the same
        // order newestTitle relies on.
        if (first)
            rows += "<td><b>Current Song</b></td>";
        rows += "</tr>";
        first = false;
    }
    return rows;
}

// ---- XML

utf8 element(const char *name, const utf8 &value)
{
    // Inserts the value unescaped so that it can carry ready markup or digits; text goes through
    // textElement, which escapes it first.
    return utf8("<") + name + ">" + value + "</" + name + ">";
}

utf8 textElement(const char *name, const utf8 &value)
{
    return element(name, escapeEntities(value));
}

utf8 numberElement(const char *name, long long value)
{
    return element(name, number(value));
}

// The contact elements follow the status page's rules, so that both show
// the same contacts.
utf8 contactElements(const streamData::streamInfo &info)
{
    // A contact that is not set yields no element at all, unlike the text elements in
    // statsElements, which are written even when empty.
    utf8 out;
    if (!info.streamIRC.empty() && !(info.streamIRC == "N/A"))
        out += textElement("IRC", info.streamIRC);
    if (!info.streamRix.empty() && !(info.streamRix == "0"))
        out += textElement("RIX", info.streamRix);
    if (!info.streamZet.empty() && !(info.streamZet == "N/A"))
        out += textElement("ZET", info.streamZet);
    return out;
}

} // namespace

namespace publicPages {

utf8 timeSpanText(std::uint32_t seconds)
{
    // These are running totals, and each part below subtracts what the larger unit already covers.
    // 93784 seconds give 1563 minutes, 26 hours and 1 day, hence 1 day, 26 - 24 = 2 hours, 1563 -
    // 1560 = 3 minutes and 93784 - 93780 = 4 seconds.
    const std::uint32_t minutes = seconds / 60;
    const std::uint32_t hours = minutes / 60;
    const std::uint32_t days = hours / 24;
    const std::pair<std::uint32_t, const char *> parts[] = {
        {days, " days "},
        {hours - 24 * days, " hours "},
        {minutes - 60 * hours, " minutes "},
        {seconds - 60 * minutes, " seconds "},
    };
    utf8 text;
    // Leading zero units are skipped, but once a unit is written the smaller ones follow even at
    // zero: 3600 gives "1 hours 0 minutes 0 seconds " with its trailing space, and 0 gives an
    // empty text.
    for (const auto &[value, word] : parts)
        if (value != 0 || !text.empty())
            text += number(value) + word;
    return text;
}

utf8 statusPage(int streamId)
{
    // The same snapshot decides between the live rows and the down row and also fills the live
    // rows, so a source that leaves meanwhile cannot mix the two.
    const streamSnapshot s = snapshotOf(streamId);
    const utf8 rows = s.sourceConnected ? liveStreamRows(streamId, s) : downRow(streamId);
    return htmlResponse(streamPageStart(streamId) + banner("Current Stream Information")
                        + "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" align=\"center\">" + rows
                        + "</table><br>" + pageEnd);
}

utf8 summaryPage()
{
    // The rows are collected before the page is put together, because the count of live streams
    // stands above them and is known only after the walk.
    utf8 rows;
    unsigned live = 0;
    // Linear in the number of streams; the registry lock is taken per step,
    // so a stream may come or go meanwhile, which only changes the listing.
    const size_t held = streamData::streamCount();
    for (size_t index = 0; index < held; ++index) {
        const std::uint32_t id = streamData::streamIdAtIndex(index);
        // The count was read before the walk, so an index may no longer have a stream behind it;
        // an id of 0 ends the listing there.
        if (id == 0)
            break;
        if (!streamData::isSourceConnected(id))
            continue;
        const utf8 sid = number(id);
        rows += "<tr><td>" + anchor("index.html?sid=" + sid, "Stream #" + sid) + " "
                + anchor("admin.cgi?sid=" + sid, "(Admin Login)") + "</td></tr>";
        ++live;
    }
    return htmlResponse(pageStart("Tarnwell Velno Summary", "Tarnwell Velno Summary",
                                  anchor("admin.cgi", "Administrator Login"))
                        + bannerOpen + "Available Streams: " + number(live)
                        + "</td></tr><tr><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\">" + rows
                        + "</table></tr></table>" + pageEnd);
}

utf8 playedPage(int streamId)
{
    const streamSnapshot s = snapshotOf(streamId);
    return htmlResponse(streamPageStart(streamId)
                        + "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\"><tr><td class=\"thr\">Played @</td>"
                          "<td class=\"thr\">Song Title</td></tr>"
                        + historyRows(s.info.songHistory) + "</table><br>" + pageEnd);
}

utf8 homeRedirect(int streamId)
{
    const streamSnapshot s = snapshotOf(streamId);
    // Only a web address is followed; anything else leads to the maker's
    // page, as an empty URL does.
    const utf8 target = isWebLink(s.info.streamURL) ? s.info.streamURL : utf8(makerSite);
    // The target is treated for each place it lands in: headerSafeText for the Location line,
    // escapeEntities for the link in the body. There is no Content-Length, so the body ends when
    // the connection closes, as the Connection header announces.
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation: " + headerSafeText(target)
           + "\r\n\r\n<html><head><title>Redirect</title></head><body>Click "
           + anchor(escapeEntities(target), "here") + " for redirect.</body></html>";
}

utf8 songTitle(int streamId, bool next)
{
    const streamSnapshot s = snapshotOf(streamId);
    // Without a source the body is empty, even if the stream still has a history or a next title.
    // The title is sent as plain text, so it is not escaped.
    const utf8 title = !s.sourceConnected ? utf8() : next ? s.info.soon : s.newestTitle();
    return "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n" + title;
}

utf8 nextSongsXML(int streamId)
{
    const streamSnapshot s = snapshotOf(streamId);
    utf8 body = utf8(xmlDeclaration) + "<TARNWELLSERVER><NEXTSONGS>";
    if (s.sourceConnected) {
        // Incremented before use, so the titles are numbered from 1 in list order. Without a
        // source the NEXTSONGS element is still sent, but empty.
        long long seq = 0;
        for (const utf8 &title : s.info.nextSongs)
            body += "<TITLE seq=\"" + number(++seq) + "\">" + escapeEntities(title) + "</TITLE>";
    }
    return xmlResponse(body + "</NEXTSONGS></TARNWELLSERVER>");
}

utf8 statsXML(int streamId, const utf8 &streamPath)
{
    return xmlResponse(utf8(xmlDeclaration) + "<TARNWELLSERVER>" + statsElements(streamId, streamPath)
                       + "</TARNWELLSERVER>");
}

// Returns bare elements without a declaration or root, so that a caller can place them inside its
// own document, as statsXML does. Except for the contacts, the elements are written whether or not
// a source is connected; STREAMSTATUS, 1 or 0, tells a reader which case it is. The stream path
// comes from the caller unescaped and is escaped here.
utf8 statsElements(int streamId, const utf8 &streamPath)
{
    const streamSnapshot s = snapshotOf(streamId);
    const streamData::streamInfo &info = s.info;
    return numberElement("CURRENTLISTENERS", s.listeners)
                      + numberElement("PEAKLISTENERS", s.peak) + numberElement("MAXLISTENERS", s.listenerLimit)
                      + numberElement("UNIQUELISTENERS", s.uniqueHosts)
                      + numberElement("AVERAGETIME", s.averageSeconds) + textElement("SERVERGENRE", info.streamGenre)
                      + textElement("SERVERURL", info.streamURL) + textElement("SERVERTITLE", info.streamName)
                      + textElement("SONGTITLE", s.newestTitle()) + textElement("NEXTTITLE", info.soon)
                      + contactElements(info) + numberElement("STREAMHITS", s.hits)
                      + numberElement("STREAMSTATUS", s.sourceConnected ? 1 : 0)
                      + textElement("STREAMPATH", streamPath) + numberElement("BITRATE", info.bitrate)
                      + textElement("CONTENT", info.contentType)
                      + textElement("VERSION", versionText() + " (posix(bsd))");
}

} // namespace publicPages
