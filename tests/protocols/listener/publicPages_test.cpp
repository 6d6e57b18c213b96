// The public status pages, byte for byte through the HTTP handler, for a
// small store: stream 1 with a source, a title and three listeners, stream 2
// without a source, and no stream 3.
#include "protocols/listener/publicPages.h"

#include "core/stats.h"
#include "platform/escape.h"
#include "tests/core/storeTestSupport.h"
#include "tests/protocols/listener/pageFetch.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

using pagetest::fetch;
using pagetest::withLength;
using uniString::utf8;

namespace {

// The version text is expected in two places, the link at the top of each HTML page and the
// VERSION element of the statistics document, so a new server version is entered here once.
const std::string version = "2.0.0.27";
// Holds each of the five characters that markup escaping has to replace, so a page that misses one
// of them differs from the escaped form below.
const std::string hostile = "<b>\"Mr\" & 'Mrs'</b>";
// Written out by hand rather than computed, which pins the exact entities, such as &apos; for the
// single quote.
const std::string hostileEscaped = "&lt;b&gt;&quot;Mr&quot; &amp; &apos;Mrs&apos;&lt;/b&gt;";

// Gives the part that the HTML pages share, from the opening tag to the break under the navigation
// bar. The three arguments are inserted as they are, so a caller passes finished markup, with any
// escaping already done. The body and font tags stay open here and are closed by pageEnd.
std::string head(const std::string &title, const std::string &logo, const std::string &navigation)
{
    return "<html><head><meta http-equiv=\"Content-Language\" content=\"en-us\">"
           "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
           "<meta http-equiv=\"Pragma\" content=\"no-cache\">"
           "<meta http-equiv=\"Expires\" content=\"Mon, 01 Jan 1990 12:00:00 GMT\">"
           "<title>" + title + "</title><link href=\"index.css\" rel=\"stylesheet\" type=\"text/css\"></head>"
           "<body><font class=\"default\"><table class=\"tsp\" width=\"100%\" cellpadding=\"2\" cellspacing=\"0\">"
           "<tr><td class=\"logo\">" + logo + "</td><td align=\"right\"><a target=\"_blank\" "
           "href=\"http://www.tarnwell.invalid/\">Tarnwell Server v" + version + "/posix(bsd)</a></td></tr></table>"
           "<table class=\"tnl\" width=\"100%\" cellpadding=\"2\" cellspacing=\"0\"><tr><td>" + navigation +
           "</td></tr></table><br>";
}

// The heading used by the status, history and down pages of one stream. It depends on nothing but
// the number, so it is the same whether or not the stream has a source or exists at all.
std::string streamHead(int sid)
{
    // Each of the navigation links carries the stream number, so for stream 2 the history link is
    // played.html?sid=2.
    const std::string q = "?sid=" + std::to_string(sid);
    return head("Tarnwell Administrator", "Tarnwell Velno Status",
                "<a href=\"index.html" + q + "\">Status</a>&nbsp;|&nbsp;<a href=\"played.html" + q +
                    "\">Song History</a>&nbsp;|&nbsp;<a href=\"listen.pls" + q +
                    "\">Listen</a>&nbsp;|&nbsp;<a target=\"_blank\" href=\"home.html" + q +
                    "\">Stream URL</a>&nbsp;|&nbsp;<a href=\"admin.cgi" + q + "\">Admin Login</a>");
}

const std::string pageEnd = "</font></body></html>";

// Neither argument is escaped, because values may hold links. Expected text with special
// characters must come in escaped, as in "Rock &amp; Roll". The labels include their colon and
// trailing space, which are part of the compared bytes.
std::string row(const std::string &label, const std::string &value)
{
    return "<tr><td class=\"ent\" valign=\"top\">" + label + "</td><td class=\"st\">" + value + "</td></tr>";
}

// Wraps the given rows in a complete expected response. Comparing against the whole of it also
// catches a row too many or in the wrong place, which a search for single rows would not.
std::string statusPage(int sid, const std::string &rows)
{
    return withLength("text/html", streamHead(sid) +
                                       "<table width=\"100%\" cellpadding=\"2\" cellspacing=\"0\"><tr>"
                                       "<td class=\"thr\" align=\"center\">Current Stream Information</td></tr>"
                                       "</table><br><table cellpadding=\"2\" cellspacing=\"0\" border=\"0\" "
                                       "align=\"center\">" + rows + "</table><br>" + pageEnd);
}

// One text covers both a stream that lost its source and a number that was never configured, so
// the two cases differ only in the number at the end.
std::string downRow(int sid)
{
    return row("Server Status: ", "Server is currently down.<br>There is no source connected or no stream is "
                                  "configured for stream #" + std::to_string(sid));
}

// Formats in the local time zone of the test process, so the expected history times hold on a
// machine in any zone. The result is eight characters and a terminator, well within the buffer.
std::string clockOf(time_t when)
{
    tm local{};
    localtime_r(&when, &local);
    char text[16];
    strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// Adds nothing to its base. The tests need distinct client objects whose addresses can be
// registered with the statistics, not clients that do any work.
struct listener : clientProtocol {};

// Each test starts from the same store and a clock that the test controls through
// storetest::g_now. Tests that need another source on stream 1 either call reconnect with
// different headers or release the source and connect a framed one, while the three registered
// listeners stay in place and keep the listener figures the same.
class pages : public storetest::storeTest {
protected:
    void SetUp() override
    {
        storetest::storeTest::SetUp();
        set("yp2", "0");
        // Taken before reconnect adds the title and before the clock is moved on, so it is the
        // time at which "Artist - Song" enters the history.
        titleTime = storetest::g_now;
        reconnect({});
        // Connecting a source and releasing it again leaves stream 2 known but without a source.
        // It never gets a title, which the empty song history relies on. Stream 3 is never
        // touched, so it stands for an unknown number.
        streamData *sourceless = icySource(2, {{"icy-name", "Quiet"}});
        ASSERT_NE(sourceless, nullptr);
        release(sourceless, true);
        // Two hosts, three listeners, all an hour, two minutes and five seconds ago.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(stats::addClient(1, &listeners[i], i == 2 ? "10.0.0.8" : "10.0.0.7", 5000 + i, "Player",
                                         false));
        // 3725 is 3600 + 2 * 60 + 5. All three listeners joined at the same moment, so their
        // average is this same figure, shown as "1 hours 2 minutes 5 seconds " on the status page
        // and as 3725 in the statistics. Titles added by a test from here on get the later time.
        storetest::g_now += 3725;
    }

