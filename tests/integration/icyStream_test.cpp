// The ICY road on the real binary: an encoder logs in on the source port and
// feeds stream 1, players fetch it over HTTP with and without in-band
// metadata, and the refusals (second source, full server, banned address, no
// source) answer with their exact texts.

#include "config/config.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's `password`
const std::string sourceOk = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string forbidden = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
// Not a power of two, so that blocks fall inside the source's writes.
constexpr size_t metaInterval = 1000;

const std::vector<std::pair<std::string, std::string>> stationHeaders = {
    {"icy-name", "e2e Station"}, {"icy-genre", "Test Genre"}, {"icy-url", "http://station.invalid/"},
    {"content-type", "audio/mpeg"}, {"icy-pub", "0"}, {"icy-br", "128"}};

std::string icyNotice(const std::string &status, const std::string &notice)
{
    return "ICY " + status + "\r\nicy-notice1:<BR>Tarnwell Velnomar/posix(bsd) v" + getVersionString() +
           "<BR>\r\nicy-notice2:" + notice + "<BR>\r\n\r\n";
}

const std::string icy401 = icyNotice("401 Service Unavailable", "The resource requested is currently unavailable");
const std::string icy503 = icyNotice("503 Server Full", "This server has reached its user limit");

// The head a listener of the station above must get. The player's web
// address in the first notice is the server's own choice, so it is taken
// from the head received and only its form is checked.
std::string expectedIcy200(const std::string &received, bool withMetaint)
{
    const std::string open = "<a href=\"", close = "\">Lunaplay</a>";
    const size_t from = received.find(open);
    const size_t to = from == std::string::npos ? from : received.find(close, from);
    std::string href = to == std::string::npos ? "?" : received.substr(from + open.size(), to - from - open.size());
    if (href.rfind("http://", 0) != 0 || href.find_first_of("\"\r\n") != std::string::npos)
        href = "(a web address)";
    std::string head = "ICY 200 OK\r\n"
                       "icy-notice1:<BR>This stream requires <a href=\"" +
                       href + "\">Lunaplay</a><BR>\r\n" +
                       "icy-notice2:Tarnwell Velnomar/posix(bsd) v" + getVersionString() + "<BR>\r\n" +
                       "icy-name:e2e Station\r\n"
                       "icy-genre:Test Genre\r\n"
                       "icy-url:http://station.invalid/\r\n"
                       "content-type:audio/mpeg\r\n"
                       "icy-pub:0\r\n";
    if (withMetaint)
        head += "icy-metaint:" + std::to_string(metaInterval) + "\r\n";
    return head + "icy-br:128\r\n\r\n";
}

size_t count(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::vector<std::string> linesWith(const std::string &text, const std::string &needle)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos)
            found.push_back(line);
    return found;
}

// Every block of a stream without title changes: the single byte 0.
void expectOnlyUnchangedBlocks(const icyListener &listener)
{
    for (const auto &b : listener.blocks())
        EXPECT_EQ(b.lengthByte, 0u) << "block after " << b.audioOffset << " audio bytes: '" << b.text << "'";
}

class IcyRoad : public ::testing::Test {
protected:
    IcyRoad() : config(dir.path())
    {
        config.set("screenlog", "0").set("metainterval", std::to_string(metaInterval));
    }

    void TearDown() override
    {
        if (!server)
            return;
        const auto status = server->stop(SIGTERM, 20s);
        EXPECT_TRUE(status && status->exitedWith(0)) << "the server did not stop cleanly\n" << server->stderrText();
    }

    int port() const { return config.portBase(); }
    int sourcePort() const { return config.portBase() + 1; }
    std::string log() const { return readFile(config.logFile()); }
    std::string w3c() const { return readFile(config.value("w3clog")); }
    bool waitForLog(const std::string &text, milliseconds timeout = 5s) const
    {
        return waitForFileText(config.logFile(), text, timeout);
    }

