// Relays between two real servers on loopback. An upstream server carries
// stream 1 from a framed source (audio and song metadata); a second server
// relays it, once as a framed upstream (the upstream's framed listener
// protocol) and once as an ICY one (through a proxy that gives the relay's
// request a player's agent, so that the upstream answers as to a player).
// Players on the relaying server must get the source's bytes and titles;
// when the upstream goes away they get the backup file, and the live stream
// again once the upstream is back. A hand-made ICY upstream shows what the
// relay does with what real ones send: a flood that keeps its socket full,
// titles longer than a small metadata interval.

#include "tests/support/fakeIcyUpstream.h"
#include "tests/support/framedTestSource.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's `password`

std::string songXml(const std::string &artist, const std::string &title)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>" + title + "</TIT2><TPE1>" + artist +
           "</TPE1></metadata>";
}

// An encoder speaking the framed protocol, version 2, on stream 1.
class framedSource {
public:
    // The reply to each message of the log-in and set-up; empty on success.
    std::string start(int port)
    {
        return m_encoder.start(port, 1, sourcePassword,
                               {{0x1002, "128000:128000"}, {0x1040, "audio/mpeg"}, {0x1100, "Upstream Station"}});
    }
    bool sendAudio(const std::string &bytes) { return m_encoder.sendAudio(bytes); }
    // A song title as a one-part 0x3902 metadata message.
    bool sendTitle(const std::string &artist, const std::string &title)
    {
        return m_encoder.sendMetadata(0x3902, songXml(artist, title));
    }
    void close() { m_encoder.connection().close(); }

private:
    framedTestSource m_encoder;
};

// Forwards connections to the upstream, replacing the User-Agent of the
// request so that the upstream takes the relay for a player.
class agentProxy {
public:
    explicit agentProxy(int upstreamPort) : m_upstreamPort(upstreamPort), m_port(freePort())
    {
        m_listener = listenOnLoopback(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~agentProxy()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    int port() const noexcept { return m_port; }
    std::string lastRequest() const
    {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_request;
    }

private:
    void run()
    {
        while (!m_stop) {
            const int client = acceptWithin(m_listener, 50);
            if (client >= 0)
                serve(client);
        }
    }

    // One connection at a time: the relay makes one.
    void serve(int client)
    {
        rawClient upstream;
        std::string head;
        char byte;
        while (head.find("\r\n\r\n") == std::string::npos && waitReadable(client) && recv(client, &byte, 1, 0) == 1)
            head += byte;
        const size_t agent = head.find("User-Agent:");
        if (agent != std::string::npos)
            head.replace(agent, head.find("\r\n", agent) - agent, "User-Agent:WinampMPEG/5.0");
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_request = head;
        }
        if (upstream.connect(m_upstreamPort) && upstream.send(head))
            pump(client, upstream);
        ::close(client);
    }

    bool waitReadable(int fd)
    {
        pollfd watched{fd, POLLIN, 0};
        return poll(&watched, 1, 5000) == 1;
    }

    // Upstream bytes to the client until either side closes.
    void pump(int client, rawClient &upstream)
    {
        while (!m_stop) {
            pollfd watched{client, POLLIN, 0};
            if (poll(&watched, 1, 0) == 1) {
                char scrap[256];
                if (recv(client, scrap, sizeof(scrap), MSG_DONTWAIT) == 0)
                    return;
            }
            const auto got = upstream.readSome(50ms);
            if (!got.data.empty() && send(client, got.data.data(), got.data.size(), MSG_NOSIGNAL) < 0)
                return;
            if (got.status == rawClient::readStatus::closed || got.status == rawClient::readStatus::error)
                return;
        }
    }

    int m_upstreamPort;
    int m_port;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_lock;
    std::string m_request;   // guarded by m_lock
    std::thread m_thread;
};

// One server with its own directory, configuration and log.
struct station {
    tempDir dir;
    serverConfig config{dir.path()};
    std::unique_ptr<serverProcess> process;

    station() { config.set("screenlog", "0"); }