    void TearDown() override
    {
        // The runners stop before the base fixture is torn down, the reverse of the order in which
        // a test builds on it.
        runners.stopAll();
        storetest::storeTest::TearDown();
    }

    // Stream 1's source, with these headers besides the usual ones, and its
    // title (a new source starts a new history); the listeners stay.
    void reconnect(const textMap &extra)
    {
        // The pointer is still null on the first call, from SetUp. On later calls the old source
        // has to leave stream 1 before its successor connects.
        if (source)
            release(source, true);
        textMap headers{{"icy-name", "Rock & Roll"}, {"icy-genre", "Rock"}, {"icy-url", "http://radio.example/"},
                        {"icy-br", "128"}, {"content-type", "audio/mpeg"}};
        // Assignment by name lets an extra header replace a usual one, as with icy-url, as well as
        // add a new one, as with icy-pub.
        for (const auto &[name, value] : extra)
            headers[name] = value;
        source = icySource(1, headers);
        // A failed assertion leaves only this function, which is enough to keep the next line from
        // using a null source.
        ASSERT_NE(source, nullptr);
        source->addIcyMetadata("Artist - Song");
    }

    // Builds the rows in the order of the page, with the figures that SetUp leads to: three
    // listeners from two hosts, under a server limit of 32. The extra rows go between the stream
    // URL and the current song, where the contacts appear. There is no row for a next song, since
    // the ICY source has none to name.
    std::string liveRows(const std::string &serverStatus = "Server is currently up and private",
                         const std::string &extraRows = "")
    {
        return row("Server Status: ", serverStatus) +
               row("Stream Status: ", "Stream is up at 128 kbps with 3 of 32 listeners (2 unique)") +
               row("Listener Peak: ", "3") + row("Average Listen Time: ", "1 hours 2 minutes 5 seconds ") +
               row("Stream Name: ", "Rock &amp; Roll") + row("Content Type: ", "audio/mpeg") +
               row("Stream Genre: ", "Rock") +
               row("Stream URL: ", "<a target=\"_blank\" href=\"http://radio.example/\">http://radio.example/</a>") +
               extraRows + row("Current Song: ", "<a href=\"currentsong?sid=1\">Artist - Song</a>");
    }

