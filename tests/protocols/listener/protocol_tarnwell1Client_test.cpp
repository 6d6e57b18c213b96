// The ICY listener on a local socket pair against the real stream store: the
// exact ICY 200, 401 and 503 and redirect bytes, admission, the audio with
// its metadata blocks across intro, live audio and backup, repositioning of
// a listener that fell behind, and the closing sequence.
#include "protocols/listener/protocol_tarnwell1Client.h"

#include "core/stats.h"
#include "core/streamData.h"
#include "core/w3cLog.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/core/storeTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using handlertest::drive;
using coretest::socketPair;
using coretest::thrownText;

namespace {

const std::string version = getVersionString();
const std::string prefix = "[DST player.example:6000 sid=1]";

const std::string icy200Start = "ICY 200 OK\r\n"
                                "icy-notice1:<BR>This stream requires <a href=\"http://www.lunaplay.invalid/\">"
                                "Lunaplay</a><BR>\r\n"
                                "icy-notice2:Tarnwell Velnomar/posix(bsd) v" + version + "<BR>\r\n";
const std::string icy401 = "ICY 401 Service Unavailable\r\n"
                           "icy-notice1:<BR>Tarnwell Velnomar/posix(bsd) v" + version + "<BR>\r\n"
                           "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n";
const std::string icy503 = "ICY 503 Server Full\r\n"
                           "icy-notice1:<BR>Tarnwell Velnomar/posix(bsd) v" + version + "<BR>\r\n"
                           "icy-notice2:This server has reached its user limit<BR>\r\n\r\n";

const textMap sourceHeaders{{"icy-name", "Test Radio"}, {"icy-genre", "Jazz"}, {"icy-url", "http://radio.example/"},
                            {"icy-br", "128"},          {"icy-pub", "1"},      {"content-type", "audio/mpeg"}};

std::string headersFor(bool isPublic, const std::string &metaint)
{
    std::string h = icy200Start + "icy-name:Test Radio\r\nicy-genre:Jazz\r\nicy-url:http://radio.example/\r\n"
                                  "content-type:audio/mpeg\r\nicy-pub:" + (isPublic ? "1" : "0") + "\r\n";
    if (!metaint.empty())
        h += "icy-metaint:" + metaint + "\r\n";
    return h + "icy-br:128\r\n\r\n";
}

std::string readAvailable(int peer, int waitMs = 50)
{
    return handlertest::readAvailable(peer, waitMs);
}

class IcyListener : public storetest::storeTest {
protected:
    void SetUp() override
    {
        storeTest::SetUp();
        set("yp2", "0");
        set("metainterval", "256");
    }

    std::unique_ptr<protocol_tarnwell1Client> listener(socketPair &pair, const std::string &url = "/stream/1/",
                                                       const textMap &headers = {{"user-agent", "TestPlayer"}})
    {
        httpRequestInfo request;
        request.method = "GET";
        request.url = utf8(url);
        request.headers = headers;
        auto handler = std::make_unique<protocol_tarnwell1Client>(pair.ours, "player.example", "10.1.2.3", 6000,
                                                                  request);
        pair.ours = -1;
        return handler;
    }

    static textMap metadataRequest(const std::string &agent = "TestPlayer")
    {
        return {{"user-agent", utf8(agent)}, {"icy-metadata", "1"}};
    }


    // Drives the listener and reads until nothing more arrives.
    static std::string pump(runnable &task, int peer)
    {
        std::string got;
        for (int round = 0; round < 1000; ++round) {
            const timeSliceResult result = drive(task);
            const std::string more = readAvailable(peer, 5);
            got += more;
            if (result.m_done || (more.empty() && result.m_writeSet.empty()))
                break;
        }
        return got;
    }

    static void write(streamData *source, const std::string &bytes)
    {
        source->writeRawData(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    }

    logCapture log;
};

// The close line counts whole clock seconds, so a connection that lasted
// only milliseconds may still straddle a second boundary.
bool closedWithinASecond(logCapture &log, const std::string &prefix)
{
    return log.waitForMatch([&](const std::string &line) {
        for (const char *seconds : {"0", "1"})
            if (line == "I " + prefix + " Tarnwell 1 client connection closed (" + seconds +
                            " seconds) [Bytes: 0] Agent: `TestPlayer'")
                return true;
        return false;
    });
}

TEST_F(IcyListener, NoStreamGetsTheExact401)
{
    socketPair pair;
    auto client = listener(pair);
    EXPECT_TRUE(drive(*client).m_done);
    EXPECT_EQ(readAvailable(pair.peer), icy401);
    client.reset();
    EXPECT_TRUE(pair.peerSeesClose());
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "E " + prefix + " Tarnwell 1 client connection rejected. Stream not available. TestPlayer"),
              lines.end());
    EXPECT_TRUE(closedWithinASecond(log, prefix));
}

