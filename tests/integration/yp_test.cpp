// Directory registration on the real binary, with ypaddr and ypport at a
// fake directory on loopback: a public ICY source is added, refused to
// players until listed, served once listed, reported at the interval the
// directory asked for, listed again after the directory went away and came
// back, and removed when it leaves. A directory that redirects, drips its
// answer or refuses one update holds neither the client nor the stream's
// players. The same road with the first protocol.

#include "config/config.h"
#include "core/globals.h"
#include "tests/support/fakeDirectory.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's `password`
const std::string authHash = "hash-int_1";

const std::vector<std::pair<std::string, std::string>> publicStation = {
    {"icy-name", "e2e Station"}, {"icy-genre", "Test Genre"}, {"icy-url", "http://station.invalid/"},
    {"content-type", "audio/mpeg"}, {"icy-pub", "1"}, {"icy-br", "128"}};

std::string commandOf(const directoryRequest &r)
{
    const size_t at = r.body.find("<cmd op=\"");
    return at == std::string::npos ? "" : r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
}

size_t occurrences(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// The document with the values of the named elements replaced by "#".
std::string withValuesHidden(std::string document, std::initializer_list<const char *> elements)
{
    for (const char *name : elements) {
        const std::string open = std::string("<") + name + ">";
        const size_t from = document.find(open);
        if (from != std::string::npos) {
            const size_t valueStart = from + open.size();
            document.replace(valueStart, document.find('<', valueStart) - valueStart, "#");
        }
    }
    return document;
}

class DirectoryRoad : public ::testing::Test {
protected:
    DirectoryRoad() : config(dir.path()), directory([this](const directoryRequest &r) { return answer(r); })
    {
        config.set("screenlog", "0")
            .set("publicserver", "default")
            .set("ypaddr", "127.0.0.1")
            .set("ypport", std::to_string(directory.port()))
            .set("streamid_1", "1")
            .set("streamauthhash_1", authHash)
            .set("ypminreportinterval", "1")
            .set("ypreportinterval", "1")
            .set("yprestartwait", "1")
            .set("yptimeout", "5");
    }

    void TearDown() override
    {
        stopFeeding();
        allowAdds();
        if (!server)
            return;
        const auto status = server->stop(SIGTERM, 20s);
        EXPECT_TRUE(status && status->exitedWith(0)) << "the server did not stop cleanly\n" << server->stderrText();
    }

    // The second protocol: adds wait for the test's go; updates of a listing
    // this directory did not make are refused, as a restarted one would.
    std::string answer(const directoryRequest &r)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        const std::string op = commandOf(r);
        if (op == "add") {
            m_changed.wait_for(hold, 10s, [&] { return m_addsAllowed; });
            if (m_refuseAdds)
                return httpOk(yp2Status(403, "Refused"));
            const std::string id = "id" + std::to_string(++m_lastId);
            m_listings.insert(id);
            return httpOk(yp2AddAccepted(id, 2, "Directory Name", "Directory Genre"));
        }
        if (op == "update" && !m_listings.count(r.element("id")))
            return httpOk(yp2Status(404, "Unknown id"));
        return httpOk(yp2Status(200, "OK"));
    }

    void allowAdds()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_addsAllowed = true;
        m_changed.notify_all();
    }
    void holdAdds()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_addsAllowed = false;
    }
    void refuseAdds()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_refuseAdds = true;
    }
    void forgetListings()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_listings.clear();
    }

    void start()
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        ASSERT_TRUE(waitForListening(config.portBase(), 10s) && waitForListening(config.portBase() + 1, 5s))
            << server->stderrText();
    }

    // A public source on stream 1 that sends audio until stopFeeding().
    void connectFeedingSource()
    {
        ASSERT_EQ(source.login(config.portBase() + 1, sourcePassword), "OK2\r\nicy-caps:11\r\n\r\n");
        ASSERT_TRUE(source.sendHeaders(publicStation));
        feeder = std::thread([this] {
            for (uint32_t seed = 0; feeding; ++seed) {
                if (!source.sendAudio(audioPattern(seed, 2000)))
                    return;
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    void stopFeeding()
    {
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    }

    std::string log() const { return readFile(config.logFile()); }
    bool waitForLog(const std::string &text, size_t times = 1, milliseconds timeout = 15s) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (occurrences(log(), text) < times) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    static std::vector<directoryRequest> ofCommand(const std::vector<directoryRequest> &all, const std::string &op)
    {
        std::vector<directoryRequest> found;
        for (const directoryRequest &r : all)
            if (commandOf(r) == op)
                found.push_back(r);
        return found;
    }
    std::vector<directoryRequest> sent(const std::string &op) const { return ofCommand(directory.requests(), op); }
    bool waitForSent(const std::string &op, size_t count, milliseconds timeout = 15s) const
    {
        return directory.waitForAll(
            [&](const std::vector<directoryRequest> &all) { return ofCommand(all, op).size() >= count; }, timeout);
    }

    std::string get(const std::string &path)
    {
        rawClient client;
        if (!client.connect(config.portBase()) || !client.send("GET " + path + " HTTP/1.1\r\n\r\n"))
            return "(no connection)";
        return client.readToClose(10s).data;
    }

    std::string playerHead(icyListener &player)
    {
        return player.open(config.portBase(), "/stream/1/", false, "Player/1.0");
    }

    tempDir dir;
    serverConfig config;
    fakeDirectory directory;
    std::unique_ptr<serverProcess> server;
    icySource source;
    std::atomic<bool> feeding{true};
    std::thread feeder;

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_addsAllowed = false;
    bool m_refuseAdds = false;
    int m_lastId = 0;
    std::set<std::string> m_listings;
};

TEST_F(DirectoryRoad, PublicStreamIsListedServedReportedListedAgainAndRemoved)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectFeedingSource());

    ASSERT_TRUE(waitForSent("add", 1)) << log();
    const directoryRequest add = sent("add")[0];
    EXPECT_EQ(add.head, "POST /yp2 HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" +
                            uniString::toStdString(g_userAgentBase) + getVersionString() + " \r\nAccept:*/*\r\nContent-Type:text/xml; charset=utf-8\r\n"
                            "Content-Length:" + std::to_string(add.body.size()) + "\r\n\r\n");
    EXPECT_EQ(add.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"add\" seq=\"1\">\n"
                        "<url>\n<protocol>http</protocol>\n<port>" + std::to_string(config.portBase()) +
                        "</port>\n<path>/stream/1/</path>\n</url>\n<bitrate>128</bitrate>\n"
                        "<mimetype>audio/mpeg</mimetype>\n<maxclients>32</maxclients>\n<authhash>" + authHash +
                        "</authhash>\n<source>Legacy / Unknown</source>\n</cmd>\n</yp>");

    // Not listed yet: players are refused, and the log says why, once.
    for (int i = 0; i < 2; ++i) {
        icyListener early;
        EXPECT_EQ(playerHead(early).rfind("ICY 401 Service Unavailable\r\n", 0), 0u);
    }
    const std::string refusal = "[YP2] Stream 1 is public but not listed in the directory (YP), so players are "
                                "refused. Set publicserver=never (or streampublicserver_1=never) to serve it without "
                                "a listing.";
    EXPECT_TRUE(waitForLog(refusal)) << log();
    EXPECT_EQ(occurrences(log(), refusal), 1u);
    EXPECT_NE(get("/index.html?sid=1").find("Server is currently up and public (no YP connection)"),
              std::string::npos);

    allowAdds();
    const std::string listed = "[YP2] Connected to 127.0.0.1. The station should now be listed in the Tarnwell Radio "
                               "Directory (YP).";
    ASSERT_TRUE(waitForLog(listed)) << log();
    icyListener player;
    const std::string head = playerHead(player);
    EXPECT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("icy-name:Directory Name\r\n"), std::string::npos) << head;
    EXPECT_TRUE(player.readAudio(4000, 10s));
    EXPECT_NE(get("/index.html?sid=1").find("Server is currently up and public (YP connected)"), std::string::npos);

    // Reports with the listener, at the directory's interval of 2 seconds.
    const auto withListener = [](const std::vector<directoryRequest> &all) {
        std::vector<directoryRequest> updates;
        for (const directoryRequest &u : ofCommand(all, "update"))
            if (u.element("listeners") == "1")
                updates.push_back(u);
        return updates;
    };
    ASSERT_TRUE(directory.waitForAll([&](const auto &all) { return withListener(all).size() >= 3; }, 20s)) << log();
    const std::vector<directoryRequest> updates = withListener(directory.requests());
    for (size_t i = 1; i < updates.size(); ++i)
        EXPECT_GE(updates[i].received - updates[i - 1].received, 1900ms);
    const std::string normalised =
        withValuesHidden(updates.back().body, {"avglistentime", "newsessions", "connects"});
    EXPECT_EQ(normalised, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"update\" seq=\"1\">\n"
                          "<id>id1</id>\n<authhash>" + authHash + "</authhash>\n<source>Legacy / Unknown</source>\n"
                          "<stats>\n<listeners>1</listeners>\n<avglistentime>#</avglistentime>\n"
                          "<newsessions>#</newsessions>\n<connects>#</connects>\n</stats>\n<metadata>\n</metadata>\n"
                          "</cmd>\n</yp>");

    // The directory goes away and comes back without its listings.
    directory.stop();
    ASSERT_TRUE(waitForLog("[YP2]  [YP2]  Connection refused Restarting in 1 second")) << log();
    forgetListings();
    std::this_thread::sleep_for(1500ms);
    directory.start();
    ASSERT_TRUE(waitForSent("add", 2)) << log();
    ASSERT_TRUE(waitForLog(listed, 2)) << log();
    EXPECT_NE(log().find("[YP2] update error. key=1 code=404 msg=Unknown id. Adding the stream again."),
              std::string::npos);

    // The stream ends with its last listener and its source: de-listed. The
    // server sees the player gone at its next send, while audio still flows.
    const std::string playerGone = "Tarnwell 1 client connection closed";
    const size_t gone = occurrences(log(), playerGone);
    player.close();
    ASSERT_TRUE(waitForLog(playerGone, gone + 1)) << log();
    stopFeeding();
    source.connection().close();
    ASSERT_TRUE(waitForSent("remove", 1)) << log();
    EXPECT_EQ(sent("remove")[0].body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n"
                                      "<cmd op=\"remove\" seq=\"1\">\n<id>id2</id>\n<authhash>" + authHash +
                                      "</authhash>\n</cmd>\n</yp>");
    EXPECT_TRUE(waitForLog("[YP2] Disconnected from 127.0.0.1. The station should now be de-listed from the Tarnwell "
                           "Radio Directory (YP).")) << log();
}

