// The administration handler over a socket pair: the dispatcher's answers,
// the title update, the XML statistics, the artwork and the list actions.
#include "admin/adminPages.h"
#include "admin/protocol_admincgi.h"
#include "config/credentialMap.h"
#include "core/banList.h"
#include "core/ripList.h"
#include "platform/xmlNode.h"
#include "tests/admin/adminTestSupport.h"
#include "tests/core/storeTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace admintest;

namespace {

struct listener : clientProtocol {};

class AdminHandler : public storetest::storeTest {
protected:
    void SetUp() override
    {
        storeTest::SetUp();
        // The pages count connection times on the real clock.
        stats::setClock(nullptr);
        set("password", "src");
        set("adminpassword", "adm");
        set("banfile", (m_dir.path() / "global.ban").string());
        set("ripfile", (m_dir.path() / "global.rip").string());
        config::setupPasswords(g_config.getStreamConfigs());
    }
    void TearDown() override
    {
        for (std::uint32_t scope : {0u, 1u, 2u}) {
            while (g_banList.remove(utf8(), 0, scope, true)) {
            }
            while (g_ripList.remove(utf8(), scope, true)) {
            }
        }
        for (auto &[id, client] : m_joined)
            stats::removeClient(id, client);
        passwordAuthMap.replace({});
        adminPasswordAuthMap.replace({});
        storeTest::TearDown();
    }

    // A counted listener of the stream; its identifier as the pages write it.
    std::string join(std::uint32_t id, listener &client, const char *address, const char *agent)
    {
        EXPECT_TRUE(stats::addClient(id, &client, address, 5000, agent, false));
        m_joined.emplace_back(id, &client);
        std::vector<stats::clientInfo> clients;
        stats::getClientList(id, clients);
        for (const auto &info : clients)
            if (info.address == address)
                return uniString::toStdString(adminPages::clientIdText(info.uid));
        return "";
    }

    static std::string get(const std::string &query) { return answer("GET /admin.cgi?" + query + " HTTP/1.1"); }