    // The ICY source that reconnect made last. The tests that put a framed source on stream 1
    // release this one first and keep the new one in a local variable.
    streamData *source = nullptr;
    time_t titleTime = 0;
    // Members of the fixture rather than locals of SetUp, because their addresses are registered
    // with the statistics and must stay valid until after TearDown.
    listener listeners[3];
    coretest::runnerPool runners{1};
};

TEST_F(pages, StatusPageOfAStreamWithASource)
{
    EXPECT_EQ(fetch("GET /index.html?sid=1 HTTP/1.1"), statusPage(1, liveRows()));
}

TEST_F(pages, StatusPageOfAStreamWithoutASourceAndOfNoStream)
{
    EXPECT_EQ(fetch("GET /index.html?sid=2 HTTP/1.1"), statusPage(2, downRow(2)));
    EXPECT_EQ(fetch("GET /index.html?sid=3 HTTP/1.1"), statusPage(3, downRow(3)));
}

// The directory state is changed between two requests without a reconnect, so the page has to read
// it anew for each request.
TEST_F(pages, StatusPageNamesTheDirectoryStateOfAPublicStream)
{
    // This header is what makes the stream public; the sources of the other tests come without it
    // and are reported as private.
    reconnect({{"icy-pub", "1"}});
    directory.serverId = false;
    EXPECT_EQ(fetch("GET /index.html?sid=1 HTTP/1.1"),
              statusPage(1, liveRows("Server is currently up and public (no YP connection)")));
    directory.serverId = true;
    EXPECT_EQ(fetch("GET /index.html?sid=1 HTTP/1.1"),
              statusPage(1, liveRows("Server is currently up and public (YP connected)")));
}

TEST_F(pages, StatusPageContactsEmptyTypeAndNextTitle)
{
    // A framed source names the coming title; the ICY one cannot.
    release(source, true);
    streamSetup setup = mp3Setup();
    setup.icyName = "Rock & Roll";
    setup.icyGenre = "Rock";
    setup.icyURL = "http://radio.example/";
    // An empty type is shown as "unknown" rather than as an empty cell.
    setup.mimeType = "";
    streamData *framed = framedSource(1, setup);
    ASSERT_NE(framed, nullptr);
    framed->addIcyMetadata("Artist - Song");
    // The entities are valid in XML as well, so the title is decoded on the way in and has to be
    // escaped again on the page. A page that skips the second step would show raw tags, and one
    // that escapes without decoding would show &amp;lt;.
    const std::string xml = "<?xml version=\"1.0\"?><metadata><TIT2>Now</TIT2><extension><soon>" + hostileEscaped +
                            "</soon></extension></metadata>";
    framed->addHvanMetadata(0x3902, storetest::bytes(xml.begin(), xml.end()));
    const std::string page = fetch("GET /index.html?sid=1 HTTP/1.1");
    EXPECT_NE(page.find(row("Content Type: ", "unknown")), std::string::npos) << page;
    // The two rows are searched for as one string, which also proves that the next song follows
    // the current one directly. "Now" from the metadata has replaced the earlier "Artist - Song".
    EXPECT_NE(page.find(row("Current Song: ", "<a href=\"currentsong?sid=1\">Now</a>") +
                        row("Next Song: ", "<a href=\"nextsong?sid=1\">" + hostileEscaped + "</a>")),
              std::string::npos)
        << page;
    EXPECT_EQ(page.find("Stream Rix"), std::string::npos);
}