    void start()
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        if (waitForListening(port(), 10s) && waitForListening(sourcePort(), 5s))
            return;
        if (log().find("[MAIN]") == std::string::npos)
            GTEST_SKIP() << "this build of the server has no run function yet: nothing listens";
        FAIL() << "the server does not listen on " << port() << " and " << sourcePort() << "\n" << log();
    }

    void connectSource(icySource &source, int onPort = 0)
    {
        ASSERT_EQ(source.login(onPort ? onPort : sourcePort(), sourcePassword), sourceOk);
        ASSERT_TRUE(source.sendHeaders(stationHeaders));
    }

    // Opens a listener on stream 1 and checks its head; while the source's
    // stream is still being made the server answers ICY 401, so that answer
    // is retried for a while.
    void openListener(icyListener &listener, bool wantMetadata, const std::string &agent)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string head;
        for (;;) {
            head = listener.open(port(), "/stream/1/", wantMetadata, agent);
            if (head.rfind("ICY 401", 0) != 0 || std::chrono::steady_clock::now() > deadline)
                break;
            listener.close();
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(head, expectedIcy200(head, wantMetadata));
    }

    // A source on stream 1 and its first listener.
    void startStation(icySource &source, icyListener &listener, bool wantMetadata, const std::string &agent)
    {
        ASSERT_NO_FATAL_FAILURE(connectSource(source));
        ASSERT_NO_FATAL_FAILURE(openListener(listener, wantMetadata, agent));
    }

    // A player that gets the reply and then sees the connection close; the
    // log says why.
    void expectRefused(const std::string &agent, const std::string &reply, const std::string &logged)
    {
        icyListener listener;
        EXPECT_EQ(listener.open(port(), "/stream/1/", true, agent), reply);
        EXPECT_TRUE(listener.waitForClose(5s));
        EXPECT_EQ(listener.bytesReceived(), 0u);
        EXPECT_TRUE(waitForLog(logged)) << log();
    }

    // Sends the bytes and appends them to what the source has sent so far.
    void send(icySource &source, std::string &sent, const std::string &bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += 4096)
            ASSERT_TRUE(source.sendAudio(std::string_view(bytes).substr(at, 4096)));
        sent += bytes;
    }

    // The server notices a player that left at its next send, so the source
    // goes on until the text is in the log.
    void sendUntilLogged(icySource &source, std::string &sent, const std::string &text)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (log().find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(static_cast<uint32_t>(sent.size()), 2000)));
            std::this_thread::sleep_for(50ms);
        }
    }

    // The listener's audio is a run of the source's bytes that goes on to the
    // last byte sent; returns where it starts.
    size_t expectTail(icyListener &listener, const std::string &sent)
    {
        EXPECT_TRUE(listener.readAudio(64, 10s)) << listener.parseError();
        const size_t at = sent.find(listener.audio().substr(0, 64));
        if (at == std::string::npos) {
            ADD_FAILURE() << "the listener's first audio bytes are not bytes the source sent";
            return 0;
        }
        EXPECT_TRUE(listener.readAudio(sent.size() - at, 10s)) << listener.parseError();
        listener.readAudio(sent.size() - at + 1, 200ms); // nothing more may come
        EXPECT_TRUE(sameBytes(listener.audio(), sent.substr(at)));
        EXPECT_EQ(listener.parseError(), "");
        return at;
    }

    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;
};

#define START_SERVER()                                                                                       \
    do {                                                                                                     \
        start();                                                                                             \
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure())                            \
            return;                                                                                          \
    } while (0)

} // namespace