    int port() const { return config.portBase(); }
    std::string log() const { return readFile(config.logFile()); }
    bool waitForLog(const std::string &text, milliseconds timeout = 10s) const
    {
        return waitForFileText(config.logFile(), text, timeout);
    }
    size_t count(const std::string &text) const
    {
        const std::string all = log();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    bool waitForCount(const std::string &text, size_t wanted, milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (count(text) < wanted) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    bool start()
    {
        process = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        return waitForListening(port(), 10s);
    }
    void stop()
    {
        if (!process)
            return;
        const auto status = process->stop(SIGTERM, 20s);
        EXPECT_TRUE(status && status->exitedWith(0)) << "a server did not stop cleanly\n" << log();
        process.reset();
    }
    ~station() { stop(); }
};

std::vector<std::string> titles(const icyListener &listener)
{
    std::vector<std::string> out;
    for (const auto &b : listener.blocks())
        if (!b.text.empty())
            out.push_back(b.text);
    return out;
}

class RelayRoad : public ::testing::Test {
protected:
    // The upstream with its source logged in on stream 1.
    void startUpstream()
    {
        ASSERT_TRUE(upstream.start()) << upstream.log();
        ASSERT_EQ(source.start(upstream.port()), "") << upstream.log();
    }

    // The relaying server, its relay of stream 1 connected.
    void startRelay(const std::string &url, const std::string &connectedAs)
    {
        relay.config.set("streamid_1", "1").set("streamrelayurl_1", url);
        ASSERT_TRUE(relay.start()) << relay.log();
        ASSERT_TRUE(relay.waitForLog("/stream/1/ sid=1] Relay connected using " + connectedAs + " protocol"))
            << relay.log();
    }

    // A player with in-band metadata on the relaying server.
    void openPlayer(icyListener &player)
    {
        const std::string head = player.open(relay.port(), "/stream/1/", true, "RelayedPlayer");
        ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << relay.log();
        ASSERT_NE(player.metaInterval(), 0u);
    }

    // Audio with two title changes, each before its part of the audio.
    std::string playSongs()
    {
        std::string sent;
        const std::vector<std::pair<std::string, std::string>> songs = {{"First Artist", "Opening"},
                                                                        {"Second Artist", "Closing"}};
        for (size_t i = 0; i < songs.size(); ++i) {
            EXPECT_TRUE(source.sendTitle(songs[i].first, songs[i].second));
            const std::string audio = audioPattern(static_cast<uint32_t>(i + 1), 60000);
            EXPECT_TRUE(source.sendAudio(audio));
            sent += audio;
            std::this_thread::sleep_for(100ms);
        }
        return sent;
    }

    void expectSongs(icyListener &player, const std::string &sent)
    {
        EXPECT_TRUE(player.readAudio(sent.size(), 15s)) << player.parseError() << "\n" << relay.log();
        EXPECT_TRUE(sameBytes(player.audio(), sent));
        EXPECT_EQ(player.parseError(), "");
        EXPECT_EQ(titles(player), std::vector<std::string>({"StreamTitle='First Artist - Opening';",
                                                            "StreamTitle='Second Artist - Closing';"}));
    }

    station upstream;
    station relay;
    framedSource source;
};

TEST_F(RelayRoad, AFramedUpstreamReachesThePlayersByteForByteWithItsTitles)
{
    ASSERT_NO_FATAL_FAILURE(startUpstream());
    const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/";
    ASSERT_NO_FATAL_FAILURE(startRelay(url, "Tarnwell 2"));
    EXPECT_TRUE(upstream.waitForLog("Tarnwell 2 client connection accepted. tw_vive2 Halvane/2.1 Tarnwell"));
    icyListener player;
    ASSERT_NO_FATAL_FAILURE(openPlayer(player));
    ASSERT_NO_FATAL_FAILURE(expectSongs(player, playSongs()));
    EXPECT_TRUE(relay.waitForLog("Got complete metadata message type=3902"));
}

TEST_F(RelayRoad, AnIcyUpstreamReachesThePlayersByteForByteWithItsTitles)
{
    ASSERT_NO_FATAL_FAILURE(startUpstream());
    agentProxy proxy(upstream.port());
    ASSERT_NE(proxy.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(proxy.port()) + "/stream/1/";
    ASSERT_NO_FATAL_FAILURE(startRelay(url, "Tarnwell 1"));
    EXPECT_NE(proxy.lastRequest().find("\r\nicy-metadata:1\r\n"), std::string::npos) << proxy.lastRequest();
    EXPECT_TRUE(upstream.waitForLog("Tarnwell 1 client connection accepted. WinampMPEG/5.0"));
    icyListener player;
    ASSERT_NO_FATAL_FAILURE(openPlayer(player));
    ASSERT_NO_FATAL_FAILURE(expectSongs(player, playSongs()));
}

TEST_F(RelayRoad, PlayersGetTheBackupWhileTheUpstreamIsAwayAndTheStreamOnceItIsBack)
{
    const std::string backup = audioPattern(77, 5000);
    relay.config.set("backupfile", relay.dir.writeFile("backup.mp3", backup).string())
        .set("relayreconnecttime", "3")
        .set("relayconnectretries", "100");
    ASSERT_NO_FATAL_FAILURE(startUpstream());
    const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/";
    ASSERT_NO_FATAL_FAILURE(startRelay(url, "Tarnwell 2"));
    icyListener player;
    ASSERT_NO_FATAL_FAILURE(openPlayer(player));
    const std::string before = audioPattern(5, 20000);
    ASSERT_TRUE(source.sendAudio(before));
    ASSERT_TRUE(player.readAudio(before.size(), 10s));

    // The upstream goes away: the relay connects again at once, long before
    // relayreconnecttime, and meanwhile the player hears the backup file.
    const std::string prefix = "[127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/]";
    source.close();
    upstream.stop();
    ASSERT_TRUE(relay.waitForLog(" Tarnwell 2 relay disconnected")) << relay.log();
    EXPECT_TRUE(relay.waitForCount(prefix + " Connecting as relay.", 2, 2s)) << relay.log();
    EXPECT_TRUE(player.readAudio(before.size() + 3 * backup.size(), 10s));
    EXPECT_NE(player.audio().find(backup + backup, before.size()), std::string::npos) << "no backup file played";

    // Back again: the same player gets the new live audio.
    ASSERT_TRUE(upstream.start()) << upstream.log();
    ASSERT_EQ(source.start(upstream.port()), "") << upstream.log();
    ASSERT_TRUE(relay.waitForCount("sid=1] Relay connected using Tarnwell 2 protocol", 2, 15s)) << relay.log();
    // Far from the seed before: patterns of near seeds overlap.
    const std::string after = audioPattern(300000, 40000);
    const size_t back = player.audio().size();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool heard = false;
    while (!heard && std::chrono::steady_clock::now() < deadline) {
        EXPECT_TRUE(source.sendAudio(after.substr(0, 8000)));
        player.readAudio(player.audio().size() + 64 * 1024, 200ms);
        heard = player.audio().find(after.substr(0, 4000), back) != std::string::npos;
    }
    EXPECT_TRUE(heard) << "the player did not get the stream back\n" << relay.log();
}

// ---- A hand-made ICY upstream.

// The relaying server, its relay of stream 1 connected to the upstream.
void startRelayOf(station &relay, const fakeIcyUpstream &upstream)
{
    relay.config.set("streamid_1", "1").set("streamrelayurl_1", upstream.url());
    ASSERT_TRUE(relay.start()) << relay.log();
    ASSERT_TRUE(relay.waitForLog("sid=1] Relay connected using Tarnwell 1 protocol")) << relay.log();
}

TEST(IcyUpstream, AnUpstreamThatKeepsTheSocketFullLeavesTheRunnerToTheOthers)
{
    for (const size_t interval : {256, 8192}) {
        SCOPED_TRACE("icy-metaint " + std::to_string(interval));
        fakeIcyUpstream upstream(interval, "StreamTitle='Flood';", fakeIcyUpstream::pace::flood);
        ASSERT_NE(upstream.port(), 0);
        station relay;
        // One runner: the relay and the pages share it.
        relay.config.set("cpucount", "1");
        ASSERT_NO_FATAL_FAILURE(startRelayOf(relay, upstream));
        const auto flooding = std::chrono::steady_clock::now() + 10s;
        while (upstream.bytesSent() < (8u << 20) && std::chrono::steady_clock::now() < flooding)
            std::this_thread::sleep_for(20ms);
        ASSERT_GE(upstream.bytesSent(), 8u << 20) << "the relay did not take the flood";

        // Answered within a second on a quiet machine; a runner held by the
        // relay would never answer.
        rawClient page;
        ASSERT_TRUE(page.connect(relay.port()));
        ASSERT_TRUE(page.send("GET /robots.txt HTTP/1.0\r\n\r\n"));
        const auto answer = page.readUntil("Disallow:/", 5s);
        EXPECT_TRUE(answer.ok()) << "[" << answer.data << "]";
        upstream.stop();
    }
}

TEST(IcyUpstream, ATitleLongerThanTheIntervalKeepsTheRelayAndReachesThePlayers)
{
    std::string name = "Long Artist - ";
    while (name.size() < 600)
        name += "Song" + std::to_string(name.size()) + " ";
    const std::string title = "StreamTitle='" + name + "';";
    fakeIcyUpstream upstream(256, title, fakeIcyUpstream::pace::steady);
    ASSERT_NE(upstream.port(), 0);
    station relay;
    ASSERT_NO_FATAL_FAILURE(startRelayOf(relay, upstream));

    icyListener player;
    const std::string head = player.open(relay.port(), "/stream/1/", true, "RelayedPlayer");
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << relay.log();
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline && titles(player).empty())
        player.readAudio(player.audio().size() + 16384, 500ms);
    EXPECT_EQ(player.parseError(), "");
    ASSERT_FALSE(titles(player).empty()) << relay.log();
    EXPECT_EQ(titles(player).back(), title);
    EXPECT_EQ(upstream.connections(), 1u) << relay.log();
    EXPECT_EQ(relay.count("Relay disconnected"), 0u) << relay.log();
}

// ---- A short outage of the upstream.

const std::vector<std::pair<std::string, std::string>> icyStationHeaders = {
    {"content-type", "audio/mpeg"}, {"icy-name", "Upstream Station"}, {"icy-br", "128"}};

// An ICY encoder on the upstream's source port, logged in with its headers.
void loginIcySource(icySource &encoder, const station &upstream)
{
    ASSERT_EQ(encoder.login(upstream.port() + 1, sourcePassword), "OK2\r\nicy-caps:11\r\n\r\n") << upstream.log();
    ASSERT_TRUE(encoder.sendHeaders(icyStationHeaders));
}

// Feeds the audio in pieces, reading the player between them, until the
// player has heard the start of it; false when the time is up or the player
// was closed. (Patterns of near seeds overlap: give seeds far apart.)
bool feedUntilHeard(icySource &encoder, icyListener &player, const std::string &audio, milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string mark = audio.substr(0, 4000);
    const size_t from = player.audio().size();
    for (size_t at = 0; std::chrono::steady_clock::now() < deadline; at = (at + 8000) % audio.size()) {
        encoder.sendAudio(audio.substr(at, 8000));
        player.readAudio(player.audio().size() + 64 * 1024, 200ms);
        if (player.audio().find(mark, from) != std::string::npos)
            return true;
        if (!player.connection().isConnected())
            return false;
    }
    return false;
}

// Both servers with their default relay settings: the upstream stops and
// comes back on its port three seconds later. The relay is back within
// seconds, not after relayreconnecttime, and its player was never dropped.
TEST(UpstreamOutage, ThePlayersOfARelayHearTheUpstreamAgainAfterAShortOutage)
{
    station upstream;
    station relay;
    ASSERT_TRUE(upstream.start()) << upstream.log();
    icySource encoder;
    ASSERT_NO_FATAL_FAILURE(loginIcySource(encoder, upstream));
    const std::string url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/stream/1/";
    relay.config.set("streamid_1", "1").set("streamrelayurl_1", url);
    ASSERT_TRUE(relay.start()) << relay.log();
    ASSERT_TRUE(relay.waitForLog("/stream/1/ sid=1] Relay connected using Tarnwell 2 protocol")) << relay.log();
    icyListener player;
    const std::string head = player.open(relay.port(), "/stream/1/", false, "RelayedPlayer");
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << relay.log();
    ASSERT_TRUE(feedUntilHeard(encoder, player, audioPattern(100000, 64000), 10s)) << relay.log();

    encoder.connection().close();
    upstream.stop();
    ASSERT_TRUE(relay.waitForLog(" Tarnwell 2 relay disconnected")) << relay.log();
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(upstream.start()) << upstream.log();
    icySource again;
    ASSERT_NO_FATAL_FAILURE(loginIcySource(again, upstream));
    // relayreconnecttime and autodumpsourcetime are 30 s: a relay that
    // waited that long would find its player gone.
    EXPECT_TRUE(feedUntilHeard(again, player, audioPattern(200000, 64000), 20s))
        << "the player did not hear the upstream again\n" << relay.log();
    EXPECT_EQ(relay.count("Timeout waiting to send data"), 0u) << relay.log();
    EXPECT_EQ(relay.count("RelayedPlayer'"), 0u) << "the player's connection was closed\n" << relay.log();
}

// An upstream of another kind away for longer than the relay's send
// time-out: the player waits for the relay, silent, and is not closed.
TEST(UpstreamOutage, APlayerWaitsForTheRelayLongerThanItsSendTimeout)
{
    fakeIcyUpstream first(8192, "StreamTitle='Before';", fakeIcyUpstream::pace::steady);
    ASSERT_NE(first.port(), 0);
    station relay;
    relay.config.set("autodumpsourcetime", "2");
    ASSERT_NO_FATAL_FAILURE(startRelayOf(relay, first));
    icyListener player;
    const std::string head = player.open(relay.port(), "/stream/1/", false, "RelayedPlayer");
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << relay.log();
    ASSERT_TRUE(player.readAudio(32768, 10s)) << relay.log();

    const int port = first.port();
    first.stop();
    ASSERT_TRUE(relay.waitForLog("sid=1] Relay disconnected")) << relay.log();
    std::this_thread::sleep_for(5s);
    player.readAudio(player.audio().size() + 1024 * 1024, 100ms);   // what was on its way
    const size_t before = player.audio().size();
    fakeIcyUpstream back(8192, "StreamTitle='After';", fakeIcyUpstream::pace::steady, port);
    ASSERT_NE(back.port(), 0) << "the port could not be had again";
    EXPECT_TRUE(player.readAudio(before + 32768, 15s)) << "the player was closed\n" << relay.log();
    EXPECT_EQ(relay.count("Timeout waiting to send data"), 0u) << relay.log();
}

} // namespace