// Each case sends three contact headers and checks them in two outputs, which differ in order and
// form: the status page lists Rix, Zet and IRC with links, the statistics list IRC, RIX and ZET as
// plain escaped values.
TEST_F(pages, ContactRowsAndElements)
{
    struct contactCase {
        const char *rix, *zet, *irc;
        std::string rows, elements;
    };
    const contactCase cases[] = {
        {"0", "N/A", "N/A", "", ""},
        {"a b&c", "z<1>", "irc://irc.example/#rock",
         row("Stream Rix: ", "<a href=\"http://www.rix.invalid/contact?msgto=a%20b%26c\">a b&amp;c</a>") +
             row("Stream Zet: ", "<a href=\"zet:goim?screenname=z%3C1%3E\">z&lt;1&gt;</a>") +
             row("Stream IRC: ", "<a href=\"irc://irc.example/#rock\">irc.example/#rock</a>"),
         "<IRC>irc://irc.example/#rock</IRC><RIX>a b&amp;c</RIX><ZET>z&lt;1&gt;</ZET>"},
        {"", "", "#rock on <net>", row("Stream IRC: ", "#rock on &lt;net&gt;"), "<IRC>#rock on &lt;net&gt;</IRC>"},
        // Only a contact that begins with the scheme is a link.
        {"", "", "join irc://irc.example/#x", row("Stream IRC: ", "join irc://irc.example/#x"),
         "<IRC>join irc://irc.example/#x</IRC>"},
        {"", "", "javascript:alert(1)//irc://", row("Stream IRC: ", "javascript:alert(1)//irc://"),
         "<IRC>javascript:alert(1)//irc://</IRC>"},
    };
    for (const contactCase &c : cases) {
        SCOPED_TRACE(c.irc);
        reconnect({{"icy-rix", c.rix}, {"icy-zet", c.zet}, {"icy-irc", c.irc}});
        EXPECT_EQ(fetch("GET /index.html?sid=1 HTTP/1.1"), statusPage(1, liveRows("Server is currently up and private",
                                                                                  c.rows)));
        const std::string stats = fetch("GET /stats?sid=1 HTTP/1.1");
        // Searching with both neighbouring elements means that in a case without contacts
        // NEXTTITLE and STREAMHITS must touch, so a stray empty element would fail too.
        EXPECT_NE(stats.find("<NEXTTITLE></NEXTTITLE>" + c.elements + "<STREAMHITS>"), std::string::npos) << stats;
    }
}

// The smaller limit is shown: 10 is below the server's 32 and wins, while 50 is above it and does
// not. A stream limit of 0 means that the stream sets none, not that nobody may listen.
TEST_F(pages, ListenerLimitIsTheStreamsWhenStricterThanTheServers)
{
    for (const auto &[streamLimit, shown] : {std::pair{0, "3 of 32"}, {10, "3 of 10"}, {50, "3 of 32"}}) {
        // The limit is handed over together with the hash and takes effect on the running source,
        // with no reconnect between the rounds.
        source->updateAuthHash("hash", streamLimit);
        const std::string page = fetch("GET /index.html?sid=1 HTTP/1.1");
        EXPECT_NE(page.find(std::string("with ") + shown + " listeners"), std::string::npos) << streamLimit;
    }
}