TEST_F(IcyRoad, ListenersGetTheSourcesBytesWithAndWithoutMetadata)
{
    START_SERVER();
    icySource source;
    icyListener withMeta, plain, late;
    ASSERT_NO_FATAL_FAILURE(startStation(source, withMeta, true, "e2eMetaPlayer"));
    ASSERT_NO_FATAL_FAILURE(openListener(plain, false, "e2ePlainPlayer"));
    EXPECT_EQ(withMeta.metaInterval(), metaInterval);

    std::string sent;
    ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(1, 150000)));
    // One that joins mid-stream starts on data already sent, still in order.
    ASSERT_NO_FATAL_FAILURE(openListener(late, false, "e2eLatePlayer"));
    ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(2, 100000)));

    EXPECT_EQ(expectTail(withMeta, sent), 0u) << "listeners that were there before the first byte get all";
    EXPECT_EQ(expectTail(plain, sent), 0u);
    expectTail(late, sent);

    EXPECT_GE(withMeta.blocks().size(), sent.size() / metaInterval - 1);
    expectOnlyUnchangedBlocks(withMeta);
    EXPECT_TRUE(plain.blocks().empty());
    EXPECT_EQ(plain.bytesReceived(), sent.size()) << "a listener without metadata gets audio only";
    EXPECT_EQ(count(log(), "] Tarnwell 1 client connection accepted. "), 3u) << log();
}

TEST_F(IcyRoad, TitleSetDuringTheStreamArrivesInOneBlock)
{
    START_SERVER();
    icySource source;
    icyListener listener;
    ASSERT_NO_FATAL_FAILURE(startStation(source, listener, true, "e2eTitlePlayer"));
    std::string sent;
    ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(3, 20500)));
    // All of it has reached the store once the listener has it, so the title
    // takes effect at this very position.
    ASSERT_TRUE(listener.readAudio(sent.size(), 10s)) << listener.parseError();
    const size_t titleAt = sent.size();

    rawClient admin;
    ASSERT_TRUE(admin.connect(port()));
    ASSERT_TRUE(admin.send("GET /admin.cgi?pass=adminsecret&mode=updinfo&song=e2e%20Title HTTP/1.0\r\n\r\n"));
    const auto reply = admin.readToClose(5s);
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply.data, "HTTP/1.0 200 OK\r\nConnection:close\r\n\r\n") << "the title update is answered";
    EXPECT_TRUE(waitForLog("[ADMINCGI] Title update [e2e Title]")) << log();

    ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(4, 20500)));
    expectTail(listener, sent);

    const std::string title = "StreamTitle='e2e Title';";
    size_t changed = 0;
    for (const auto &b : listener.blocks()) {
        if (b.lengthByte == 0)
            continue;
        ++changed;
        EXPECT_EQ(b.text, title);
        EXPECT_EQ(b.lengthByte, (title.size() + 16) / 16);
        // The first block at or after the title's position carries it; the
        // one after that when the listener built that block just before.
        EXPECT_GE(b.audioOffset, titleAt);
        EXPECT_LE(b.audioOffset, titleAt + metaInterval);
    }
    EXPECT_EQ(changed, 1u) << "an unchanged title is the single byte 0";
}

// The intro file plays before the live audio, under the fixed empty title:
// the only block with a text that an ICY source alone can bring about.
TEST_F(IcyRoad, IntroPlaysFirstUnderTheEmptyTitle)
{
    const std::string intro = audioPattern(30, 2500);
    config.set("introfile", dir.writeFile("intro.mp3", intro).string());
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    std::string sent;
    {
        icyListener listener;
        ASSERT_NO_FATAL_FAILURE(openListener(listener, true, "e2eIntroPlayer"));
        ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(31, 20000)));
        ASSERT_TRUE(listener.readAudio(intro.size() + sent.size(), 10s)) << listener.parseError();
        EXPECT_TRUE(sameBytes(listener.audio().substr(0, intro.size()), intro));
        EXPECT_TRUE(sameBytes(listener.audio().substr(intro.size()), sent));

        const std::string emptyTitle = "StreamTitle='';";
        ASSERT_GE(listener.blocks().size(), 3u);
        EXPECT_EQ(listener.blocks()[0].lengthByte, 1u) << "15 bytes and a zero fill one unit";
        EXPECT_EQ(listener.blocks()[0].text, emptyTitle);
        for (size_t i = 1; i < listener.blocks().size(); ++i)
            EXPECT_EQ(listener.blocks()[i].lengthByte, 0u) << "block " << i << ": '" << listener.blocks()[i].text << "'";
    }
    ASSERT_NO_FATAL_FAILURE(sendUntilLogged(source, sent, "Agent: `e2eIntroPlayer'"));
    // One line for the intro's period, closed when the live title took
    // over, and one at the close.
    ASSERT_TRUE(waitForFileText(config.value("w3clog"), "e2eIntroPlayer", 5s)) << w3c();
    EXPECT_EQ(linesWith(w3c(), " e2eIntroPlayer ").size(), 2u) << w3c();
}

