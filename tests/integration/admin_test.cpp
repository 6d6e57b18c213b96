// /admin.cgi on the real binary: the exact refusal and redirects, who may
// open what, the pages and documents, and every action checked from outside
// (what listeners, files and logs show afterwards). With liquidsoap
// installed, an encoder's title updates reach an ICY player.
#include "config/config.h"
#include "core/hvanMessage.h"
#include "platform/stringUtil.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's passwords
const std::string adminPassword = "adminsecret";
// The reply to a right password on the source port; the tests compare it whole.
const std::string sourceOk = "OK2\r\nicy-caps:11\r\n\r\n";

// The one refusal for missing, wrong and locked-out logins alike. Tests compare the whole reply,
// so a refusal that said why it refused would fail them.
const std::string unauthorized = "HTTP/1.0 401 Unauthorized\r\nServer:Tarnwell Velno\r\n"
                                 "WWW-authenticate:basic realm=\"Tarnwell Server\"\r\nContent-type:text/html\r\n\r\n"
                                 "<html><head>Unauthorized<title>Tarnwell Administrator</title></head></html>";

// The complete redirect page. The url stands in it twice, in the Location header and in the link,
// written the same way in both.
std::string redirectTo(const std::string &url)
{
    return "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:" + url +
           "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + url +
           "\">HERE</a> for redirect.</body></html>";
}

// Gives a complete header line with its line end, so that several can be joined and handed to
// get(). The user name is "admin" for stream administrators too; the password alone tells them
// apart.
std::string basic(const std::string &password)
{
    return "Authorization: Basic " + uniString::toStdString(base64Encode("admin:" + password)) + "\r\n";
}

// What follows the first blank line, or nothing when the reply has none, as with "(no
// connection)".
std::string bodyOf(const std::string &reply)
{
    const size_t at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The bitrate of 128 comes back on the status page, where StatusPageAndLogViewPermissions looks
// for it.
const std::vector<std::pair<std::string, std::string>> stationHeaders = {
    {"icy-name", "Admin Station"}, {"content-type", "audio/mpeg"}, {"icy-pub", "0"}, {"icy-br", "128"}};

// Gives each test its own directory, configuration and server process. The server is not started
// here, so a test can add settings before START_SERVER.
class Admin : public ::testing::Test {
protected:
    Admin() : config(dir.path())
    {
        // A metadata position after 1000 bytes of audio, so a new title reaches a player after
        // little data.
        config.set("screenlog", "0").set("metainterval", "1000");
    }

    // A clean exit on SIGTERM is thus part of what each test here checks. Tests that end before
    // the start have no server to stop.
    void TearDown() override
    {
        if (!server)
            return;
        const auto status = server->stop(SIGTERM, 20s);
        EXPECT_TRUE(status && status->exitedWith(0)) << "the server did not stop cleanly\n" << server->stderrText();
    }

    // Writes the configuration and waits for both ports: the base port serves pages and players,
    // the next one takes the source logins. Call it through START_SERVER, since its assert leaves
    // only this function.
    void start()
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        ASSERT_TRUE(waitForListening(port(), 10s) && waitForListening(port() + 1, 5s)) << log();
    }

    int port() const { return config.portBase(); }
    std::string log() const { return readFile(config.logFile()); }
    // Polls the log file, so a line that gets there a little after the reply it belongs to still
    // counts.
    bool waitForLog(const std::string &text, milliseconds timeout = 5s) const
    {
        return waitForFileText(config.logFile(), text, timeout);
    }

    // One request; everything until the server closes.
    std::string get(const std::string &target, const std::string &headers = "") const
    {
        // The extra headers must be complete lines with their line ends, because the line end
        // added after them closes the request's head.
        rawClient client;
        if (!client.connect(port()) || !client.send("GET " + target + " HTTP/1.0\r\n" + headers + "\r\n"))
            return "(no connection)";
        return client.readToClose(10s).data;
    }
    // Puts the server administrator's password in front of the query, so the query must not bring
    // a "pass" of its own.
    std::string admin(const std::string &query) const { return get("/admin.cgi?pass=" + adminPassword + "&" + query); }

    // Returns once the statistics show stream 1 as up; the login reply alone does not tell that
    // the stream exists.
    void connectSource(icySource &source)
    {
        ASSERT_EQ(source.login(port() + 1, sourcePassword), sourceOk);
        ASSERT_TRUE(source.sendHeaders(stationHeaders));
        ASSERT_TRUE(eventually([&] { return contains(admin("mode=viewxml&sid=1&page=1"), "<STREAMSTATUS>1<"); }));
    }

    // A player of stream 1, admitted once the source's stream exists.
    void connectListener(icyListener &listener, const std::string &agent, bool metadata = false)
    {
        // A refused attempt is closed and made again on a new connection, until the reply starts
        // with "ICY 200" or eventually() runs out of time.
        ASSERT_TRUE(eventually([&] {
            if (listener.open(port(), "/stream/1/", metadata, agent).rfind("ICY 200", 0) == 0)
                return true;
            listener.close();
            return false;
        }));
    }

    // Tests the condition at once and then every 50 ms. The clock is looked at only after a failed
    // test, so a slow condition can overrun the timeout by one run.
    static bool eventually(const std::function<bool()> &condition, milliseconds timeout = 10s)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // A source notices that its stream ended at its next write.
    bool sourceDisconnected(icySource &source)
    {
        return eventually([&] {
            // Either sign is enough: the write fails, or the write still goes through and the
            // following read finds the connection closed.
            if (!source.sendAudio(audioPattern(9, 1000)))
                return true;
            return source.connection().readSome(100ms).status == rawClient::readStatus::closed;
        });
    }

    // The source goes on sending until a metadata block of the listener
    // carries the title.
    static bool titleReaches(icySource &source, icyListener &listener, const std::string &title)
    {
        // The block's text is compared whole, quotes and semicolon included, so a title that
        // merely contains the wanted one does not count.
        const std::string wanted = "StreamTitle='" + title + "';";
        // At most 38 rounds of 3000 bytes. At one metadata position per 1000 bytes, a round passes
        // about three of them.
        for (uint32_t seed = 2; seed < 40; ++seed) {
            if (!source.sendAudio(audioPattern(seed, 3000)))
                return false;
            // The first argument is a total, not an amount to add: with 5000 bytes received so far
            // it waits for 8000. A timeout here costs one round and is no failure by itself.
            listener.readAudio(listener.audio().size() + 3000, 2s);
            for (const auto &block : listener.blocks())
                if (block.text == wanted)
                    return true;
        }
        return false;
    }

    // The identifier the status page gives the listener with this agent.
    std::string kickIdOf(const std::string &agent)
    {
        // Finds the table cell with the agent's name and takes the first kick link after it, up to
        // the closing quote. Agent names therefore have to be unique on the page. Gives "" when
        // the agent or the link is missing.
        const std::string page = admin("sid=1");
        const std::string link = "&kickdst=";
        const size_t row = page.find("<td>" + agent + "</td>");
        const size_t at = row == std::string::npos ? row : page.find(link, row);
        if (at == std::string::npos)
            return "";
        const size_t from = at + link.size();
        return page.substr(from, page.find('"', from) - from);
    }

    // Declared first because config is built from its path, and destroyed last, after the server
    // has let go of its files.
    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;
};