const std::string listedLine = "[YP2] Connected to 127.0.0.1. The station should now be listed in the Tarnwell Radio "
                               "Directory (YP).";

// The directory answers the first add with a redirect to an https address:
// it is not followed (the authhash would go where the client cannot speak as
// asked), and the next attempt, a second later, goes to ypaddr:ypport again.
TEST_F(DirectoryRoad, RedirectElsewhereIsRefusedAndTheNextAttemptGoesToTheDirectory)
{
    std::atomic<int> adds{0};
    directory.setResponder([this, &adds](const directoryRequest &r) {
        if (commandOf(r) == "add" && ++adds == 1)
            return std::string("HTTP/1.1 302 Found\r\nLocation: https://127.0.0.1/x\r\nContent-Length:0\r\n\r\n");
        return answer(r);
    });
    allowAdds();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectFeedingSource());
    ASSERT_TRUE(waitForLog(listedLine, 1, 20s)) << log();
    EXPECT_NE(log().find("[YP2]  [YP2]  Parse error in url (https://127.0.0.1/x) Restarting in 1 second"),
              std::string::npos) << log();
    EXPECT_EQ(occurrences(log(), "Restarting in"), 1u) << log();
    const auto adds_sent = sent("add");
    ASSERT_EQ(adds_sent.size(), 2u);
    EXPECT_EQ(adds_sent[1].body, adds_sent[0].body);
    EXPECT_EQ(adds_sent[1].path(), "/yp2");
    icyListener player;
    EXPECT_EQ(playerHead(player).rfind("ICY 200 OK\r\n", 0), 0u);
}