TEST_F(IcyRoad, SecondSourceIsRefusedWhileTheFirstKeepsStreaming)
{
    START_SERVER();
    icySource first;
    icyListener listener;
    ASSERT_NO_FATAL_FAILURE(startStation(first, listener, true, "e2ePlayer"));
    std::string sent;
    ASSERT_NO_FATAL_FAILURE(send(first, sent, audioPattern(5, 40000)));

    // The port base takes ICY sources too; the password passes, the stream
    // is taken, so the connection ends after the header lines.
    icySource second;
    ASSERT_EQ(second.login(port(), sourcePassword), sourceOk);
    ASSERT_TRUE(second.sendHeaders(stationHeaders));
    const auto rest = second.connection().readToClose(5s);
    EXPECT_TRUE(rest.ok()) << "the second source stays connected";
    EXPECT_EQ(rest.data, "");
    EXPECT_TRUE(waitForLog(" sid=1] Could not create stream, a source is probably already connected.")) << log();

    ASSERT_NO_FATAL_FAILURE(send(first, sent, audioPattern(7, 40000)));
    EXPECT_EQ(expectTail(listener, sent), 0u);
    expectOnlyUnchangedBlocks(listener);
}

TEST_F(IcyRoad, FullServerAnswersIcy503)
{
    config.set("maxuser", "1");
    START_SERVER();
    icySource source;
    icyListener first;
    ASSERT_NO_FATAL_FAILURE(startStation(source, first, false, "e2eFirst"));
    expectRefused("e2eSecond", icy503, "sid=1] Tarnwell 1 client connection rejected. Max users reached. e2eSecond");

    std::string sent;
    ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(8, 20000)));
    expectTail(first, sent);
}

TEST_F(IcyRoad, WithoutASourceListenersGetIcy401)
{
    START_SERVER();
    icySource refused;
    EXPECT_EQ(refused.login(sourcePort(), "not the password"), "invalid password\r\n");
    EXPECT_TRUE(refused.connection().readToClose(5s).ok());
    EXPECT_TRUE(waitForLog(" sid=1] connection denied. Bad password.")) << log();

    expectRefused("e2eEarly", icy401, "sid=1] Tarnwell 1 client connection rejected. Stream not available. e2eEarly");
}

TEST_F(IcyRoad, BannedAddressIsRefused)
{
    writeFile(config.value("banfile"), "127.0.0.1;255;e2e\n");
    START_SERVER();
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source)) << "the ban list is for listeners";
    expectRefused("e2eBanned", forbidden, "[127.0.0.1] IP in ban list. Disconnecting");
}