TEST_F(pages, AHostileTitleIsEscapedInMarkupButNotInPlainText)
{
    source->addIcyMetadata(hostile);
    const std::string status = fetch("GET /index.html?sid=1 HTTP/1.1");
    EXPECT_NE(status.find("<a href=\"currentsong?sid=1\">" + hostileEscaped + "</a>"), std::string::npos);
    // The raw title must be absent from the entire page, not just from the row of the current
    // song.
    EXPECT_EQ(status.find(hostile), std::string::npos);
    const std::string played = fetch("GET /played.html?sid=1 HTTP/1.1");
    EXPECT_NE(played.find("<td>" + hostileEscaped + "</td><td><b>Current Song</b></td>"), std::string::npos);
    const std::string stats = fetch("GET /stats?sid=1 HTTP/1.1");
    EXPECT_NE(stats.find("<SONGTITLE>" + hostileEscaped + "</SONGTITLE>"), std::string::npos);
    // Plain text is sent as it is, since entities would reach the reader as literal characters.
    // The answer has no length header, so the closing of the connection marks its end.
    EXPECT_EQ(fetch("GET /currentsong?sid=1 HTTP/1.1"),
              "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n" + hostile);
}

// Stream 2 is neither counted nor listed, as it has no source.
TEST_F(pages, SummaryListsTheStreamsWithASource)
{
    const std::string summary =
        withLength("text/html", head("Tarnwell Velno Summary", "Tarnwell Velno Summary",
                                     "<a href=\"admin.cgi\">Administrator Login</a>") +
                                    "<table width=\"100%\" cellpadding=\"2\" cellspacing=\"0\"><tr><td class=\"thr\" "
                                    "align=\"center\">Available Streams: 1</td></tr><tr><table cellpadding=\"2\" "
                                    "cellspacing=\"0\" border=\"0\"><tr><td><a href=\"index.html?sid=1\">Stream "
                                    "#1</a> <a href=\"admin.cgi?sid=1\">(Admin Login)</a></td></tr>"
                                    "</table></tr></table>" + pageEnd);
    EXPECT_EQ(fetch("GET /index.html HTTP/1.1"), summary);
    // A request for a page of one stream falls back to the summary when its number is not usable,
    // here a negative one.
    EXPECT_EQ(fetch("GET /played?sid=-2 HTTP/1.1"), summary);
    set("hidestats", "1");
    // With hidestats set, even a valid stream number gets the summary in place of the statistics
    // document.
    EXPECT_EQ(fetch("GET /stats?sid=1 HTTP/1.1"), summary);
}

TEST_F(pages, SongHistoryNewestFirst)
{
    // The clock has moved on by 3725 seconds since the first title, so the two history rows carry
    // different times and a mix-up would show.
    const time_t secondTime = storetest::g_now;
    source->addIcyMetadata("Second");
    const std::string table = "<table cellpadding=\"2\" cellspacing=\"0\" border=\"0\"><tr><td class=\"thr\">"
                              "Played @</td><td class=\"thr\">Song Title</td></tr>";
    // The latest title comes first and is the only one with a third cell, which marks it as
    // current.
    EXPECT_EQ(fetch("GET /played.html?sid=1 HTTP/1.1"),
              withLength("text/html", streamHead(1) + table + "<tr><td>" + clockOf(secondTime) +
                                          "</td><td>Second</td><td><b>Current Song</b></td></tr><tr><td>" +
                                          clockOf(titleTime) + "</td><td>Artist - Song</td></tr></table><br>" +
                                          pageEnd));
    // The path works without its .html ending as well. A stream without titles gets one row saying
    // so, not an empty table.
    EXPECT_EQ(fetch("GET /played?sid=2 HTTP/1.1"),
              withLength("text/html", streamHead(2) + table + "<tr><td>No Songs Played</td></tr></table><br>" +
                                          pageEnd));
}

TEST_F(pages, HomeRedirectGoesToTheStationOrTheMaker)
{
    // Ends right before the target, which every expectation then gives twice: once in the Location
    // header and once as the link in the body.
    const std::string start = "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation: ";
    EXPECT_EQ(fetch("GET /home.html?sid=1 HTTP/1.1"),
              start + "http://radio.example/\r\n\r\n<html><head><title>Redirect</title></head><body>Click "
                      "<a href=\"http://radio.example/\">here</a> for redirect.</body></html>");
    // Stream 3 has no source and so no URL of its own, which leaves the maker's address as the
    // target.
    EXPECT_EQ(fetch("GET /home?sid=3 HTTP/1.1"),
              start + "http://www.tarnwell.invalid/\r\n\r\n<html><head><title>Redirect</title></head><body>Click "
                      "<a href=\"http://www.tarnwell.invalid/\">here</a> for redirect.</body></html>");
}