// An ASSERT inside start() returns from start() alone. The macro checks for that and returns from
// the test body itself; the loop makes it a single statement.
#define START_SERVER()                                                                                       \
    do {                                                                                                     \
        start();                                                                                             \
        if (::testing::Test::HasFatalFailure())                                                              \
            return;                                                                                          \
    } while (0)

TEST_F(Admin, RefusalsRedirectsAndInvalidResource)
{
    START_SERVER();
    EXPECT_EQ(get("/admin.cgi"), unauthorized);
    EXPECT_EQ(get("/admin.cgi?pass=wrong&sid=1"), unauthorized);
    // Without a usable stream id the action has nothing to act on, and the answer leads to the
    // public index page.
    EXPECT_EQ(admin("mode=kicksrc"), redirectTo("/index.html"));
    EXPECT_EQ(admin("mode=bogus&sid=-3"), redirectTo("/index.html"));
    // An action done for a stream leads back to that stream's status page.
    EXPECT_EQ(admin("mode=resetxml&sid=1"), redirectTo("/admin.cgi?sid=1"));
    // ip4 is missing here, so the address is incomplete and nothing is banned.
    EXPECT_EQ(admin("mode=banip&sid=1&ip1=10&ip2=0&ip3=0&banmsk=255"),
              "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n<html><head><title>Tarnwell Server</title></head>"
              "<body><h3>Invalid resource</h3>\n</body></html>");
    // With no source there is no artwork, and the reply is an empty 200, not an error.
    EXPECT_EQ(admin("mode=art&sid=1"), "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n");
    // This page number has a head and no document, which is why XmlStatisticsAreValidDocuments
    // leaves it out.
    EXPECT_EQ(admin("mode=viewxml&sid=1&page=2"), "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n");
    const std::string summary = get("/admin.cgi", basic(adminPassword));
    // The length of the page is not fixed, so the expected Content-Length is worked out from the
    // body that came. This checks the header against the page, while the other headers are
    // compared literally.
    EXPECT_EQ(summary.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nReferrer-Policy:same-origin\r\n"
                            "Content-Length: " + std::to_string(bodyOf(summary).size()) + "\r\n\r\n", 0),
              0u)
        << summary;
    EXPECT_TRUE(contains(summary, "No stream sources are currently connected.")) << summary;
}

// ---- Who may open what

struct accessCase {
    const char *name;
    const char *pass;            // query "pass", or null
    const char *basicPassword;   // Basic authorization, or null
    const char *query;
    // Adds a Referer naming this server's summary page, as a browser does when a link there is
    // followed.
    bool refererFromSummary;
    // Means only that the reply is not the 401; what the page then shows is for other tests.
    bool allowed;
};

// Lets GoogleTest print the case's name instead of the struct's bytes.
void PrintTo(const accessCase &c, std::ostream *out)
{
    *out << c.name;
}

// The server administrator's password and stream 2's, written as Basic
// tokens into "pass".
const std::string adminToken = uniString::toStdString(base64Encode("admin:" + adminPassword));
// The table below keeps c_str() pointers into both tokens, so they must stay above it and
// unchanged: objects of one file are initialised in the order they are written.
const std::string streamAdminToken = uniString::toStdString(base64Encode("admin:adm2"));

// Stream 1 has no passwords of its own and falls under the server-wide ones; stream 2 has "src2"
// and "adm2". A title update without a sid is judged by the server-wide source password, as
// SourcePasswordSetsItsTitle shows.
const accessCase accessCases[] = {
    {"Nothing", nullptr, nullptr, "mode=viewxml&page=1&sid=1", false, false},
    {"WrongPass", "nope", nullptr, "mode=viewxml&page=1&sid=1", false, false},
    {"SourcePasswordSetsItsTitle", "sourcesecret", nullptr, "mode=updinfo&song=x", false, true},
    {"SourcePasswordOpensNoPage", "sourcesecret", nullptr, "mode=viewxml&page=1&sid=1", false, false},
    {"SourcePasswordOpensNoSummary", "sourcesecret", nullptr, "sid=0", false, false},
    {"SourcePasswordOfAnotherStream", "sourcesecret", nullptr, "mode=updinfo&song=x&sid=2", false, false},
    {"StreamSourcePassword", "src2", nullptr, "mode=updinfo&song=x&sid=2", false, true},
    {"StreamAdminOnItsStream", "adm2", nullptr, "mode=viewxml&page=1&sid=2", false, true},
    {"StreamAdminOnAnotherStream", "adm2", nullptr, "mode=viewxml&page=1&sid=1", false, false},
    {"GlobalAdmin", "adminsecret", nullptr, "mode=viewxml&page=1&sid=1", false, true},
    {"GlobalAdminPasswordOnAStreamWithItsOwnAdmin", "adminsecret", nullptr, "mode=viewxml&page=1&sid=2", false,
     false},
    {"BasicGlobalAdminSummary", nullptr, "adminsecret", "sid=0", false, true},
    {"BasicGlobalAdminOnAStreamWithItsOwnAdmin", nullptr, "adminsecret", "mode=viewxml&page=1&sid=2", false, false},
    {"BasicGlobalAdminFromTheSummary", nullptr, "adminsecret", "mode=viewxml&page=1&sid=2", true, true},
    {"BasicStreamAdmin", nullptr, "adm2", "mode=viewxml&page=1&sid=2", false, true},
    {"BasicSourcePassword", nullptr, "sourcesecret", "mode=updinfo&song=x", false, false},
    {"BasicEmptyPassword", nullptr, "", "sid=0", false, false},
    // However it is written, the server administrator's password does not
    // open a stream that has an administrator of its own.
    {"GlobalAdminTokenOpensTheSummary", adminToken.c_str(), nullptr, "sid=0", false, true},
    {"GlobalAdminTokenOnAStreamWithItsOwnAdmin", adminToken.c_str(), nullptr, "sid=2", false, false},
    {"GlobalAdminTokenListsNoListenersOfIt", adminToken.c_str(), nullptr, "mode=viewxml&page=3&sid=2", false, false},
    {"GlobalAdminTokenKicksNoSourceOfIt", adminToken.c_str(), nullptr, "mode=kicksrc&sid=2", false, false},
    {"GlobalAdminPasswordOnTheSummary", "adminsecret", nullptr, "sid=0", false, true},
    {"StreamAdminToken", streamAdminToken.c_str(), nullptr, "mode=viewxml&page=1&sid=2", false, true},
};

class AdminAccess : public Admin, public ::testing::WithParamInterface<accessCase> {};

TEST_P(AdminAccess, AllowedOrRefused)
{
    // Only stream 2 gets its own passwords, which is what sets the two streams apart in the table.
    config.set("streamid_1", "1").set("streamid_2", "2").set("streampassword_2", "src2").set("streamadminpassword_2",
                                                                                           "adm2");
    START_SERVER();
    const accessCase &c = GetParam();
    std::string headers;
    // A null leaves the header out, while an empty string sends it with an empty password;
    // BasicEmptyPassword needs that difference.
    if (c.basicPassword)
        headers += basic(c.basicPassword);
    if (c.refererFromSummary)
        headers += "Referer: http://127.0.0.1:" + std::to_string(port()) + "/admin.cgi?sid=0\r\n";
    const std::string query = (c.pass ? "pass=" + std::string(c.pass) + "&" : std::string()) + c.query;
    // An allowed request may well end in a redirect or an empty reply, so only the 401 is excluded
    // below. A refusal has to match to the byte.
    const std::string reply = get("/admin.cgi?" + query, headers);
    if (c.allowed)
        EXPECT_NE(reply.rfind("HTTP/1.0 401", 0), 0u) << reply;
    else
        EXPECT_EQ(reply, unauthorized);
}