TEST_F(IcyListener, SourcelessStreamGetsThe401)
{
    streamData *source = icySource(1, sourceHeaders);
    reader(1);   // keeps the stream alive without its source
    release(source, true);
    socketPair pair;
    auto client = listener(pair);
    EXPECT_TRUE(drive(*client).m_done);
    EXPECT_EQ(readAvailable(pair.peer), icy401);
}

TEST_F(IcyListener, UnlistedPublicStreamGetsThe401WhileYp2IsOn)
{
    set("yp2", "1");
    icySource(1, sourceHeaders);
    socketPair pair;
    auto client = listener(pair);
    EXPECT_TRUE(drive(*client).m_done);
    EXPECT_EQ(readAvailable(pair.peer), icy401);
}

struct headerCase {
    const char *name;
    textMap request;
    const char *metainterval;
    bool allowPublicRelay;
    std::string expected;
};

class IcyListenerHeaders : public IcyListener, public testing::WithParamInterface<headerCase> {};

TEST_P(IcyListenerHeaders, ExactIcy200)
{
    const headerCase &c = GetParam();
    set("metainterval", c.metainterval);
    streamData *s = streamData::createStream(1, "", sourceHeaders, "10.0.0.1", 4000,
                                             urlComponents("", "8000", "/"), "", 0, c.allowPublicRelay);
    ASSERT_NE(s, nullptr);
    socketPair pair;
    {
        auto client = listener(pair, "/stream/1/", c.request);
        EXPECT_FALSE(drive(*client).m_done);
        const std::string got = readAvailable(pair.peer);
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    }
    streamData::releaseSourceStream(s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, IcyListenerHeaders,
    testing::Values(
        headerCase{"WithMetadata", {{"icy-metadata", "1"}}, "8192", true, headersFor(true, "8192")},
        headerCase{"MetadataTrueWord", {{"icy-metadata", "yes"}}, "8192", true, headersFor(true, "8192")},
        headerCase{"MetadataZero", {{"icy-metadata", "0"}}, "8192", true, headersFor(true, "")},
        headerCase{"WithoutMetadata", {}, "8192", true, headersFor(true, "")},
        headerCase{"SmallIntervalRaised", {{"icy-metadata", "1"}}, "100", true, headersFor(true, "256")},
        headerCase{"RelayAgentOnNoPublicRelayStream", {{"user-agent", "Tarnwell relay"}}, "8192", false,
                   headersFor(false, "")},
        headerCase{"RelayAgentWherePublicRelayAllowed", {{"user-agent", "Tarnwell relay"}}, "8192", true,
                   headersFor(true, "")},
        headerCase{"DirectoryTesterIsNoRelay", {{"user-agent", "tarnwell directory tester"}}, "8192", false,
                   headersFor(true, "")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IcyListener, AcceptedAndClosedAreLogged)
{
    icySource(1, sourceHeaders);
    socketPair pair;
    {
        auto client = listener(pair);
        drive(*client);
    }
    EXPECT_TRUE(log.waitFor("I " + prefix + " Tarnwell 1 client connection accepted. TestPlayer"));
    EXPECT_TRUE(closedWithinASecond(log, prefix));
}

TEST_F(IcyListener, FullStreamGetsTheExact503)
{
    set("maxuser", "1");
    icySource(1, sourceHeaders);
    socketPair first, second;
    auto one = listener(first);
    EXPECT_FALSE(drive(*one).m_done);
    EXPECT_EQ(stats::totalListeners(), 1u);
    auto two = listener(second, "/stream/1/", {{"user-agent", "Other\r\nforged"}});
    EXPECT_TRUE(drive(*two).m_done);
    EXPECT_EQ(readAvailable(second.peer), icy503);
    EXPECT_TRUE(log.waitFor("E " + prefix + " Tarnwell 1 client connection rejected. Max users reached. Other%0D%0Aforged"));
    two.reset();
    EXPECT_EQ(stats::totalListeners(), 1u);
    one.reset();
    EXPECT_EQ(stats::totalListeners(), 0u);
}

TEST_F(IcyListener, FullStreamWithBackupServerRedirects)
{
    set("yp2", "1");
    set("maxuser", "1");
    directory.stationState = 2;
    directory.station.backupserver = "http://backup.example/live";
    icySource(1, sourceHeaders);
    socketPair first, second;
    auto one = listener(first);
    ASSERT_FALSE(drive(*one).m_done);
    auto two = listener(second);
    EXPECT_TRUE(drive(*two).m_done);
    EXPECT_EQ(readAvailable(second.peer), protocol_tarnwell1Client::redirectText(utf8("http://backup.example/live")));
    EXPECT_TRUE(log.waitFor("W " + prefix + " Tarnwell 1 client connection rejected. Max users reached. "
                                            "Redirecting to http://backup.example/live. TestPlayer"));
}

TEST(IcyListenerTexts, Redirect)
{
    EXPECT_EQ(protocol_tarnwell1Client::redirectText(utf8("http://b.example/x")),
              "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:http://b.example/x\r\n\r\n"
              "<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\"http://b.example/x\">HERE</a> for "
              "redirect.</BODY></HTML>");
    // No header line can be injected through the target.
    const std::string injected = protocol_tarnwell1Client::redirectText(utf8("http://b/\r\nSet-Cookie: x"));
    EXPECT_NE(injected.find("Location:http://b/Set-Cookie: x\r\n"), std::string::npos);
    // At most 1023 bytes.
    EXPECT_EQ(protocol_tarnwell1Client::redirectText(utf8(std::string(2000, 'u'))).size(), 1023u);
}

TEST(IcyListenerTexts, RefusalsCarryTheVersion)
{
    EXPECT_EQ(protocol_tarnwell1Client::unavailableText(), icy401);
    EXPECT_EQ(protocol_tarnwell1Client::serverFullText(), icy503);
}

struct urlCase {
    const char *url;
    int id;
    bool streamNumberUrl;
};

class StreamOfUrl : public storetest::storeTest, public testing::WithParamInterface<urlCase> {};

TEST_P(StreamOfUrl, ConfiguredPathsFirst)
{
    set("streamid_7", "7");
    set("streampath_7", "/stream/2/");
    set("streamid_3", "3");
    set("streampath_3", "/live");
    const urlCase &c = GetParam();
    bool numbered = false;
    EXPECT_EQ(protocol_tarnwell1Client::streamIdForUrl(utf8(c.url), numbered), c.id) << c.url;
    EXPECT_EQ(numbered, c.streamNumberUrl) << c.url;
}

INSTANTIATE_TEST_SUITE_P(Table, StreamOfUrl,
                         testing::Values(urlCase{"/stream/2/", 7, true}, urlCase{"/stream/5/", 5, true},
                                         urlCase{"/stream/5", 5, true}, urlCase{"/live", 3, false},
                                         urlCase{"/live/", 3, false}, urlCase{"/live;stream", 3, false},
                                         urlCase{"/lively", 1, false}, urlCase{"/", 1, false},
                                         urlCase{"/stream/x/", 0, true}));

TEST_F(IcyListener, UncountedAgentLeavesNoTrace)
{
    icySource(1, sourceHeaders);
    socketPair pair;
    {
        auto client = listener(pair, "/stream/1/", {{"user-agent", "halvane metadata puller"}});
        EXPECT_FALSE(drive(*client).m_done);
        EXPECT_EQ(stats::totalListeners(), 0u);
    }
    std::vector<stats::clientInfo> clients;
    stats::getClientList(1, clients);
    EXPECT_TRUE(clients.empty());
}

std::string pattern(size_t length, char seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 % 61);
    return bytes;
}

TEST_F(IcyListener, LiveAudioWithMetadataBlocks)
{
    streamData *source = icySource(1, sourceHeaders);
    source->addIcyMetadata("First Song");
    const std::string live = pattern(1000, 'a');
    write(source, live);

    socketPair pair;
    auto client = listener(pair, "/stream/1/", metadataRequest());
    const std::string header = headersFor(true, "256");
    std::string got = pump(*client, pair.peer);
    ASSERT_EQ(got.substr(0, header.size()), header);
    handlertest::icyReader reader(256);
    reader.feed(got.substr(header.size()));
    EXPECT_EQ(reader.audio, live);
    ASSERT_EQ(reader.blocks.size(), 3u);
    EXPECT_EQ(reader.blocks[0], "StreamTitle='First Song';");
    EXPECT_EQ(reader.blocks[1], "");
    EXPECT_EQ(reader.blocks[2], "");

    source->addIcyMetadata("Second Song");
    const std::string more = pattern(600, 'A');
    write(source, more);
    reader.feed(pump(*client, pair.peer));
    EXPECT_EQ(reader.audio, live + more);
    ASSERT_EQ(reader.blocks.size(), 6u);
    EXPECT_EQ(reader.blocks[3], "StreamTitle='Second Song';");
}

TEST_F(IcyListener, NoBlocksWithoutTheRequest)
{
    streamData *source = icySource(1, sourceHeaders);
    source->addIcyMetadata("Song");
    const std::string live = pattern(1000, 'a');
    write(source, live);
    socketPair pair;
    auto client = listener(pair);
    const std::string header = headersFor(true, "");
    EXPECT_EQ(pump(*client, pair.peer), header + live);
}

TEST_F(IcyListener, IntroThenLiveWithW3CLinesPerTitle)
{
    testSupport::tempDir dir;
    const std::string intro = pattern(300, 'i');
    set("introfile", dir.writeFile("intro.mp3", intro).string());
    const std::string logFile = (dir.path() / "w3c.log").string();
    w3cLog::open(logFile, 0);

    streamData *source = icySource(1, sourceHeaders);
    source->addIcyMetadata("Live Song");
    const std::string live = pattern(500, 'a');
    write(source, live);

    socketPair pair;
    {
        auto client = listener(pair, "/stream/1/", metadataRequest());
        const std::string header = headersFor(true, "256");
        const std::string got = pump(*client, pair.peer);
        ASSERT_EQ(got.substr(0, header.size()), header);
        handlertest::icyReader reader(256);
        reader.feed(got.substr(header.size()));
        EXPECT_EQ(reader.audio, intro + live);
        // 300 intro + 500 live bytes: boundaries at 256 (intro), 512 and 768 (live).
        ASSERT_EQ(reader.blocks.size(), 3u);
        EXPECT_EQ(reader.blocks[0], "StreamTitle='';");
        EXPECT_EQ(reader.blocks[1], "StreamTitle='Live Song';");
        EXPECT_EQ(reader.blocks[2], "");
    }
    w3cLog::close(0);
    const std::string lines = testSupport::readFile(logFile);
    EXPECT_NE(lines.find("/stream?title=Unknown 200 TestPlayer 512 "), std::string::npos) << lines;
    EXPECT_NE(lines.find("/stream?title=Live%20Song 200 TestPlayer "), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
}

TEST_F(IcyListener, BackupWhileSourcelessThenLiveAgain)
{
    testSupport::tempDir dir;
    const std::string backup = pattern(100, 'b');
    set("backupfile", dir.writeFile("backup.mp3", backup).string());
    set("metainterval", "8192");
    streamData *source = icySource(1, sourceHeaders);
    const std::string live = pattern(200, 'a');
    write(source, live);

    socketPair pair;
    auto client = listener(pair);
    const std::string header = headersFor(true, "");
    EXPECT_EQ(pump(*client, pair.peer), header + live);

    release(source, true);   // the listener keeps the stream
    std::string looped;
    for (int i = 0; i < 50 && looped.size() < 3 * backup.size(); ++i) {
        drive(*client);
        looped += readAvailable(pair.peer, 5);
    }
    ASSERT_GE(looped.size(), 3 * backup.size());
    EXPECT_EQ(looped.substr(0, 3 * backup.size()), backup + backup + backup);

    streamData *again = icySource(1, sourceHeaders);   // same format: the same stream
    ASSERT_NE(again, nullptr);
    const std::string fresh = pattern(50, 'z');
    write(again, fresh);
    std::string rest;
    for (int i = 0; i < 50 && rest.find(fresh) == std::string::npos; ++i) {
        drive(*client);
        rest += readAvailable(pair.peer, 5);
    }
    EXPECT_NE(rest.find(fresh), std::string::npos);
}

struct behindCase {
    const char *name;
    size_t extraBytes;      // written after the three 4096-byte chunks
    std::string expected;   // after the first chunk
};

class FallenBehind : public IcyListener, public testing::WithParamInterface<behindCase> {};

std::string chunk(char value) { return std::string(4096, value); }

// A 16384-byte ring whose writer publishes at most 4096 bytes at a time: a
// listener more than 12288 bytes behind could be sending bytes that the
// next piece overwrites, so it starts again from a frame start instead.
TEST_P(FallenBehind, RepositionedBeforeTheOverwrittenPart)
{
    const behindCase &c = GetParam();
    set("fixedbuffersize", "16384");
    set("metainterval", "8192");
    streamData *source = icySource(1, sourceHeaders);
    write(source, chunk('0'));
    socketPair pair;
    auto client = listener(pair);
    const std::string header = headersFor(true, "");
    ASSERT_EQ(pump(*client, pair.peer), header + chunk('0'));

    for (char value : {'1', '2', '3'})
        write(source, chunk(value));
    if (c.extraBytes)
        write(source, std::string(c.extraBytes, '4'));
    const std::string got = pump(*client, pair.peer);
    EXPECT_EQ(got, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FallenBehind,
    testing::Values(behindCase{"AtTheMargin", 0, chunk('1') + chunk('2') + chunk('3')},
                    behindCase{"BeyondTheMargin", 4, chunk('3') + "4444"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IcyListener, KickedListenerEnds)
{
    icySource(1, sourceHeaders);
    socketPair pair;
    auto client = listener(pair);
    drive(*client);
    client->kick();
    EXPECT_TRUE(client->timeSlice().m_done);
    EXPECT_TRUE(log.waitFor("I " + prefix + " kicked"));
}

TEST_F(IcyListener, DeadStreamEndsTheListenerSilently)
{
    icySource(1, sourceHeaders);
    socketPair pair;
    auto client = listener(pair);
    drive(*client);
    streamData::killStream(1);
    EXPECT_TRUE(client->timeSlice().m_done);
}

// At the live edge the listener names only its own socket (to see the
// player leave) and waits on the raw ring; a small write goes out within the
// batch delay; a player that leaves while nothing is sent is noticed.
TEST_F(IcyListener, ListenerAtTheLiveEdgeWaitsOnTheRingAndItsSocket)
{
    streamData *source = icySource(1, sourceHeaders);
    socketPair pair;
    const int socket = pair.ours;
    auto client = listener(pair);
    pump(*client, pair.peer);
    const timeSliceResult waiting = client->timeSlice();
    EXPECT_EQ(waiting.m_readSet, std::set<int>{socket});
    EXPECT_TRUE(waiting.m_writeSet.empty());
    EXPECT_EQ(waiting.m_dataWait.source, &source->rawRing().wakeSource());
    EXPECT_GT(waiting.m_dataWait.threshold, source->rawRing().total());

    write(source, "x");
    EXPECT_EQ(pump(*client, pair.peer), "x");

    socketOps::forgetTCPSocket(pair.peer);
    const std::string failure = handlertest::eventualFailure(*client);
    EXPECT_EQ(failure, prefix + " Remote socket closed while waiting for data");
}

TEST_F(IcyListener, SilentStreamEndsTheListenerAfterTheSendTimeout)
{
    set("autodumpsourcetime", "1");
    icySource(1, sourceHeaders);
    socketPair pair;
    auto client = listener(pair);
    pump(*client, pair.peer);
    const std::string text = handlertest::eventualFailure(*client);
    EXPECT_EQ(text.rfind(prefix + " Timeout waiting to send data (", 0), 0u) << text;
}

// Small writes at the live edge wait for a batch or the batch delay, and go
// out in one piece; a whole batch goes out at once. Just after a send, a
// listener holding nothing waits for that too, not for the next byte: so a
// small write wakes no runner. Only past the delay does it wait for a byte.
TEST_F(IcyListener, AtTheLiveEdgeSmallWritesWaitForABatchOrTheDelay)
{
    streamData *source = icySource(1, sourceHeaders);
    streamRing &ring = source->rawRing();
    socketPair pair;
    auto client = listener(pair);
    write(source, "0");
    // Sliced without waiting out the delay, which a drive would do.
    std::string got;
    timeSliceResult idle;
    for (int i = 0; i < 100 && got.size() < headersFor(true, "").size() + 1; ++i) {
        idle = client->timeSlice();
        got += readAvailable(pair.peer, 5);
    }
    ASSERT_EQ(got, headersFor(true, "") + "0");
    if (!idle.m_dataWait.source)
        idle = client->timeSlice();
    ASSERT_EQ(idle.m_dataWait.source, &ring.wakeSource());
    EXPECT_EQ(idle.m_dataWait.threshold, ring.total() + listenerConnection::liveBatchBytes);
    EXPECT_GT(timeoutMicroseconds(idle), 0);
    EXPECT_LE(timeoutMicroseconds(idle), listenerConnection::maxBatchDelayMicroseconds);

    const std::string small = pattern(100, 'a') + pattern(100, 'b') + pattern(100, 'c');
    for (int i = 0; i < 3; ++i)
        write(source, small.substr(100 * i, 100));
    const timeSliceResult held = client->timeSlice();
    EXPECT_EQ(readAvailable(pair.peer, 20), "");
    const int64_t wait = timeoutMicroseconds(held);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, listenerConnection::maxBatchDelayMicroseconds);
    std::this_thread::sleep_for(std::chrono::microseconds(wait));
    client->timeSlice();
    EXPECT_EQ(readAvailable(pair.peer), small);

    const std::string batch(listenerConnection::liveBatchBytes, 'z');
    write(source, batch);
    client->timeSlice();
    EXPECT_EQ(readAvailable(pair.peer), batch);

    // After a pause of the source longer than the delay, the listener waits
    // for the first new byte, without a due time, and that goes out at once.
    std::this_thread::sleep_for(std::chrono::microseconds(listenerConnection::maxBatchDelayMicroseconds));
    const timeSliceResult silent = client->timeSlice();
    EXPECT_EQ(silent.m_dataWait.threshold, ring.total() + 1);
    EXPECT_GT(timeoutMicroseconds(silent), listenerConnection::maxBatchDelayMicroseconds);   // the send time-out
    write(source, "after the pause");
    client->timeSlice();
    EXPECT_EQ(readAvailable(pair.peer), "after the pause");
}

// The backup goes out at the stream's rate after a burst of about a
// second, not as fast as the socket takes it.
TEST_F(IcyListener, BackupGoesOutAtTheStreamRate)
{
    testSupport::tempDir dir;
    set("backupfile", dir.writeFile("backup.mp3", pattern(200000, 'b')).string());
    set("metainterval", "8192");
    textMap slow = sourceHeaders;
    slow["icy-br"] = "8";   // 1000 bytes a second
    streamData *source = icySource(1, slow);
    socketPair pair;
    auto client = listener(pair);
    pump(*client, pair.peer);
    release(source, true);

    const auto start = std::chrono::steady_clock::now();
    size_t got = 0;
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        drive(*client);
        got += readAvailable(pair.peer, 20).size();
    }
    // 1000 bytes of burst and 1000 a second: about 2500 after 1.5 s.
    EXPECT_GE(got, 1500u);
    EXPECT_LE(got, 3500u);
}

// Back from the backup, the listener goes on where it left the live audio:
// nothing it heard before the source left comes again.
TEST_F(IcyListener, AfterTheBackupOnlyTheNewAudioIsPlayed)
{
    testSupport::tempDir dir;
    set("backupfile", dir.writeFile("backup.mp3", std::string(50, '.')).string());
    set("metainterval", "8192");
    streamData *source = icySource(1, sourceHeaders);
    const std::string live = pattern(3000, 'a');
    write(source, live);
    socketPair pair;
    auto client = listener(pair);
    ASSERT_EQ(pump(*client, pair.peer), headersFor(true, "") + live);

    release(source, true);
    drive(*client);
    readAvailable(pair.peer);   // the backup's burst
    streamData *again = icySource(1, sourceHeaders);
    ASSERT_EQ(again, source);   // the same stream, its ring with the old audio
    const std::string fresh = pattern(500, 'z');
    write(again, fresh);
    std::string after;
    for (int i = 0; i < 50 && after.find(fresh) == std::string::npos; ++i) {
        drive(*client);
        after += readAvailable(pair.peer, 5);
    }
    const size_t at = after.find(fresh);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(after.find_first_not_of('.'), at) << "old live audio before the new";
}

// Slices the listener for the time given; the text of a failure, if any.
std::string failureWithin(runnable &task, std::chrono::milliseconds time)
{
    const auto until = std::chrono::steady_clock::now() + time;
    try {
        while (std::chrono::steady_clock::now() < until) {
            drive(task);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    } catch (const std::exception &e) {
        return e.what();
    }
    return "";
}

// While the stream's relay reconnects, a listener at the live edge outlasts
// its send time-out; when the relay is back it plays the new audio (its
// time-out counted from the return); when the relay gives up, the time-out
// ends it at its next look.
TEST_F(IcyListener, AListenerWaitsForTheRelayPastItsSendTimeout)
{
    // Whole seconds: two, so that a send just after the return never meets
    // a time-out that a second's boundary could end.
    set("autodumpsourcetime", "2");
    const auto relayed = [] {
        return streamData::createStream(1, "hash", sourceHeaders, "up.example", 8002,
                                        urlComponents("", "8000", "/stream/1/"), "http://up.example:8002/", 0, true);
    };
    streamData *source = relayed();
    socketPair pair;
    auto client = listener(pair);
    ASSERT_EQ(pump(*client, pair.peer), headersFor(true, ""));

    streamData::relayWait wait = streamData::releaseSourceForRelay(source);
    EXPECT_EQ(failureWithin(*client, std::chrono::milliseconds(3200)), "");

    ASSERT_EQ(relayed(), source);
    wait.end();
    write(source, "back again");
    // Sliced by hand: a drive would wait out the batch delay.
    std::string got;
    for (int i = 0; i < 20 && got.size() < 10; ++i) {
        client->timeSlice();
        got += readAvailable(pair.peer, 5);
    }
    EXPECT_EQ(got, "back again");

    wait = streamData::releaseSourceForRelay(source);
    EXPECT_EQ(failureWithin(*client, std::chrono::milliseconds(2200)), "");
    wait.end();
    const std::string text = coretest::thrownText([&] { client->timeSlice(); });
    EXPECT_EQ(text.rfind(prefix + " Timeout waiting to send data (", 0), 0u) << text;
}

// The relay returns between a listener's first look at its stream in a
// slice and its look as it parks: the return that ended the wait restarts
// the listener's send time-out, though the first look saw the wait.
streamData *g_returningStream = nullptr;

void relayReturnsNow()
{
    if (!g_returningStream)
        return;
    g_returningStream = nullptr;
    streamData::createStream(1, "hash", sourceHeaders, "up.example", 8002, urlComponents("", "8000", "/stream/1/"),
                             "http://up.example:8002/", 0, true);
}

TEST_F(IcyListener, ARelayReturningAsTheListenerParksRestartsItsSendTimeout)
{
    set("autodumpsourcetime", "2");
    streamData *source = streamData::createStream(1, "hash", sourceHeaders, "up.example", 8002,
                                                  urlComponents("", "8000", "/stream/1/"), "http://up.example:8002/",
                                                  0, true);
    socketPair pair;
    auto client = listener(pair);
    ASSERT_EQ(pump(*client, pair.peer), headersFor(true, ""));
    streamData::relayWait wait = streamData::releaseSourceForRelay(source);
    EXPECT_EQ(failureWithin(*client, std::chrono::milliseconds(2500)), "");   // past its time-out

    g_returningStream = source;
    listenerConnection::setParkHook(&relayReturnsNow);
    std::string failure;
    try {
        client->timeSlice();
    } catch (const std::exception &e) {
        failure = e.what();
    }
    listenerConnection::setParkHook(nullptr);
    EXPECT_EQ(g_returningStream, nullptr) << "the listener did not park";
    EXPECT_EQ(failure, "");
    EXPECT_FALSE(source->waitsForRelay());
    wait.end();
    streamData::releaseSourceStream(source);   // the returned relay's
}

// A changed send time-out reaches a listener that is already waiting: the
// settings a slice reads are taken again after a change.
TEST_F(IcyListener, AChangedSendTimeoutReachesAWaitingListener)
{
    icySource(1, sourceHeaders);
    socketPair pair;
    auto client = listener(pair);
    pump(*client, pair.peer);
    set("autodumpsourcetime", "1");
    const std::string text = handlertest::eventualFailure(*client);
    EXPECT_EQ(text.rfind(prefix + " Timeout waiting to send data (", 0), 0u) << text;
}

} // namespace