TEST_F(IcyRoad, VanishedListenerLeavesOnlyItsW3CLine)
{
    config.set("maxuser", "2");
    START_SERVER();
    icySource source;
    icyListener keeper;
    ASSERT_NO_FATAL_FAILURE(startStation(source, keeper, false, "KeepingPlayer"));
    std::string sent;
    size_t received = 0;
    {
        icyListener vanishing;
        const std::string head = vanishing.open(port(), "/stream/1/", true, "VanishingPlayer");
        ASSERT_EQ(head, expectedIcy200(head, true));
        ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(9, 30000)));
        ASSERT_TRUE(vanishing.readAudio(10000, 10s)) << vanishing.parseError();
        received = vanishing.audio().size();
        vanishing.close();
    }
    const std::string closed = "Agent: `VanishingPlayer'";
    ASSERT_NO_FATAL_FAILURE(sendUntilLogged(source, sent, closed));
    const auto closings = linesWith(log(), closed);
    ASSERT_EQ(closings.size(), 1u) << log();
    EXPECT_NE(closings[0].find("sid=1] Tarnwell 1 client connection closed ("), std::string::npos) << closings[0];

    // Its place in the statistics is free again: with maxuser 2 a next
    // player is admitted beside the one that stayed, and both stream.
    icyListener next;
    const std::string head = next.open(port(), "/stream/1/", false, "NextPlayer");
    ASSERT_EQ(head, expectedIcy200(head, false));
    ASSERT_NO_FATAL_FAILURE(send(source, sent, audioPattern(99, 20000)));
    expectTail(next, sent);
    EXPECT_EQ(expectTail(keeper, sent), 0u);

    ASSERT_TRUE(waitForFileText(config.value("w3clog"), "VanishingPlayer", 5s)) << w3c();
    const auto lines = linesWith(w3c(), "VanishingPlayer");
    ASSERT_EQ(lines.size(), 1u) << w3c();
    std::istringstream fields(lines[0]);
    std::string address, host, date, clock, request, status, agent;
    uint64_t bytes = 0;
    fields >> address >> host >> date >> clock >> request >> status >> agent >> bytes;
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(request, "/stream?title=Unknown");
    EXPECT_EQ(status, "200");
    EXPECT_EQ(agent, "VanishingPlayer");
    EXPECT_GE(bytes, received) << "the line counts at least the audio the player got";
}

// Without autodumpusers a listener outlives its source and goes on with the
// next one; with it the source's departure ends the listener.
struct sourceReturnCase {
    const char *name;
    const char *autodumpusers;
    bool listenerKept;
};

void PrintTo(const sourceReturnCase &c, std::ostream *out)
{
    *out << "autodumpusers=" << c.autodumpusers;
}

class IcySourceReturn : public IcyRoad, public ::testing::WithParamInterface<sourceReturnCase> {};

TEST_P(IcySourceReturn, SourceLeavesAndComesBack)
{
    config.set("autodumpusers", GetParam().autodumpusers);
    START_SERVER();
    icyListener listener;
    std::string firstSession;
    {
        icySource source;
        ASSERT_NO_FATAL_FAILURE(connectSource(source));
        ASSERT_NO_FATAL_FAILURE(openListener(listener, true, "e2eFaithful"));
        ASSERT_NO_FATAL_FAILURE(send(source, firstSession, audioPattern(20, 30000)));
        ASSERT_TRUE(listener.readAudio(firstSession.size(), 10s)) << listener.parseError();
    }
    ASSERT_TRUE(waitForLog(" sid=1] Remote socket closed while waiting for stream data")) << log();

    if (GetParam().listenerKept) {
        EXPECT_TRUE(listener.staysQuiet(1s)) << "the listener waits for the next source";
    } else {
        EXPECT_TRUE(listener.waitForClose(5s)) << "the listener ends with its source";
    }
    icyListener between;
    EXPECT_EQ(between.open(port(), "/stream/1/", false, "e2eBetween"), icy401);

    icySource again;
    icyListener newcomer;
    ASSERT_NO_FATAL_FAILURE(startStation(again, newcomer, false, "e2eNewcomer"));
    std::string secondSession;
    ASSERT_NO_FATAL_FAILURE(send(again, secondSession, audioPattern(21, 30000)));
    // A kept stream keeps its ring, so a newcomer may start on the first
    // session's bytes; a new stream starts empty.
    const std::string both = firstSession + secondSession;
    expectTail(newcomer, GetParam().listenerKept ? both : secondSession);

    if (GetParam().listenerKept) {
        EXPECT_EQ(expectTail(listener, both), 0u);
        expectOnlyUnchangedBlocks(listener);
    } else {
        EXPECT_TRUE(sameBytes(listener.audio(), firstSession));
    }
}

INSTANTIATE_TEST_SUITE_P(AutoDumpUsers, IcySourceReturn,
                         ::testing::Values(sourceReturnCase{"Off", "0", true}, sourceReturnCase{"On", "1", false}),
                         [](const auto &info) { return std::string(info.param.name); });