// With yptimeout=5, an answer dripped one byte a second is given up five
// seconds after the add went out; the add is sent again at once.
TEST_F(DirectoryRoad, DrippedAnswerIsGivenUpAtTheDeadline)
{
    std::atomic<int> adds{0};
    directory.setPacing([&adds](const directoryRequest &r) { return commandOf(r) == "add" && ++adds == 1 ? 1000ms : 0ms; });
    allowAdds();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectFeedingSource());
    ASSERT_TRUE(waitForLog(listedLine, 1, 30s)) << log();
    const auto adds_sent = sent("add");
    ASSERT_EQ(adds_sent.size(), 2u);
    EXPECT_LT(adds_sent[1].received - adds_sent[0].received, 15s);   // the whole drip takes minutes
    EXPECT_NE(log().find("[YP2]  [YP2]  Response not complete within 5 seconds of the request retrying"),
              std::string::npos) << log();
}

// One refused update does not take the stream off the air: it is added
// again, and new players are served while that add is pending. Only a
// refused add makes the stream unlisted.
TEST_F(DirectoryRoad, RefusedUpdateKeepsServingPlayersUntilTheReAddIsRefused)
{
    allowAdds();
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectFeedingSource());
    ASSERT_TRUE(waitForLog(listedLine)) << log();

    holdAdds();
    forgetListings();
    const std::string refused = "[YP2] update error. key=1 code=404 msg=Unknown id. Adding the stream again.";
    ASSERT_TRUE(waitForLog(refused)) << log();
    ASSERT_TRUE(waitForSent("add", 2)) << log();   // held by the directory
    icyListener during;
    const std::string head = playerHead(during);
    EXPECT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head;
    EXPECT_TRUE(during.readAudio(2000, 10s));
    allowAdds();
    ASSERT_TRUE(waitForLog(listedLine, 2)) << log();

    refuseAdds();
    forgetListings();
    ASSERT_TRUE(waitForLog(refused, 2)) << log();
    ASSERT_TRUE(waitForLog("[YP2] Connection attempt failed. YP2 error code is")) << log();
    icyListener after;
    EXPECT_EQ(playerHead(after).rfind("ICY 401 Service Unavailable\r\n", 0), 0u);
}