// A source's URL becomes a link or a redirect target only when it is a web
// address; anything else is shown as text, and home leads to the maker.
TEST_F(pages, OnlyWebAddressesBecomeLinks)
{
    const std::string start = "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation: ";
    // The list covers a script address in two spellings of upper and lower case, one that carries
    // markup, one without a scheme and one with a scheme other than the web's.
    for (const char *url : {"javascript:alert(3)", "JavaScript:alert(3)", "data:text/html,<b>x</b>", "//evil.example/",
                            "ftp://files.example/"}) {
        SCOPED_TRACE(url);
        reconnect({{"icy-url", url}});
        // The expected text comes from the escaping function itself, as this test is about
        // linking; the exact entities are pinned by the hand-written titles above.
        const std::string shown = uniString::toStdString(escapeEntities(utf8(url)));
        const std::string status = fetch("GET /index.html?sid=1 HTTP/1.1");
        EXPECT_NE(status.find(row("Stream URL: ", shown)), std::string::npos) << status;
        EXPECT_EQ(status.find("href=\"" + shown), std::string::npos);
        EXPECT_EQ(fetch("GET /home.html?sid=1 HTTP/1.1"),
                  start + "http://www.tarnwell.invalid/\r\n\r\n<html><head><title>Redirect</title></head><body>Click "
                          "<a href=\"http://www.tarnwell.invalid/\">here</a> for redirect.</body></html>");
    }
    // The scheme is recognised in capitals too and is shown as it was sent. The ampersand is
    // escaped both in the link address and in the visible text.
    reconnect({{"icy-url", "HTTPS://secure.example/a?b=1&c=2"}});
    EXPECT_NE(fetch("GET /index.html?sid=1 HTTP/1.1")
                  .find(row("Stream URL: ", "<a target=\"_blank\" href=\"HTTPS://secure.example/a?b=1&amp;c=2\">"
                                            "HTTPS://secure.example/a?b=1&amp;c=2</a>")),
              std::string::npos);
}

TEST_F(pages, CurrentAndNextTitleAsPlainText)
{
    // Also the complete answer when there is no title: the status stays 200 and the body is empty,
    // whether the source names no next title, has gone or never existed.
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type:text/plain;charset=utf-8\r\nConnection:close\r\n\r\n";
    EXPECT_EQ(fetch("GET /currentsong?sid=1 HTTP/1.1"), plain + "Artist - Song");
    EXPECT_EQ(fetch("GET /nextsong?sid=1 HTTP/1.1"), plain);
    EXPECT_EQ(fetch("GET /currentsong?sid=2 HTTP/1.1"), plain);
    EXPECT_EQ(fetch("GET /currentsong?sid=3 HTTP/1.1"), plain);
}

TEST_F(pages, NextSongsListsTheComingTitlesOfALiveStream)
{
    release(source, true);
    streamData *framed = framedSource(1, mp3Setup());
    ASSERT_NE(framed, nullptr);
    // The title with seq 1 is the one now playing. It is left out of the answer and the rest are
    // numbered from 1 again, so seq 2 and 3 come out as 1 and 2.
    const std::string xml = "<?xml version=\"1.0\"?><metadata><TIT2>Now</TIT2><extension>"
                            "<title seq=\"1\">Now</title><title seq=\"2\">Next &amp; then</title>"
                            "<title seq=\"3\">Last</title></extension></metadata>";
    framed->addHvanMetadata(0x3902, storetest::bytes(xml.begin(), xml.end()));
    EXPECT_EQ(fetch("GET /nextsongs?sid=1 HTTP/1.1"),
              withLength("text/xml", xmlHead + "<TARNWELLSERVER><NEXTSONGS><TITLE seq=\"1\">Next &amp; then</TITLE>"
                                               "<TITLE seq=\"2\">Last</TITLE></NEXTSONGS></TARNWELLSERVER>"));
    // An unknown stream gives a valid document with an empty list, not an error.
    EXPECT_EQ(fetch("GET /nextsongs?sid=3 HTTP/1.1"),
              withLength("text/xml", xmlHead + "<TARNWELLSERVER><NEXTSONGS></NEXTSONGS></TARNWELLSERVER>"));
}