INSTANTIATE_TEST_SUITE_P(Credentials, AdminAccess, ::testing::ValuesIn(accessCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Which password opens which mode

// Stream 1 (N) has its own source and administrator passwords and its own
// ban list, but no reserved-IP list of its own: its rip modes edit the
// server-wide list. Stream 2 (M) has neither, so the server's administrator
// reaches it with Basic. Columns: y opens, - gets the 401, n opens the log
// view's own notice only.
struct modeRights {
    const char *name;
    const char *query;   // "{sid}" stands for the stream the column names
    // Six characters, one for each request in OpenOnlyToTheirPasswords and in the same order.
    const char *opens;   // no password, wrong, source of N, admin of N on N, admin of N on M, server admin
};

void PrintTo(const modeRights &c, std::ostream *out)
{
    *out << c.name;
}

// To read a row: "--yy-y" for TitleUpdate opens to stream 1's source password, to its
// administrator on stream 1 and to the server's administrator, and refuses no password, a wrong
// one, and stream 1's administrator on stream 2.
const modeRights modeRightsTable[] = {
    {"TitleUpdate", "mode=updinfo&song=x&sid={sid}", "--yy-y"},
    {"KickSource", "mode=kicksrc&sid={sid}", "---y-y"},
    {"KickListener", "mode=kickdst&kickdst=0x1&sid={sid}", "---y-y"},
    {"ViewOwnBanList", "mode=viewban&sid={sid}", "---y-y"},
    {"BanOnOwnList", "mode=bandst&bandst=10.1.1.1&sid={sid}", "---y-y"},
    {"BanDottedOnOwnList", "mode=banip&ip1=10&ip2=1&ip3=1&ip4=2&banmsk=255&sid={sid}", "---y-y"},
    {"UnbanOnOwnList", "mode=unbandst&bandst=10.1.1.1&banmsk=255&sid={sid}", "---y-y"},
    {"ViewServerWideRipList", "mode=viewrip&sid={sid}", "-----y"},
    {"ReserveDottedOnServerWideList", "mode=ripip&ip1=10&ip2=2&ip3=2&ip4=2&sid={sid}", "-----y"},
    {"ReserveOnServerWideList", "mode=ripdst&ripdst=10.2.2.3&sid={sid}", "-----y"},
    {"UnreserveOnServerWideList", "mode=unripdst&ripdst=10.2.2.3&sid={sid}", "-----y"},
    {"ResetStatistics", "mode=resetxml&sid={sid}", "---y-y"},
    {"XmlSummary", "mode=viewxml&page=1&sid={sid}", "---y-y"},
    {"XmlMetadata", "mode=viewxml&page=5&sid={sid}", "---y-y"},
    {"XmlStreamConfigurations", "mode=viewxml&page=6&sid={sid}", "-----y"},
    {"Reload", "mode=reload&force=1&sid={sid}", "-----y"},
    {"LogView", "mode=viewlog&sid={sid}", "---n-y"},
    {"Artwork", "mode=art&sid={sid}", "---y-y"},
    {"AuthhashPoll", "mode=processing&tempid=12345678&sid={sid}", "---y-y"},
    {"AuthhashPage", "mode=register&sid={sid}", "---y-y"},
    {"Rotate", "mode=rotate&sid={sid}", "-----y"},
    {"StartRelay", "mode=startrelay&sid={sid}", "---y-y"},
    {"StatusPage", "sid={sid}", "---y-y"},
    {"Summary", "sid=0", "-----y"},
};

class AdminModeRights : public Admin, public ::testing::WithParamInterface<modeRights> {};

TEST_P(AdminModeRights, OpenOnlyToTheirPasswords)
{
    // Gives stream 1 its own passwords and ban file, and deliberately no reserved-IP file. That is
    // why the rip rows of the table open to the server's administrator alone.
    config.set("streamid_1", "1").set("streampassword_1", "src1").set("streamadminpassword_1", "adm1");
    config.set("streambanfile_1", (dir.path() / "stream1.ban").string()).set("streamid_2", "2");
    START_SERVER();
    const modeRights &row = GetParam();
    // Fills in the stream. "{sid}" is 5 characters long and occurs at most once in a row; a query
    // without it, such as the summary's, is used unchanged.
    const auto on = [&row](const char *sid) {
        std::string query = row.query;
        const size_t at = query.find("{sid}");
        return at == std::string::npos ? query : query.replace(at, 5, sid);
    };
    // The requests run in this order against one server, since a braced list is evaluated from
    // left to right. An action that an earlier column was allowed has therefore been carried out
    // when the later ones ask.
    const std::string asked[] = {
        get("/admin.cgi?" + on("1")),
        get("/admin.cgi?pass=wrong&" + on("1")),
        get("/admin.cgi?pass=src1&" + on("1")),
        get("/admin.cgi?pass=adm1&" + on("1")),
        get("/admin.cgi?pass=adm1&" + on("2")),
        get("/admin.cgi?" + on(std::string(row.query).find("{sid}") == std::string::npos ? "0" : "2"),
            basic(adminPassword)),
    };
    const char *columns[] = {"no password", "wrong", "source of N", "admin of N on N", "admin of N on M",
                             "server admin"};
    // Turns each reply into the table's letter. The 401 is tested first, then the log view's
    // notice; whatever else came counts as opened, redirects included.
    for (size_t i = 0; i < 6; ++i) {
        const bool refused = asked[i] == unauthorized;
        const bool notice = contains(asked[i], "Viewing Not Allowed With Current Permissions");
        const char got = refused ? '-' : notice ? 'n' : 'y';
        EXPECT_EQ(got, row.opens[i]) << columns[i] << "\n" << asked[i].substr(0, 300);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, AdminModeRights, ::testing::ValuesIn(modeRightsTable),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Pages of other sites

// A browser adds the administrator's Basic login to any request for the
// server, also to one that a page of another site makes; such a page may
// show the server's pages but not change the server.
TEST_F(Admin, APageOfAnotherSiteCannotChangeTheServer)
{
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    // A 403, unlike the 401 of a wrong login: the password is right, but where the request comes
    // from is not.
    const std::string crossSite = "HTTP/1.0 403 Forbidden\r\nContent-Type:text/plain\r\nConnection:close\r\n\r\n"
                                  "Refused: a page of another site asked for this action.\n";
    // Host with port as a browser would write it, needed to tell the server's own pages from
    // others.
    const std::string ours = "127.0.0.1:" + std::to_string(port());
    const std::string host = "Host: " + ours + "\r\n";
    const std::string login = basic(adminPassword);
    // Each row gives the origin away through one header: Sec-Fetch-Site, Origin or Referer. The
    // row with port 1 shows that the same host on another port is another site, and the title row
    // that a password in the query does not help.
    const struct {
        const char *name;
        std::string target;
        std::string headers;
        std::string logged;   // what the refusal's log line names
    } refused[] = {
        {"kick source", "/admin.cgi?mode=kicksrc&sid=1", host + login + "Sec-Fetch-Site: cross-site\r\n",
         "Refused mode kicksrc asked for by a page of another site (Sec-Fetch-Site: cross-site)"},
        {"ban", "/admin.cgi?mode=bandst&sid=1&bandst=10.9.8.7", host + login + "Origin: http://evil.example\r\n",
         "Refused mode bandst asked for by a page of another site (Origin: http://evil.example)"},
        {"another port", "/admin.cgi?mode=reload", host + login + "Origin: http://127.0.0.1:1\r\n",
         "Refused mode reload asked for by a page of another site (Origin: http://127.0.0.1:1)"},
        {"title", "/admin.cgi?pass=" + sourcePassword + "&mode=updinfo&song=Forged",
         host + "Referer: http://evil.example/page.html\r\n",
         "Refused mode updinfo asked for by a page of another site (Referer: http://evil.example/page.html)"},
        {"authhash removal", "/admin.cgi?mode=register&register=remove&sid=1",
         host + login + "Sec-Fetch-Site: cross-site\r\n", "Refused mode register"},
    };
    // The log names the mode and, where the row spells it out, the header that led to the refusal.
    for (const auto &r : refused) {
        EXPECT_EQ(get(r.target, r.headers), crossSite) << r.name;
        EXPECT_TRUE(waitForLog(r.logged)) << r.name << "\n" << log();
    }
    // The replies alone would not prove that nothing happened, so the effects are checked as well:
    // the source still runs, no ban file was written, no title was set and no reload was done.
    EXPECT_TRUE(contains(admin("mode=viewxml&sid=1&page=1"), "<STREAMSTATUS>1<")) << "the source stays";
    EXPECT_FALSE(std::filesystem::exists(config.value("banfile")));
    EXPECT_FALSE(contains(log(), "Title update [Forged]"));
    EXPECT_FALSE(contains(log(), "[CONFIG] Completed stream config reload"));

    // Its pages it may show.
    const std::string page = get("/admin.cgi?mode=viewxml&sid=1&page=1", host + login + "Sec-Fetch-Site: cross-site\r\n");
    // Viewing is allowed from the same foreign page, because it changes nothing.
    EXPECT_TRUE(contains(page, "<STREAMSTATUS>1<")) << page;
    // The server's own pages, and requests that name no page at all
    // (encoders, scripts), change the server as before.
    const std::string ownPage = host + login + "Sec-Fetch-Site: same-origin\r\nReferer: http://" + ours +
                                "/admin.cgi?sid=1\r\n";
    // The same kind of action passes when the headers point to the server itself, and also, in the
    // next check, when they name no origin at all.
    EXPECT_EQ(get("/admin.cgi?mode=resetxml&sid=1", ownPage), redirectTo("/admin.cgi?sid=1"));
    EXPECT_EQ(get("/admin.cgi?mode=resetxml&sid=1", login), redirectTo("/admin.cgi?sid=1"));
    EXPECT_EQ(get("/admin.cgi?pass=" + sourcePassword + "&mode=updinfo&song=Own", host),
              "HTTP/1.0 200 OK\r\nConnection:close\r\n\r\n");
    // Comes last because it ends the source that the checks above rely on.
    EXPECT_EQ(get("/admin.cgi?mode=kicksrc&sid=1", ownPage + "Origin: http://" + ours + "\r\n"),
              redirectTo("/admin.cgi?sid=1"));
    EXPECT_TRUE(sourceDisconnected(source));
}

// ---- Guessing

// count requests at once, each on its own connection; their answers. A
// wrong password is answered late, so they run side by side.
std::vector<std::string> atOnce(size_t count, const std::function<std::string(size_t)> &request)
{
    // Sized before the threads start: each thread writes its own element and the vector does not
    // move, so no lock is needed. The joins make the answers complete before they are returned.
    std::vector<std::string> answers(count);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < count; ++i)
        threads.emplace_back([&, i] { answers[i] = request(i); });
    for (std::thread &t : threads)
        t.join();
    return answers;
}

// The administrator's password may be tried 20 times a minute from one
// address, by whatever route: "pass" or Basic, any mode, the title update
// included.
TEST_F(Admin, WrongLoginsLockTheAddressOutOfTheAdministration)
{
    START_SERVER();
    const auto started = std::chrono::steady_clock::now();
    // The remainder of i by 4 spreads the 20 guesses evenly, five for each way in. Together they
    // reach the limit, though no single way comes near it.
    const auto wrong = atOnce(20, [this](size_t i) {
        const std::string guess = "guess" + std::to_string(i);
        switch (i % 4) {
        case 0:
            return get("/admin.cgi?pass=" + guess + "&sid=1");
        case 1:
            return get("/admin.cgi?sid=0", basic(guess));
        case 2:
            return get("/admin.cgi?pass=" + guess + "&mode=updinfo&song=x");
        default:
            return get("/admin.cgi?mode=updinfo&song=x", basic(guess));
        }
    });
    for (const std::string &answer : wrong)
        EXPECT_EQ(answer, unauthorized);
    // The guesses run side by side, so the time for the whole batch still shows the delay of a
    // single answer.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms) << "a wrong password is answered late";
    // The right password gets the same 401 as a wrong one while the address is locked out, so the
    // reply does not tell that the guess was right.
    EXPECT_EQ(get("/admin.cgi?sid=0", basic(adminPassword)), unauthorized) << "locked out";
    EXPECT_EQ(admin("sid=1"), unauthorized);
    ASSERT_TRUE(waitForLog("20 failed administration logins from 127.0.0.1 within 60 seconds.")) << log();
    // The two refused requests after the lockout add no second line.
    EXPECT_EQ(countOf(log(), "failed administration logins"), 1u) << "logged once";
    // The source logins counted the five title updates whose "pass" could
    // have been the source password, and no other guess.
    icySource source;
    // Five counted guesses are far below the 20 that lock the source port, so the encoder still
    // gets in.
    EXPECT_EQ(source.login(port() + 1, sourcePassword), sourceOk);
}

// Guesses through Basic cannot be at the source password: they leave the
// encoder's logins alone.
TEST_F(Admin, BasicTitleUpdateGuessesCountAsAdministrationLoginsOnly)
{
    START_SERVER();
    // As many guesses as in the test before, yet all through Basic, so the administration locks
    // and the source count stays at zero.
    atOnce(20, [this](size_t i) { return get("/admin.cgi?mode=updinfo&song=x", basic("guess" + std::to_string(i))); });
    EXPECT_EQ(get("/admin.cgi?sid=0", basic(adminPassword)), unauthorized) << "locked out";
    ASSERT_TRUE(waitForLog("20 failed administration logins from 127.0.0.1 within 60 seconds.")) << log();
    icySource source;
    EXPECT_EQ(source.login(port() + 1, sourcePassword), sourceOk);
    EXPECT_FALSE(contains(log(), "failed source logins"));
}

TEST_F(Admin, ASourceLockoutCoversTheTitleUpdate)
{
    START_SERVER();
    // The guesses go to the source port here. The lockout they cause must also hold for the other
    // place where the source password is accepted.
    atOnce(20, [this](size_t i) {
        icySource source;
        return source.login(port() + 1, "guess" + std::to_string(i));
    });
    ASSERT_TRUE(waitForLog("20 failed source logins from 127.0.0.1")) << log();
    // The right password is refused, and the log shows that no title was set.
    EXPECT_EQ(get("/admin.cgi?pass=" + sourcePassword + "&mode=updinfo&song=x"), unauthorized);
    EXPECT_FALSE(contains(log(), "Title update [x]"));
}

// A title update's "pass" may be the source password or an
// administrator's: it counts against both.
TEST_F(Admin, TitleUpdateGuessesCountAsSourceAndAdministrationLogins)
{
    START_SERVER();
    // 20 title updates with a wrong "pass" fill both counts at once, so afterwards the right
    // password fails on the source port and in the administration alike.
    const auto wrong = atOnce(20, [this](size_t i) {
        return get("/admin.cgi?pass=guess" + std::to_string(i) + "&mode=updinfo&song=x");
    });
    for (const std::string &answer : wrong)
        EXPECT_EQ(answer, unauthorized);
    icySource source;
    EXPECT_EQ(source.login(port() + 1, sourcePassword), "invalid password\r\n");
    EXPECT_EQ(admin("sid=1"), unauthorized);
}

// libshout sends "!POKE" before every login to learn what server it talks to.
TEST_F(Admin, AReconnectingEncoderDoesNotLockItselfOut)
{
    START_SERVER();
    // 30 probes are more than the 20 failures that lock an address, so counting them as logins
    // would make the login below fail.
    for (int i = 0; i < 30; ++i) {
        rawClient probe;
        ASSERT_TRUE(probe.connect(port() + 1) && probe.send("!POKE\r\n"));
        // Half of the probes read the refusal; the others close at once without reading it.
        // Neither way may count.
        if (i % 2) {
            EXPECT_EQ(probe.readToClose(5s).data, "invalid password\r\n");
        }
    }
    {
        // The block ends the connection, so that the source is gone before the next login.
        icySource source;
        EXPECT_EQ(source.login(port() + 1, sourcePassword), sourceOk);
    }
    const auto wrongLogins = [this] {
        // 19 is one below the limit. Two such rounds make 38, which would lock the address if the
        // right login between them did not clear the count.
        atOnce(19, [this](size_t i) {
            icySource source;
            return source.login(port() + 1, "guess" + std::to_string(i));
        });
    };
    wrongLogins();
    {
        icySource source;
        EXPECT_EQ(source.login(port() + 1, sourcePassword), sourceOk);
    }
    wrongLogins();
    icySource source;
    EXPECT_EQ(source.login(port() + 1, sourcePassword), sourceOk) << "a right password cleared the count";
    EXPECT_FALSE(contains(log(), "failed source logins"));
    // 38 is 2 times 19, the wrong logins alone. The 30 probes got the same refusal but leave no
    // such line.
    EXPECT_TRUE(eventually([&] { return countOf(log(), "Bad password.") == 38; })) << "the probes are no errors\n"
                                                                                 << log();
}

// ---- What a framed source sends reaches the pages only as data

TEST_F(Admin, PageFiveCarriesASourcesMetadataOnlyAsData)
{
    START_SERVER();
    rawClient source;
    ASSERT_TRUE(source.connect(port()));
    // Wraps a payload in the framed protocol's message form and returns it as a string for send().
    const auto message = [](uint16_t type, const std::string &text) {
        std::vector<uint8_t> out;
        formMessage(text.data(), text.size(), type, out);
        return std::string(out.begin(), out.end());
    };
    // The opening messages, sent one at a time with the answer read before the next goes out. The
    // '\0' is appended explicitly, since a string made from a literal does not keep the literal's
    // own terminator.
    for (const auto &[type, text] : std::vector<std::pair<uint16_t, std::string>>{
             {0x1001, "2:1:encoder:" + sourcePassword + '\0'}, {0x1040, std::string("audio/mpeg") + '\0'},
             {0x1004, ""}}) {
        ASSERT_TRUE(source.send(message(type, text)));
        const auto head = source.readExactly(6, 5s);
        ASSERT_TRUE(head.ok()) << log();
        // Bytes 4 and 5 of the head hold the payload length, high byte first, and one more byte
        // ends the message: 0x01 and 0x02 mean 258, so 259 bytes are read. The casts keep bytes
        // from 0x80 up from turning negative.
        source.readExactly(
            (static_cast<unsigned char>(head.data[4]) << 8 | static_cast<unsigned char>(head.data[5])) + 1, 5s);
    }
    // One ordinary field next to two script elements in the XHTML namespace, one with a prefix and
    // one without. A browser showing the page as XML would run them if they were passed on.
    const std::string document = "<?xml version=\"1.0\"?><metadata><TIT2>Hostile</TIT2>"
                                 "<x:script xmlns:x=\"http://www.w3.org/1999/xhtml\">alert(document.domain)</x:script>"
                                 "<script xmlns=\"http://www.w3.org/1999/xhtml\">alert(1)</script></metadata>";
    std::vector<uint8_t> metadata;
    formMetadataMessages(document.data(), document.size(), 0x3902, 16000, metadata, 1);
    ASSERT_TRUE(source.send(std::string(metadata.begin(), metadata.end())));
    ASSERT_TRUE(source.send(message(0x7000, audioPattern(1, 4000))));
    std::string page;
    // The condition stores the page it fetched, so the checks below and the failure message use
    // the copy that had the title.
    ASSERT_TRUE(eventually([&] { return contains(page = admin("mode=viewxml&sid=1&page=5"), "Hostile"); })) << page;
    // The known field stands alone in its element, so the foreign elements were dropped whole,
    // with their content.
    EXPECT_TRUE(contains(page, "<SONGMETADATA><TIT2>Hostile</TIT2></SONGMETADATA>")) << page;
    EXPECT_FALSE(contains(page, "xhtml")) << page;
    // Searches the entire reply, head included, so a header containing this word would fail the
    // test too.
    EXPECT_FALSE(contains(page, "script")) << page;
    // The line ends around it make sure that it is a complete header line and not part of another
    // value.
    EXPECT_TRUE(contains(page, "\r\nX-Content-Type-Options:nosniff\r\n")) << page;
    EXPECT_TRUE(contains(page, "\r\nContent-Security-Policy:default-src 'none';")) << page;
}

// ---- Titles

// What an ICY encoder built on libshout sends for every new track.
TEST_F(Admin, AnEncodersTitlePushReachesListenersAndPages)
{
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    icyListener listener;
    // The player asks for metadata; without that it would get no title blocks to look at.
    ASSERT_NO_FATAL_FAILURE(connectListener(listener, "e2eTitlePlayer", true));
    ASSERT_TRUE(source.sendAudio(audioPattern(1, 5000)));

    EXPECT_EQ(get("/admin.cgi?pass=" + sourcePassword + "&mode=updinfo&song=Artist%20-%20Title",
                  "User-Agent: libshout/2.4.6\r\n"),
              "HTTP/1.0 200 OK\r\nConnection:close\r\n\r\n");
    // Waits for the update to be logged before looking for its effects at the player and on the
    // pages.
    ASSERT_TRUE(waitForLog("[ADMINCGI] Title update [Artist - Title]")) << log();
    // Audio goes on flowing while it looks, because title blocks travel between stretches of
    // audio.
    EXPECT_TRUE(titleReaches(source, listener, "Artist - Title")) << "no metadata block carried the new title";
    EXPECT_TRUE(contains(admin("sid=1"), ">Current Song: </td><td><a href=\"currentsong?sid=1\">Artist - Title</a>"));
    EXPECT_TRUE(contains(get("/currentsong?sid=1"), "\r\n\r\nArtist - Title"));
}

// libshout without a whole title sends the track's artist and title apart.
TEST_F(Admin, TitleFromArtistAndTitleWhenNoSongIsGiven)
{
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    ASSERT_TRUE(source.sendAudio(audioPattern(1, 5000)));
    const std::string updated = "HTTP/1.0 200 OK\r\nConnection:close\r\n\r\n";
    const std::string libshout = "/admin.cgi?mode=updinfo&pass=" + sourcePassword + "&charset=UTF-8";
    // What the rows settle: artist and title are joined with " - ", one alone stands without the
    // dash, a song given whole wins over both, and an empty song counts as none. The first row
    // also checks that percent-coded UTF-8 arrives as its bytes.
    const struct {
        const char *fields;
        const char *title;
    } requests[] = {
        {"&artist=A%20B&title=T%C3%A9", "A B - T\xC3\xA9"},
        {"&title=Only%20Title", "Only Title"},
        {"&artist=Only%20Artist", "Only Artist"},
        {"&song=Whole&artist=X&title=Y", "Whole"},
        {"&song=&artist=Z", "Z"},
    };
    for (const auto &r : requests) {
        EXPECT_EQ(get(libshout + r.fields), updated) << r.fields;
        EXPECT_TRUE(waitForLog("[ADMINCGI] Title update [" + std::string(r.title) + "]")) << r.fields;
        // Compared whole, so nothing of the title before may be left over.
        EXPECT_EQ(bodyOf(get("/currentsong?sid=1")), r.title) << r.fields;
    }
    // Nothing to set: answered as before, and the title stays.
    EXPECT_EQ(get(libshout), updated);
    // The log shows the empty update, while the current song is still "Z" from the last row.
    ASSERT_TRUE(waitForLog("[ADMINCGI] Title update []"));
    EXPECT_EQ(bodyOf(get("/currentsong?sid=1")), "Z");

    icyListener listener;
    ASSERT_NO_FATAL_FAILURE(connectListener(listener, "e2eArtistTitlePlayer", true));
    // A title put together from its parts also has to reach a player, not just the page.
    EXPECT_EQ(get(libshout + "&artist=In&title=Band"), updated);
    EXPECT_TRUE(titleReaches(source, listener, "In - Band")) << "no metadata block carried the title";
}

// ---- Pages and documents

TEST_F(Admin, XmlStatisticsAreValidDocuments)
{
    // Two streams are configured, 1 and 3, and the gap is intended: page 6 must count two and name
    // the second by its id, not by its position.
    config.set("streamid_1", "1").set("streamid_3", "3").set("streamauthhash_3", "abc");
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    icyListener listener;
    // The agent, like the title set below, contains the characters that XML has to escape.
    ASSERT_NO_FATAL_FAILURE(connectListener(listener, "Odd <&> Agent"));
    get("/admin.cgi?pass=" + sourcePassword + "&mode=updinfo&song=A%20%26%20B%20%3Cc%3E");
    // The title must be set before the pages are fetched, or page 0 could still show none.
    ASSERT_TRUE(waitForLog("[ADMINCGI] Title update [A & B <c>]"));

    const std::string page0 = admin("mode=viewxml&sid=1");
    EXPECT_TRUE(contains(page0, "<USERAGENT>Odd &lt;&amp;&gt; Agent</USERAGENT>")) << page0;
    EXPECT_TRUE(contains(page0, "<TITLE>A &amp; B &lt;c&gt;</TITLE>")) << page0;
    const std::string page6 = admin("mode=viewxml&sid=1&page=6");
    EXPECT_TRUE(contains(page6, "<TOTALCONFIGS>2</TOTALCONFIGS>")) << page6;
    EXPECT_TRUE(contains(page6, "<STREAMCONFIG id=\"3\"><STREAMAUTHHASH>abc</STREAMAUTHHASH>")) << page6;

    // The checks above have run by now, so a machine without xmllint skips only the parsing.
    if (std::system("command -v xmllint > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint is not installed";
    // Page 2 is left out because it has no document. The output goes to files, as xmllint reads
    // them by name; --noout leaves it with nothing to do but report errors through its exit code.
    for (const char *page : {"0", "1", "3", "4", "5", "6"}) {
        const auto file = dir.writeFile(std::string("page") + page + ".xml",
                                        bodyOf(admin(std::string("mode=viewxml&sid=1&page=") + page)));
        EXPECT_EQ(std::system(("xmllint --noout " + file.string()).c_str()), 0) << "page " << page;
    }
}

TEST_F(Admin, StatusPageAndLogViewPermissions)
{
    // Stream 2 has its own administrator, who may open the log view but gets a notice instead of
    // the log, which covers the whole server.
    config.set("streamid_1", "1").set("streamid_2", "2").set("streamadminpassword_2", "adm2");
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    const std::string status = admin("sid=1");
    // 128 is the icy-br value from stationHeaders; no player is connected, hence the zeros.
    EXPECT_TRUE(contains(status, "Stream is up at 128 kbps with 0 of 32 listeners (0 unique)")) << status;
    EXPECT_TRUE(contains(status, "&nbsp;Stream artwork <b>not available</b>")) << status;
    EXPECT_TRUE(contains(status, "[ <a href=\"/admin.cgi?mode=kicksrc&sid=1\">kick</a> ]")) << status;

    const std::string own = get("/admin.cgi?pass=adm2&sid=2&mode=viewlog");
    EXPECT_TRUE(contains(own, "<b>Tarnwell Log</b><pre>Viewing Not Allowed With Current Permissions</pre>")) << own;
    const std::string all = admin("sid=1&mode=viewlog");
    EXPECT_EQ(all.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nConnection:close\r\n", 0), 0u);
    // A line written at start-up, which proves that the page shows the real log and not just its
    // frame.
    EXPECT_TRUE(contains(all, "[MICROSERVER] Listening for connection on port")) << all;
    EXPECT_TRUE(contains(all, "</pre></font></body></html>"));
}

// ---- Actions, each checked by what the outside sees afterwards

TEST_F(Admin, KickListenerAndKickSource)
{
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    icyListener kept, kicked;
    ASSERT_NO_FATAL_FAILURE(connectListener(kept, "KeptPlayer"));
    ASSERT_NO_FATAL_FAILURE(connectListener(kicked, "KickedPlayer"));
    // The id comes from the status page, the way the administrator's click would take it.
    const std::string id = kickIdOf("KickedPlayer");
    ASSERT_FALSE(id.empty()) << admin("sid=1");
    EXPECT_EQ(admin("mode=kickdst&sid=1&kickdst=" + id), redirectTo("/admin.cgi?sid=1"));
    // Sent after the kick, so that the remaining player has something to receive: it must get
    // these 4000 bytes while the other one sees its connection close.
    ASSERT_TRUE(source.sendAudio(audioPattern(5, 4000)));
    EXPECT_TRUE(kicked.waitForClose(5s));
    EXPECT_TRUE(kept.readAudio(4000, 5s)) << "only that listener goes";

    EXPECT_EQ(admin("mode=kicksrc&sid=1"), redirectTo("/admin.cgi?sid=1"));
    EXPECT_TRUE(sourceDisconnected(source));
    // The page may lag behind the closed connection, so it is polled.
    EXPECT_TRUE(eventually([&] { return contains(admin("sid=1"), "Server is currently down."); }));
}

// The router refuses banned addresses on every path, the administration
// included, so the test's own address is banned last.
TEST_F(Admin, BanAndReserveEditTheListsAndTheirFiles)
{
    START_SERVER();
    // Without banmsk the address is banned alone, which the file shows as mask 255.
    EXPECT_EQ(admin("mode=bandst&sid=1&bandst=10.9.8.7"), redirectTo("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(readFile(config.value("banfile")), "10.9.8.7;255;\n");
    EXPECT_EQ(admin("mode=banip&sid=1&ip1=10&ip2=9&ip3=7&ip4=0&banmsk=0"), redirectTo("/admin.cgi?mode=viewban&sid=1"));
    const std::string page = admin("mode=viewban&sid=1");
    EXPECT_TRUE(contains(page,
                         "<b>Ban Entry List:</b><ol><li><b>10.9.8.7</b> : <b></b> - single ip ban - <a href=\""
                         "/admin.cgi?mode=unbandst&bandst=10.9.8.7&banmsk=255&sid=1\">unban</a><li><b>10.9.7.0</b>"
                         " : <b></b> - subnet ban - <a href=\"/admin.cgi?mode=unbandst&bandst=10.9.7.0&banmsk=0&"
                         "sid=1\">unban</a></ol>"))
        << page;
    // The mask has to be given again, as the page's own unban links do, because address and mask
    // together name the entry.
    EXPECT_EQ(admin("mode=unbandst&sid=1&bandst=10.9.8.7&banmsk=255"), redirectTo("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(admin("mode=unbandst&sid=1&bandst=10.9.7.0&banmsk=0"), redirectTo("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_FALSE(std::filesystem::exists(config.value("banfile"))) << "an empty list has no file";
    EXPECT_TRUE(contains(admin("mode=viewban&sid=1"), "<b>No Ban Entries</b><br>"));

    // Reserved addresses have no mask, so their file holds the bare address on a line.
    EXPECT_EQ(admin("mode=ripip&sid=1&ip1=127&ip2=0&ip3=0&ip4=1"), redirectTo("/admin.cgi?mode=viewrip&sid=1"));
    EXPECT_EQ(readFile(config.value("ripfile")), "127.0.0.1\n");
    EXPECT_TRUE(contains(admin("mode=viewrip&sid=1"), "<li><b>127.0.0.1</b> - <a href=\"/admin.cgi?sid=1&mode=unripdst"
                                                      "&ripdst=127.0.0.1\">Clear Entry</a></ol>"));
    EXPECT_EQ(admin("mode=unripdst&sid=1&ripdst=127.0.0.1"), redirectTo("/admin.cgi?mode=viewrip&sid=1"));
    // As with the bans, removing the last entry removes the file.
    EXPECT_FALSE(std::filesystem::exists(config.value("ripfile")));
    EXPECT_TRUE(contains(admin("mode=viewrip&sid=1"), "<b>No Reserved IP Entries</b><br>"));

    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    icyListener banned;
    ASSERT_NO_FATAL_FAILURE(connectListener(banned, "BannedPlayer"));
    const std::string id = kickIdOf("BannedPlayer");
    ASSERT_FALSE(id.empty());
    // Ban and kick in one request. From here on this address is refused everywhere, so the checks
    // that follow read files and do not ask the administration.
    EXPECT_EQ(admin("mode=bandst&sid=1&bandst=127.0.0.1&banmsk=255&kickdst=" + id),
              redirectTo("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_TRUE(banned.waitForClose(5s)) << "banning from the listener page also kicks";
    EXPECT_EQ(readFile(config.value("banfile")), "127.0.0.1;255;\n");
    icyListener again;
    // The player that was fine a moment ago is now refused before it gets a stream.
    EXPECT_EQ(again.open(port(), "/stream/1/", false, "BannedPlayer"),
              "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n");
    EXPECT_TRUE(waitForLog("[127.0.0.1/255 (0)] Added to ban list")) << log();
}

TEST_F(Admin, ResetStatisticsForgetsThePeak)
{
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    {
        // The block closes this player at its end; one listener that came and went is what makes
        // the peak differ from the current count.
        icyListener passing;
        ASSERT_NO_FATAL_FAILURE(connectListener(passing, "PassingPlayer"));
    }
    // Audio is sent on each try, since the server may notice a departed player only when it writes
    // to it.
    ASSERT_TRUE(eventually([&] {
        source.sendAudio(audioPattern(7, 1000));
        return contains(admin("mode=viewxml&sid=1&page=1"), "<CURRENTLISTENERS>0<");
    }));
    // The peak stays at 1 though nobody listens any more. Without this check the 0 after the reset
    // would prove nothing.
    EXPECT_TRUE(contains(admin("mode=viewxml&sid=1&page=1"), "<PEAKLISTENERS>1<"));
    EXPECT_EQ(admin("mode=resetxml&sid=1"), redirectTo("/admin.cgi?sid=1"));
    EXPECT_TRUE(contains(admin("mode=viewxml&sid=1&page=1"), "<PEAKLISTENERS>0<"));
}

TEST_F(Admin, RotateLogs)
{
    START_SERVER();
    const auto logFile = config.logFile();
    // The names the rotated files get: the base name with "_1" added.
    const auto oldLog = dir.path() / "tw_vive2_1.log";
    const auto oldW3c = dir.path() / "tw_w3c_1.log";
    // files=log rotates only the server's log, so no old W3C file may appear yet.
    EXPECT_EQ(admin("mode=rotate&files=log"), redirectTo("/admin.cgi"));
    ASSERT_TRUE(waitForLog("[ADMINCGI] Rotated log file(s)"));
    // The message before the rotation belongs to the old file and the one after it to the new,
    // which shows where the switch took place.
    EXPECT_TRUE(contains(readFile(oldLog), "[ADMINCGI] Rotating log file(s)"));
    EXPECT_FALSE(contains(log(), "[ADMINCGI] Rotating log file(s)"));
    EXPECT_FALSE(std::filesystem::exists(oldW3c));

    EXPECT_EQ(admin("mode=rotate&files=w3c"), redirectTo("/admin.cgi"));
    ASSERT_TRUE(waitForLog("[ADMINCGI] Rotated W3C log file(s)"));
    EXPECT_TRUE(std::filesystem::exists(oldW3c));
}

TEST_F(Admin, ReloadAppliesTheChangedFile)
{
    // Stream 1 is configured from the start, so the first reload changes nothing but a limit.
    config.set("streamid_1", "1");
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    config.set("streammaxuser_1", "5");
    config.write();
    // This redirect has no refresh=1, unlike the one after the second reload, which disconnects
    // the sources.
    EXPECT_EQ(admin("mode=reload"), redirectTo("/admin.cgi?sid=0"));
    EXPECT_TRUE(contains(admin("mode=viewxml&sid=1&page=6"), "<STREAMMAXLISTENERS>5<"));
    EXPECT_TRUE(contains(admin("mode=viewxml&sid=1&page=1"), "<STREAMSTATUS>1<")) << "a new limit keeps the source";

    // Adding a stream changes the set of streams itself, and the running source does not survive
    // that.
    config.set("streamid_2", "2").set("streamadminpassword_2", "adm2");
    config.write();
    EXPECT_EQ(admin("mode=reload"), redirectTo("/admin.cgi?sid=0&refresh=1"));
    EXPECT_TRUE(sourceDisconnected(source)) << "a second configuration disconnects the sources";
    EXPECT_TRUE(contains(admin("mode=viewxml&sid=1&page=6"), "<TOTALCONFIGS>2<"));
    EXPECT_TRUE(waitForLog("[CONFIG] Completed stream config reload from `")) << log();
}

// Stream 2 relays stream 1 of this very server. Its one attempt at
// start-up finds no source; once stream 1 is live, the administrator starts
// it again and stream 2 goes live too.
TEST_F(Admin, StartRelayStartsTheConfiguredRelay)
{
    // The relay points back at this server's own port. A single connection attempt makes it fail
    // soon, and for good, while stream 1 has no source.
    config.set("streamid_2", "2")
        .set("streamrelayurl_2", "http://127.0.0.1:" + std::to_string(config.portBase()) + "/stream/1/")
        .set("relayconnectretries", "1");
    START_SERVER();
    const std::string relay = "[127.0.0.1:" + std::to_string(port()) + "/stream/1/]";
    // Waits for an error line naming the relay's address. Connecting the source earlier could let
    // the first attempt succeed, and there would be nothing left to start by hand.
    ASSERT_TRUE(eventually([&] {
        for (const auto &line : parseLogLines(log()))
            if (line.kind == 'E' && contains(line.text, relay))
                return true;
        return false;
    })) << "the relay's attempt at start-up fails\n" << log();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    ASSERT_TRUE(source.sendAudio(audioPattern(11, 8000)));
    EXPECT_TRUE(contains(admin("sid=2"), "[ <a href=\"/admin.cgi?mode=startrelay&sid=2\">start relay</a> ]"))
        << log();

    EXPECT_EQ(admin("mode=startrelay&sid=2"), redirectTo("/admin.cgi?sid=2&refresh=1"));
    // Keeps stream 1 supplied with audio while waiting, so that the relay has data to take over.
    EXPECT_TRUE(eventually([&] {
        source.sendAudio(audioPattern(12, 2000));
        return contains(admin("mode=viewxml&sid=2&page=1"), "<STREAMSTATUS>1<");
    })) << log();
}

// ---- A real encoder

// A child process of the test, ended with it.
class childProcess {
public:
    // Starts the program found through PATH, with its output and errors in the given file. The
    // parent returns right after the fork; if the fork failed, m_pid is -1 and the destructor does
    // nothing.
    childProcess(const std::filesystem::path &workDir, const std::vector<std::string> &args,
                 const std::filesystem::path &output)
    {
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        // _exit leaves the child without running the test process's own exit handlers and buffers
        // a second time.
        if (::chdir(workDir.c_str()) != 0)
            ::_exit(127);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // The pointers lead into args, which stays alive until execvp replaces the process. execvp
        // wants a null pointer at the end of the list and takes char pointers without const, hence
        // the cast.
        std::vector<char *> argv;
        for (const std::string &arg : args)
            argv.push_back(const_cast<char *>(arg.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ~childProcess()
    {
        // The check matters: kill with -1 would signal every process this user may signal. Waiting
        // after the kill collects the child, so no zombie is left.
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // Two copies would kill and wait for the same process id twice, and by the second time it may
    // belong to another process.
    childProcess(const childProcess &) = delete;
    childProcess &operator=(const childProcess &) = delete;

private:
    pid_t m_pid = -1;
};

// liquidsoap's output.shoutcast speaks the ICY source protocol through
// libshout and sets each track's title with an updinfo request.
TEST_F(Admin, LiquidsoapTitlesReachAnIcyPlayer)
{
    // Without the encoder there is nothing to test, so the test is skipped before a server is
    // started.
    if (std::system("command -v liquidsoap > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "liquidsoap is not installed";
    START_SERVER();
    // libshout sends every icy- field it has; the source protocol refuses
    // empty values, so the station fills them all in.
    const auto script = dir.writeFile(
        "titles.liq",
        "settings.init.allow_root.set(true)\n"
        "settings.log.stdout.set(true)\n"
        "settings.log.file.set(false)\n"
        "def titled(n) = metadata.map(fun (_) -> [(\"artist\", \"Liq Artist\"), (\"title\", \"Track \" ^ n)],"
        " sine(duration=1.5)) end\n"
        "tracks = sequence([titled(\"One\"), titled(\"Two\"), titled(\"Three\"), titled(\"Four\"),"
        " titled(\"Five\"), titled(\"Six\")])\n"
        "output.shoutcast(%mp3(bitrate=64), name=\"Liq\", genre=\"Test\", url=\"http://liq.invalid/\","
        " aim=\"liqaim\", icq=\"123\", irc=\"#liq\", host=\"127.0.0.1\", port=" +
            std::to_string(port()) + ", password=\"" + sourcePassword + "\", fallible=true, tracks)\n");
    const auto output = dir.path() / "liquidsoap.out";
    // A local object, so the encoder is killed when the test body ends, before TearDown stops the
    // server.
    childProcess encoder(dir.path(), {"liquidsoap", script.string()}, output);

    // The encoder needs time to start and connect, hence 20 seconds instead of the usual 10. Its
    // own output is part of the failure message, since the cause may lie there.
    ASSERT_TRUE(eventually([&] { return contains(admin("mode=viewxml&sid=1&page=1"), "<STREAMSTATUS>1<"); }, 20s))
        << readFile(output) << log();
    icyListener player;
    ASSERT_NO_FATAL_FAILURE(connectListener(player, "e2eLiquidsoapPlayer", true));
    bool titled = false;
    // Only the start of the title is fixed: the tracks last 1.5 seconds each, so which one is
    // playing when the player joins depends on timing.
    const std::string titleStart = "StreamTitle='Liq Artist - Track ";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!titled && std::chrono::steady_clock::now() < deadline) {
        // Stops early when 1000 more bytes do not come, for instance after the last track, instead
        // of waiting for the deadline.
        if (!player.readAudio(player.audio().size() + 1000, 2s))
            break;
        // The block must start with titleStart, end with quote and semicolon, and have something
        // in between. For track One that is 32 + 3 + 2 = 37 characters, more than the 34 that an
        // empty track name would give.
        for (const auto &block : player.blocks())
            titled = titled || (block.text.rfind(titleStart, 0) == 0 && block.text.size() > titleStart.size() + 2
                                && block.text.substr(block.text.size() - 2) == "';");
    }
    EXPECT_TRUE(titled) << "no title block reached the player\n" << log() << readFile(output);
    EXPECT_TRUE(contains(log(), "[ADMINCGI] Title update [Liq Artist - Track ")) << log();
}

} // namespace