// The station name of an add's reply becomes every player's icy-name. A
// reply of a kilobyte and a half whose entities stand for megabytes of name
// is refused like one that is not XML (and the add is sent again after
// yptimeout); a plain name of 200 KB is cut to a title's length.
TEST_F(DirectoryRoad, EntityRepliesAreRefusedAndLongNamesCut)
{
    std::atomic<int> adds{0};
    directory.setResponder([this, &adds](const directoryRequest &r) {
        if (commandOf(r) != "add")
            return answer(r);
        if (++adds == 1)
            return httpOk(yp2AddAcceptedWithEntities("id1", 3, 40, 1000));
        return httpOk(yp2AddAccepted("id2", 60, "Long " + std::string(200000, 'n'), "Genre"));
    });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectFeedingSource());
    ASSERT_TRUE(waitForLog("[YP2] XML parser error: entity declarations are refused at line 1")) << log();
    ASSERT_TRUE(waitForLog(listedLine, 1, 20s)) << log();

    icyListener player;
    const std::string head = playerHead(player);
    EXPECT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head.substr(0, 200);
    const size_t name = head.find("icy-name:Long nnn");
    ASSERT_NE(name, std::string::npos) << head.substr(0, 200);
    EXPECT_LE(head.find("\r\n", name) - name, 4096u);
    EXPECT_LT(head.size(), 8192u);
}

TEST_F(DirectoryRoad, FirstProtocolAddsTouchesAndRemovesWithGetQueries)
{
    config.set("yp2", "0");
    directory.setResponder([](const directoryRequest &r) {
        return httpOk(r.path() == "/addsrv" ? "icy-response:ack\nicy-id:77\n" : "icy-response:ack\n", "text/plain");
    });
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(connectFeedingSource());
    ASSERT_TRUE(waitForLog("[YP1] /addsrv ack for stream 1. The station should now be listed in the Tarnwell Radio "
                           "Directory (YP). id=77 tchfreq=0")) << log();
    const std::string port = std::to_string(config.portBase());
    EXPECT_EQ(directory.requests()[0].target(),
              "/addsrv?br=128&content=audio%2Fmpeg&g=Test%20Genre&m=32&p=" + port +
                  "&t=e2e%20Station&url=http%3A%2F%2Fstation.invalid%2F&v=1");
    ASSERT_TRUE(directory.waitFor([](const directoryRequest &r) { return r.path() == "/tchsrv"; }, 15s)) << log();

    stopFeeding();
    source.connection().close();
    ASSERT_TRUE(directory.waitFor([](const directoryRequest &r) { return r.path() == "/remsrv"; }, 15s)) << log();
    EXPECT_EQ(directory.requests().back().target(), "/remsrv?id=77&p=" + port);
    for (const directoryRequest &r : directory.requests()) {
        if (r.path() == "/tchsrv") {
            EXPECT_EQ(r.target(), "/tchsrv?alt=0&cm=0&ct&ht=0&id=77&li=0&p=" + port);
        }
    }
    EXPECT_TRUE(waitForLog("[YP1] /remsrv ack for stream 1. The station should now be de-listed from the Tarnwell "
                           "Radio Directory (YP).")) << log();
}

} // namespace