TEST_F(pages, StatisticsDocument)
{
    // The average time is given in plain seconds here, unlike the worded form on the status page.
    // The elements for the contacts are missing because the source sent none, whereas NEXTTITLE is
    // present though empty.
    EXPECT_EQ(fetch("GET /stats?sid=1 HTTP/1.1"),
              withLength("text/xml", xmlHead + "<TARNWELLSERVER><CURRENTLISTENERS>3</CURRENTLISTENERS>"
                                               "<PEAKLISTENERS>3</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"
                                               "<UNIQUELISTENERS>2</UNIQUELISTENERS><AVERAGETIME>3725</AVERAGETIME>"
                                               "<SERVERGENRE>Rock</SERVERGENRE>"
                                               "<SERVERURL>http://radio.example/</SERVERURL>"
                                               "<SERVERTITLE>Rock &amp; Roll</SERVERTITLE>"
                                               "<SONGTITLE>Artist - Song</SONGTITLE><NEXTTITLE></NEXTTITLE>"
                                               "<STREAMHITS>3</STREAMHITS><STREAMSTATUS>1</STREAMSTATUS>"
                                               "<STREAMPATH>/stream/1/</STREAMPATH><BITRATE>128</BITRATE>"
                                               "<CONTENT>audio/mpeg</CONTENT>"
                                               "<VERSION>" + version + " (posix(bsd))</VERSION></TARNWELLSERVER>"));
    // A stream that does not exist gets the same elements with zeros and empty values, so a client
    // can read both alike. Only the listener limit, which comes from the server, the path and the
    // version are still filled in.
    EXPECT_EQ(fetch("GET /stats?sid=3 HTTP/1.1"),
              withLength("text/xml", xmlHead + "<TARNWELLSERVER><CURRENTLISTENERS>0</CURRENTLISTENERS>"
                                               "<PEAKLISTENERS>0</PEAKLISTENERS><MAXLISTENERS>32</MAXLISTENERS>"
                                               "<UNIQUELISTENERS>0</UNIQUELISTENERS><AVERAGETIME>0</AVERAGETIME>"
                                               "<SERVERGENRE></SERVERGENRE><SERVERURL></SERVERURL>"
                                               "<SERVERTITLE></SERVERTITLE><SONGTITLE></SONGTITLE>"
                                               "<NEXTTITLE></NEXTTITLE><STREAMHITS>0</STREAMHITS>"
                                               "<STREAMSTATUS>0</STREAMSTATUS><STREAMPATH>/stream/3/</STREAMPATH>"
                                               "<BITRATE>0</BITRATE><CONTENT></CONTENT>"
                                               "<VERSION>" + version + " (posix(bsd))</VERSION></TARNWELLSERVER>"));
}

// Parts are dropped only before the first one that is not zero. After it zeros stay, so 3600 gives
// "1 hours 0 minutes 0 seconds ". Zero seconds gives an empty text. Units are plural even for 1,
// and each part ends in a space, including the last.
TEST(timeSpanText, LeadingZeroPartsAreLeftOut)
{
    const std::pair<std::uint32_t, const char *> cases[] = {
        {0, ""},
        {59, "59 seconds "},
        {60, "1 minutes 0 seconds "},
        {3600, "1 hours 0 minutes 0 seconds "},
        {86400 + 3600 + 60 + 1, "1 days 1 hours 1 minutes 1 seconds "},
    };
    for (const auto &[seconds, text] : cases)
        EXPECT_EQ(publicPages::timeSpanText(seconds), utf8(text)) << seconds;
}

} // namespace