    testSupport::tempDir m_dir;
    std::vector<std::pair<std::uint32_t, clientProtocol *>> m_joined;
};

// ---- Titles

struct titleCase {
    const char *name;
    std::string song;
    std::string title;
};

void PrintTo(const titleCase &c, std::ostream *out)
{
    *out << c.name;
}

class TitleFromQuery : public ::testing::TestWithParam<titleCase> {};

TEST_P(TitleFromQuery, KeepsUtf8ReadsTheRestAsLatin1AndDropsControls)
{
    EXPECT_EQ(uniString::toStdString(protocol_admincgi::titleFromQuery(utf8(GetParam().song))), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Songs, TitleFromQuery,
    ::testing::Values(titleCase{"Ascii", "Artist - Title", "Artist - Title"},
                      titleCase{"Utf8AboveLatin1StaysAsItIs", "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5",
                                "Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xB5"},
                      titleCase{"Latin1Byte", "Caf\xE9", "Caf\xC3\xA9"},
                      titleCase{"OverlongFormIsNoUtf8", "\xC0\xBC", "\xC3\x80\xC2\xBC"},
                      titleCase{"EncodedSurrogateIsNoUtf8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0"},
                      titleCase{"ControlCharactersGo", "a\r\nb\x01\tc\x7F", "abc"},
                      titleCase{"C1ControlOfUtf8Goes", "x\xC2\x85y", "xy"},
                      titleCase{"C1ControlOfLatin1Goes", "x\x85y\xE9", "xy\xC3\xA9"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Dispatch

struct dispatchCase {
    const char *name;
    std::string query;
    std::string expected;
    bool prefixOnly;
};

void PrintTo(const dispatchCase &c, std::ostream *out)
{
    *out << c.name;
}

const std::string statusHead = "HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nReferrer-Policy:same-origin\r\n"
                               "Content-Length: ";

const dispatchCase dispatchCases[] = {
    {"NoCredential", "sid=1", protocol_admincgi::unauthorizedResponse, false},
    {"SourcePasswordOpensNoOtherMode", "pass=src&mode=kicksrc&sid=1", protocol_admincgi::unauthorizedResponse, false},
    {"BanIpWithoutFourthPart", "pass=adm&mode=banip&sid=1&ip1=1&ip2=2&ip3=3&banmsk=255",
     protocol_admincgi::invalidResourceResponse, false},
    {"UnripWithoutAddressBeforeTheSidRule", "pass=adm&mode=unripdst&sid=0", protocol_admincgi::invalidResourceResponse,
     false},
    {"UnripWithoutSid", "pass=adm&mode=unripdst&ripdst=1.2.3.4", redirectTo("/index.html"), false},
    {"KickSourceWithoutSid", "pass=adm&mode=kicksrc", redirectTo("/index.html"), false},
    {"UnknownModeWithNegativeSid", "pass=adm&mode=bogus&sid=-3", redirectTo("/index.html"), false},
    {"UnknownRotation", "pass=adm&mode=rotate&files=bogus", redirectTo("/admin.cgi"), false},
    {"ResetStatistics", "pass=adm&mode=resetxml&sid=4", redirectTo("/admin.cgi?sid=4"), false},
    {"StartRelayWithoutConfiguration", "pass=adm&mode=startrelay&sid=1", redirectTo("/admin.cgi?sid=1&refresh=1"),
     false},
    {"ViewxmlPage2IsHeadersOnly", "pass=adm&mode=viewxml&sid=1&page=2",
     "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nConnection:close\r\n\r\n", false},
    {"ArtOfNoStream", "pass=adm&mode=art&sid=3", "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", false},
    {"KickListenerWithoutValueShowsTheStatusPage", "pass=adm&mode=kickdst&sid=1", statusHead, true},
    {"CreateAuthhashByGetShowsTheDefaultPage", "pass=adm&mode=createauthhash&sid=1", statusHead, true},
    {"NoModeNoSidShowsTheSummary", "pass=adm", statusHead, true},
    {"RegisterWithoutSid", "pass=adm&mode=register", redirectTo("/admin.cgi"), false},
    {"RegisterWithoutStream", "pass=adm&mode=register&sid=1", redirectTo("/admin.cgi"), false},
    {"RegisterUnknownAction", "pass=adm&mode=register&sid=1&register=bogus", redirectTo("/admin.cgi"), false},
    {"PollForAnUnknownAction", "pass=adm&mode=processing&tempid=12345678",
     "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n", false},
};

class AdminDispatch : public AdminHandler, public ::testing::WithParamInterface<dispatchCase> {};

TEST_P(AdminDispatch, AnswersAsTheModeTableSays)
{
    const dispatchCase &c = GetParam();
    const std::string reply = get(c.query);
    if (c.prefixOnly)
        EXPECT_EQ(reply.substr(0, c.expected.size()), c.expected) << reply;
    else
        EXPECT_EQ(reply, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Modes, AdminDispatch, ::testing::ValuesIn(dispatchCases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Guessing

// The handler waits for its timer, not on the peer and not in a sleep, so
// its runner serves everyone else meanwhile.
TEST_F(AdminHandler, AWrongPasswordIsAnsweredLateOnATimerAndCounted)
{
    sourceLoginGuard &guard = sourceLoginGuard::adminInstance();
    guard.setRefusalDelay(std::chrono::milliseconds(300));
    exchange wrong(request("GET /admin.cgi?pass=guess&sid=1 HTTP/1.1"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wrong.step(0), "") << "answered before the delay";
    EXPECT_EQ(wrong.run(), protocol_admincgi::unauthorizedResponse);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));
    EXPECT_EQ(guard.failureCount(utf8("10.1.2.3")), 1u);

    // No password at all is no guess: answered at once, not counted. Nor is
    // a right password that does not open the mode, which waits all the
    // same, so that the time tells nothing.
    exchange none(request("GET /admin.cgi?sid=1 HTTP/1.1"));
    EXPECT_EQ(none.step(0), protocol_admincgi::unauthorizedResponse);
    exchange source(request("GET /admin.cgi?pass=src&sid=1&mode=kicksrc HTTP/1.1"));
    EXPECT_EQ(source.step(0), "");
    EXPECT_EQ(source.run(), protocol_admincgi::unauthorizedResponse);
    EXPECT_EQ(guard.failureCount(utf8("10.1.2.3")), 1u);
    // The count follows the passwords a guess could have matched: a title
    // update's "pass" may be the source password or an administrator's, a
    // Basic token only an administrator's.
    EXPECT_EQ(get("pass=guess&mode=updinfo&song=x"), protocol_admincgi::unauthorizedResponse);
    EXPECT_EQ(guard.failureCount(utf8("10.1.2.3")), 2u);
    EXPECT_EQ(sourceLoginGuard::instance().failureCount(utf8("10.1.2.3")), 1u);
    EXPECT_EQ(answer("GET /admin.cgi?mode=updinfo&song=x HTTP/1.1", {{"authorization", "Basic Z3Vlc3M="}}),
              protocol_admincgi::unauthorizedResponse);
    EXPECT_EQ(guard.failureCount(utf8("10.1.2.3")), 3u);
    EXPECT_EQ(sourceLoginGuard::instance().failureCount(utf8("10.1.2.3")), 1u);
}

// ---- Title update

TEST_F(AdminHandler, TitleUpdateReachesTheStreamAndIsAnswered)
{
    coretest::logCapture log;
    icySource(1);
    EXPECT_EQ(get("pass=src&mode=updinfo&song=Artist%20-%20Caf%E9"), "HTTP/1.0 200 OK\r\nConnection:close\r\n\r\n");
    bool connected = false, listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    ASSERT_FALSE(info.songHistory.empty());
    EXPECT_EQ(info.songHistory.front().title, utf8("Artist - Caf\xC3\xA9"));
    EXPECT_TRUE(log.waitFor("I [ADMINCGI] Title update [Artist - Caf\xC3\xA9]"));
}

TEST_F(AdminHandler, TitleUpdateOfAMissingStreamIsLoggedOnly)
{
    coretest::logCapture log;
    EXPECT_EQ(get("pass=adm&mode=updinfo&sid=5&song=x"), "HTTP/1.0 404 Not Found\r\nConnection:close\r\n\r\n");
    EXPECT_EQ(get("pass=adm&mode=updinfo&sid=5"), "HTTP/1.0 200 OK\r\nConnection:close\r\n\r\n");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I [ADMINCGI] Title update [x]",
                                                     "E [ADMINCGI] title rejected. Stream does not exist",
                                                     "I [ADMINCGI] Title update []"}));
}

// ---- XML statistics

TEST_F(AdminHandler, ViewxmlIsWellFormedAndEscapesListenerTexts)
{
    icySource(1, {{"icy-name", "A & B"}});
    listener l;
    const std::string uid = join(1, l, "10.0.0.9", "Agent <x>");
    const std::string page0 = bodyOf(get("pass=adm&mode=viewxml&sid=1"));
    EXPECT_NO_THROW(xmlNode::parse(page0)) << page0;
    EXPECT_NE(page0.find("<SERVERTITLE>A &amp; B</SERVERTITLE>"), std::string::npos) << page0;
    EXPECT_NE(page0.find("<LISTENERS><LISTENER><HOSTNAME>10.0.0.9</HOSTNAME><USERAGENT>Agent &lt;x&gt;</USERAGENT>"
                         "<CONNECTTIME>"),
              std::string::npos)
        << page0;
    EXPECT_NE(page0.find("</CONNECTTIME><UID>" + uid + "</UID></LISTENER></LISTENERS>"), std::string::npos) << page0;
    EXPECT_EQ(bodyOf(get("pass=adm&mode=viewxml&sid=1&page=9")), page0);
    EXPECT_EQ(bodyOf(get("pass=adm&mode=viewxml&sid=1&page=-1")), page0);
    EXPECT_NE(get("pass=adm&mode=viewxml&sid=1&page=3&iponly=1")
                  .find("<LISTENERS><LISTENER><HOSTNAME>10.0.0.9</HOSTNAME></LISTENER></LISTENERS>"),
              std::string::npos);
}

TEST_F(AdminHandler, StreamConfigurationsAreTheServerAdministratorsOnly)
{
    set("streamid_1", "1");
    set("streamid_2", "2");
    set("streamauthhash_2", "hash2");
    set("streamadminpassword_2", "adm2");
    set("streampath_2", "live");
    config::setupPasswords(g_config.getStreamConfigs());
    const std::string global = bodyOf(get("pass=adm&mode=viewxml&sid=1&page=6"));
    EXPECT_NO_THROW(xmlNode::parse(global)) << global;
    EXPECT_NE(global.find("<TOTALCONFIGS>2</TOTALCONFIGS>"), std::string::npos) << global;
    EXPECT_NE(global.find("<STREAMCONFIG id=\"2\"><STREAMAUTHHASH>hash2</STREAMAUTHHASH><STREAMPATH>/live</STREAMPATH>"),
              std::string::npos)
        << global;
    EXPECT_EQ(get("pass=adm2&mode=viewxml&sid=2&page=6"), protocol_admincgi::unauthorizedResponse);
}

TEST_F(AdminHandler, SongMetadataIsTheSourcesDocumentInside)
{
    streamData *stream = framedSource(2, mp3Setup());
    const std::string doc = "<?xml version=\"1.0\"?><metadata><TIT2>Song &amp; Co</TIT2></metadata>";
    stream->addHvanMetadata(0x3902, streamData::bytes(doc.begin(), doc.end()));
    EXPECT_EQ(bodyOf(get("pass=adm&mode=viewxml&sid=2&page=5")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?><TARNWELLSERVER><SONGMETADATA>"
              "<TIT2>Song &amp; Co</TIT2></SONGMETADATA></TARNWELLSERVER>");
}

// What a source's metadata document becomes on page 5: data only, nothing a
// browser would run or fetch.
struct metadataCase {
    const char *name;
    std::string inside;     // between <metadata> and </metadata>
    std::string expected;
};

void PrintTo(const metadataCase &c, std::ostream *out)
{
    *out << c.name;
}

// depth elements, one inside the other.
std::string nested(int depth)
{
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return open + close;
}

class MetadataAsData : public ::testing::TestWithParam<metadataCase> {};

TEST_P(MetadataAsData, KeepsOnlyElementsInNoNamespace)
{
    const std::string doc = "<?xml version=\"1.0\"?><metadata>" + GetParam().inside + "</metadata>";
    EXPECT_EQ(uniString::toStdString(adminPages::metadataAsData(utf8(doc))), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, MetadataAsData,
    ::testing::Values(
        metadataCase{"PlainElementsAndAttributes",
                     "<TIT2 lang=\"en\">Song &amp; Co</TIT2><extension><a>1</a></extension>",
                     "<TIT2 lang=\"en\">Song &amp; Co</TIT2><extension><a>1</a></extension>"},
        metadataCase{
            "PrefixedXhtmlScript",
            "<TIT2>t</TIT2><x:script xmlns:x=\"http://www.w3.org/1999/xhtml\">alert(document.domain)</x:script>",
            "<TIT2>t</TIT2>"},
        metadataCase{"DefaultNamespaceDeclaration",
                     "<TIT2>t</TIT2><script xmlns=\"http://www.w3.org/1999/xhtml\"><b>alert(1)</b></script>",
                     "<TIT2>t</TIT2>"},
        metadataCase{"PrefixedAttribute",
                     "<TIT2 xmlns:x=\"http://www.w3.org/1999/xhtml\" x:onclick=\"alert(1)\">t</TIT2>",
                     "<TIT2>t</TIT2>"},
        metadataCase{"InstructionsAndComments",
                     "<?xml-stylesheet href=\"http://evil.invalid/x.xsl\"?><!-- c --><TIT2>t</TIT2>", "<TIT2>t</TIT2>"},
        metadataCase{"NotWellFormedIsText", "<TIT2>a<b</TIT2>", "&lt;TIT2&gt;a&lt;b&lt;/TIT2&gt;"},
        metadataCase{"DeepNestingIsCut", nested(20), nested(16)}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Artwork

TEST_F(AdminHandler, ArtworkIsSentAsItIsWithItsType)
{
    streamData *stream = framedSource(2, mp3Setup());
    const streamData::bytes png = {0x89, 'P', 'N', 'G', 0, 0, 0x0D, 0};
    stream->addHvanMetadata(0x4101, png);                             // playing, PNG
    stream->addHvanMetadata(0x4007, streamData::bytes{1, 0, 2});      // stream, unknown type
    EXPECT_EQ(get("pass=adm&mode=art&art=playing&sid=2"),
              "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nContent-Length:8\r\n\r\n" +
                  std::string(png.begin(), png.end()));
    EXPECT_EQ(get("pass=adm&mode=art&sid=2"),
              "HTTP/1.1 200 OK\r\nContent-Length:3\r\n\r\n" + std::string("\x01\x00\x02", 3));
}

// ---- Lists

TEST_F(AdminHandler, BanFromTheListenerPageKicksAndAddsOneEntry)
{
    coretest::logCapture log;
    listener l;
    const std::string uid = join(1, l, "10.0.0.7", "Player");
    const std::string ban = "pass=adm&mode=bandst&sid=1&bandst=10.0.0.7&banmsk=255&kickdst=" + uid;
    EXPECT_EQ(get(ban), redirectTo("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_TRUE(l.kicked());
    EXPECT_EQ(get(ban), redirectTo("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_EQ(g_banList.getEntries(0).size(), 1u);
    EXPECT_EQ(log.count("I [10.0.0.7/255 (0)] Added to ban list"), 1u);
    EXPECT_EQ(testSupport::readFile(m_dir.path() / "global.ban"), "10.0.0.7;255;\n") << "saved at once";
}

TEST_F(AdminHandler, BanPageListsAndUnbansASubnet)
{
    EXPECT_EQ(get("pass=adm&mode=banip&sid=1&ip1=192&ip2=168&ip3=5&ip4=0&banmsk=0"),
              redirectTo("/admin.cgi?mode=viewban&sid=1"));
    const std::string page = get("pass=adm&mode=viewban&sid=1");
    EXPECT_EQ(page.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nReferrer-Policy:same-origin\r\n"
                         "Content-Length:" + std::to_string(bodyOf(page).size()) + "\r\n\r\n", 0),
              0u)
        << page;
    EXPECT_NE(page.find("<b>Ban Entry List:</b><ol><li><b>192.168.5.0</b> : <b></b> - subnet ban - "
                        "<a href=\"/admin.cgi?mode=unbandst&bandst=192.168.5.0&banmsk=0&sid=1\">unban</a></ol>"),
              std::string::npos)
        << page;
    EXPECT_EQ(get("pass=adm&mode=unbandst&bandst=192.168.5.0&banmsk=0&sid=1"),
              redirectTo("/admin.cgi?mode=viewban&sid=1"));
    EXPECT_NE(get("pass=adm&mode=viewban&sid=1").find("<b>No Ban Entries</b>"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "global.ban")) << "an empty list has no file";
}

TEST_F(AdminHandler, ListErrorsRedirectToTheStreamAndAreLogged)
{
    coretest::logCapture log;
    EXPECT_EQ(get("pass=adm&mode=bandst&sid=2&bandst=0.0.0.0"), redirectTo("/admin.cgi?sid=2"));
    EXPECT_EQ(get("pass=adm&mode=bandst&sid=2&bandst=1.2.3.4&banmsk=300"), redirectTo("/admin.cgi?sid=2"));
    EXPECT_EQ(get("pass=adm&mode=ripdst&sid=2&ripdst=1.2.3.4%0D%0Ax"), redirectTo("/admin.cgi?sid=2"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E Invalid IP", "E Invalid mask", "E Invalid IP"}));
    EXPECT_TRUE(g_banList.getEntries(0).empty());
    EXPECT_TRUE(g_ripList.getEntries(0).empty());
}

TEST_F(AdminHandler, AStreamWithAnEmptyOwnFileUsesTheGlobalLists)
{
    coretest::logCapture log;
    // The per-stream file keys come from the file only.
    const auto file = m_dir.writeFile("lists.conf", "password=src\nadminpassword=adm\nstreambanfile_2=\n"
                                                    "streamripfile_1=" + (m_dir.path() / "one.rip").string() + "\n");
    ASSERT_TRUE(g_config.load(file.string()));
    get("pass=adm&mode=bandst&sid=2&bandst=10.0.0.8");
    get("pass=adm&mode=ripip&sid=1&ip1=10&ip2=0&ip3=0&ip4=9");
    EXPECT_EQ(g_banList.getEntries(0).size(), 1u);
    EXPECT_EQ(g_ripList.getEntries(1).size(), 1u);
    EXPECT_EQ(testSupport::readFile(m_dir.path() / "one.rip"), "10.0.0.9\n");
    const std::string page = get("pass=adm&mode=viewrip&sid=1");
    EXPECT_NE(page.find("<li><b>10.0.0.9</b> - <a href=\"/admin.cgi?sid=1&mode=unripdst&ripdst=10.0.0.9\">"
                        "Clear Entry</a></ol>"),
              std::string::npos)
        << page;
    EXPECT_EQ(get("pass=adm&mode=unripdst&sid=1&ripdst=10.0.0.9"), redirectTo("/admin.cgi?mode=viewrip&sid=1"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I [10.0.0.8/255 (0)] Added to ban list",
                                                     "I [10.0.0.9 (1)] Added to rip list",
                                                     "I [10.0.0.9 (1)] Removed from rip list"}));
    EXPECT_NE(get("pass=adm&mode=viewrip&sid=1").find("<b>No Reserved IP Entries</b>"), std::string::npos);
}

// ---- Pages

TEST_F(AdminHandler, StatusPageEscapesListenersAndOffersTheRelay)
{
    icySource(1, {{"icy-url", "javascript:alert(1)"}});
    listener l;
    join(1, l, "10.0.0.3", "Bad<script>");
    const std::string live = get("pass=adm&sid=1");
    EXPECT_NE(live.find("<td>Bad&lt;script&gt;</td>"), std::string::npos) << live;
    EXPECT_EQ(live.find("href=\"javascript:"), std::string::npos) << "only web addresses become links";
    EXPECT_NE(live.find("&bandst=10.0.0.3&banmsk=0&kickdst=0x"), std::string::npos) << live;

    set("streamrelayurl_3", "http://upstream.invalid:8000/stream/1/");
    const std::string down = get("pass=adm&sid=3");
    EXPECT_NE(down.find("Server is currently down.<br>There is no source connected or no stream is configured for "
                        "stream #3"),
              std::string::npos);
    EXPECT_NE(down.find("http://upstream.invalid:8000/stream/1/[ <a href=\"/admin.cgi?mode=startrelay&sid=3\">"
                        "start relay</a> ]"),
              std::string::npos)
        << down;
}

TEST_F(AdminHandler, AuthhashPageFitsTheStreamsAuthhash)
{
    icySource(1, {{"icy-name", "Name \"quoted\" <b>"}});   // made with the authhash "hash"
    EXPECT_EQ(get("pass=adm&mode=register&sid=1"), redirectTo("/admin.cgi")) << "a stream with one cannot create";
    const std::string update = get("pass=adm&mode=register&register=update&sid=1");
    EXPECT_NE(update.find("<table id=\"details\">"), std::string::npos) << update;
    EXPECT_NE(update.find("Referrer-Policy:same-origin\r\n"), std::string::npos);
    const size_t ids = update.find("tempIds=[\"");
    ASSERT_NE(ids, std::string::npos) << update;
    const std::string both = update.substr(ids + 10, 19);   // two ids of 8 digits and "\",\"" between
    EXPECT_EQ(both.find_first_not_of("0123456789"), 8u) << both;
    EXPECT_EQ(both.substr(8, 3), "\",\"");
    EXPECT_EQ(both.substr(11).find_first_not_of("0123456789"), std::string::npos) << both;

    streamData::killAllStreams();
    streamData *fresh = streamData::createStream(2, "", {{"icy-name", "Name \"quoted\" <b>"}}, "10.0.0.1", 4000,
                                                 urlComponents("", "8000", "/"), "", 0, true);
    ASSERT_NE(fresh, nullptr);
    const std::string create = get("pass=adm&mode=register&sid=2");
    streamData::releaseSourceStream(fresh);
    EXPECT_NE(create.find("name=\"stationname\" size=\"50\" maxlength=\"100\" value=\"Name &quot;quoted&quot; "
                          "&lt;b&gt;\">"),
              std::string::npos)
        << create;
    EXPECT_NE(create.find("value=\"Create Authhash\""), std::string::npos);
}

TEST_F(AdminHandler, RefreshVariantOnlyWaits)
{
    const std::string page = get("pass=adm&sid=0&refresh=1");
    EXPECT_NE(page.find("<meta http-equiv=\"refresh\"content=\"5; url=admin.cgi?sid=0\">"), std::string::npos);
    EXPECT_NE(page.find("Waiting 5 seconds for any configuration changes to take effect."), std::string::npos);
    EXPECT_EQ(page.find("Available Streams"), std::string::npos);
}

} // namespace
