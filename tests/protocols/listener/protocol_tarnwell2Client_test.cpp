// The framed listener on a local socket pair against the real stream store:
// the exact Halvane 2.0 and 2.1 headers and the 404, 503 and redirect
// refusals, the cached metadata and album art before the intro and the ring,
// title changes with their W3C lines, backup while sourceless, repositioning
// of a listener that fell behind, and the ways a connection ends. One test
// takes the whole road from a listening socket through the router.
#include "protocols/listener/protocol_tarnwell2Client.h"

#include "core/hvanMessage.h"
#include "core/microServer.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "core/threadedRunner.h"
#include "core/w3cLog.h"
#include "tests/core/coreTestSupport.h"
#include "tests/core/storeTestSupport.h"
#include "tests/platform/socketPairs.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using coretest::socketPair;
using handlertest::drive;
using bytes = std::vector<uint8_t>;

namespace {

const std::string relayAgent = "tw_vive2 Halvane/2.1 Tarnwell 2.6";
const std::string prefix = "[DST relay.example:6000 sid=1]";

std::string text(const bytes &b) { return std::string(b.begin(), b.end()); }

// One framed data message of the given type carrying the payload.
bytes dataMessage(const std::string &payload, uint16_t type = 0x7000)
{
    bytes message;
    formMessage(payload.data(), payload.size(), type, message);
    return message;
}

std::string metadataDoc(const std::string &title)
{
    return "<metadata><TIT2>" + title + "</TIT2><TPE1>Artist</TPE1></metadata>";
}

std::string readAvailable(int peer, int waitMs = 20)
{
    return handlertest::readAvailable(peer, waitMs);
}

// Drives the listener and reads until it waits with nothing more to send
// (or 10 s pass).
std::string pump(runnable &task, int peer)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const timeSliceResult result = drive(task);
        const std::string more = readAvailable(peer, 5);
        got += more;
        if (result.m_done || (more.empty() && result.m_writeSet.empty()))
            break;
    }
    return got;
}

// Drives the listener until what arrived holds at least the given size.
std::string pumpAtLeast(runnable &task, int peer, size_t size)
{
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < size && std::chrono::steady_clock::now() < until) {
        drive(task);
        got += readAvailable(peer, 5);
    }
    return got;
}

std::string header21(const std::string &pub = "1", const std::string &classType = "7000")
{
    return "HTTP/1.1 200 OK\r\nServer:Halvane/2.1 Tarnwell 2.0\r\nContent-Type:misc/halvane\r\nicy-pub:" + pub +
           "\r\nHalvane-SID:1\r\nHalvane-Bitrate:128000\r\nHalvane-Title:Framed Radio\r\nHalvane-Genre:Jazz\r\n"
           "Halvane-URL:http://radio.example/\r\nHalvane-Max-Msg:4089\r\nHalvane-Class-Type:" + classType +
           "\r\n\r\n";
}

std::string header20()
{
    return "HTTP/1.1 200 OK\r\nServer:Halvane/2.0\r\nContent-Type:misc/halvane\r\nicy-pub:1\r\n"
           "Halvane-Max-Msg:4089\r\nHalvane-SID:1\r\nHalvane-Avg-Bitrate:128000\r\n"
           "Halvane-Max-Bitrate:128000\r\n\r\n";
}

class FramedListener : public storetest::storeTest {
protected:
    void SetUp() override
    {
        storeTest::SetUp();
        set("yp2", "0");
    }

    std::unique_ptr<protocol_tarnwell2Client> listener(socketPair &pair, bool isVersion20 = false,
                                                       const std::string &url = "/stream/1/",
                                                       const std::string &agent = relayAgent)
    {
        httpRequestInfo request;
        request.method = "GET";
        request.url = utf8(url);
        request.headers = {{"user-agent", utf8(agent)}};
        auto handler = std::make_unique<protocol_tarnwell2Client>(pair.ours, "relay.example", "10.1.2.3", 6000,
                                                                  request, isVersion20);
        pair.ours = -1;
        return handler;
    }

    static streamSetup setup(const std::string &mime = "audio/mpeg")
    {
        streamSetup s = mp3Setup();
        s.mimeType = utf8(mime);
        s.maxPayloadSize = 4089;   // whole messages of at most 4096 bytes
        s.icyName = "Framed Radio";
        s.icyGenre = "Jazz";
        s.icyURL = "http://radio.example/";
        s.icyPub = 1;
        return s;
    }

    static void write(streamData *source, const bytes &message) { source->writeHvanPacket(message); }
    static void title(streamData *source, const std::string &name)
    {
        const std::string doc = metadataDoc(name);
        source->addHvanMetadata(0x3902, bytes(doc.begin(), doc.end()));
    }

    logCapture log;
};

// The close line counts whole clock seconds, so a connection that lasted
// only milliseconds may still straddle a second boundary.
bool closedWithinASecond(logCapture &log, const std::string &bytesSent)
{
    return log.waitForMatch([&](const std::string &line) {
        // The drives wait out the batch delay after each send (half a
        // second), as a runner would: two of them may straddle two seconds.
        for (const char *seconds : {"0", "1", "2"})
            if (line == "I " + prefix + " Tarnwell 2 client connection closed (" + seconds + " seconds)  [Bytes: " +
                            bytesSent + "] Agent: `" + relayAgent + "'")
                return true;
        return false;
    });
}

TEST_F(FramedListener, NoStreamGetsTheExact404AndCloses)
{
    socketPair pair;
    auto client = listener(pair, false, "/stream/2/");
    EXPECT_TRUE(drive(*client).m_done);
    EXPECT_EQ(readAvailable(pair.peer), "HTTP/1.1 404 Not Found\r\n\r\n");
    client.reset();
    EXPECT_TRUE(pair.peerSeesClose());
    EXPECT_TRUE(log.waitFor("E [DST relay.example:6000 sid=2] Tarnwell 2 client connection rejected. "
                            "Stream not available. " + relayAgent));
}

TEST_F(FramedListener, SourcelessStreamGetsThe404)
{
    streamData *source = framedSource(1, setup());
    reader(1);   // keeps the stream alive without its source
    release(source, true);
    socketPair pair;
    auto client = listener(pair, true);
    EXPECT_TRUE(drive(*client).m_done);
    EXPECT_EQ(readAvailable(pair.peer), "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_TRUE(log.waitFor("E " + prefix + " Halvane client connection rejected. Stream not available. " +
                            relayAgent));
}

struct headerCase {
    const char *name;
    bool isVersion20;
    const char *mime;
    bool allowPublicRelay;
    const char *agent;
    std::string expected;
};

class FramedListenerHeaders : public FramedListener, public testing::WithParamInterface<headerCase> {};

TEST_P(FramedListenerHeaders, ExactHeader)
{
    const headerCase &c = GetParam();
    streamData *s = streamData::createStream(1, "", setup(c.mime), "10.0.0.2", 4001,
                                             urlComponents("", "8000", "/"), "", 0, c.allowPublicRelay);
    ASSERT_NE(s, nullptr);
    socketPair pair;
    {
        auto client = listener(pair, c.isVersion20, "/stream/1/", c.agent);
        EXPECT_FALSE(drive(*client).m_done);
        EXPECT_EQ(readAvailable(pair.peer), c.expected);
    }
    streamData::releaseSourceStream(s);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FramedListenerHeaders,
    testing::Values(
        headerCase{"Version21", false, "audio/mpeg", true, relayAgent.c_str(), header21()},
        headerCase{"Version20", true, "audio/mpeg", true, relayAgent.c_str(), header20()},
        headerCase{"AacIsClass8003", false, "audio/aacp", true, relayAgent.c_str(),
                   header21("1", "8003")},
        headerCase{"OggIsClass8004", false, "audio/ogg", true, relayAgent.c_str(),
                   header21("1", "8004")},
        headerCase{"NoContentTypeIsClass7000", false, "", true, relayAgent.c_str(),
                   header21("1", "7000")},
        headerCase{"RelayOnNoPublicRelayStream", false, "audio/mpeg", false, relayAgent.c_str(),
                   header21("0")},
        headerCase{"PlayerOnNoPublicRelayStream", false, "audio/mpeg", false, "Player Halvane/2.1",
                   header21("1")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FramedListenerTexts, HeaderValuesCannotBreakTheHeaderAndAreNeverCut)
{
    const std::string longName(5000, 'n');
    const std::string header = protocol_tarnwell2Client::header21(
        true, 9, 64000, utf8(longName), utf8("Rock\r\nSet-Cookie: x"), utf8(std::string("u\0rl\n", 5)), 16377,
        0x8003);
    EXPECT_EQ(header, "HTTP/1.1 200 OK\r\nServer:Halvane/2.1 Tarnwell 2.0\r\nContent-Type:misc/halvane\r\nicy-pub:1\r\n"
                      "Halvane-SID:9\r\nHalvane-Bitrate:64000\r\nHalvane-Title:" + longName +
                          "\r\nHalvane-Genre:RockSet-Cookie: x\r\nHalvane-URL:url\r\nHalvane-Max-Msg:16377\r\n"
                          "Halvane-Class-Type:8003\r\n\r\n");
}

TEST(FramedListenerTexts, MetadataXmlOfFramedMessages)
{
    bytes messages;
    const std::string doc = "<metadata><TIT2>" + std::string(600, 't') + "</TIT2></metadata>";
    formMetadataMessages(doc.data(), doc.size(), 0x3902, 256, messages, 1);
    ASSERT_GT(messages.size(), 2 * 256u);   // three parts
    EXPECT_EQ(uniString::toStdString(protocol_tarnwell2Client::metadataXml(messages)), doc);

    // A message too short for its part header adds nothing; the walk goes on.
    bytes tiny = dataMessage("abc", 0x3902);
    bytes partAfterTiny;
    formMetadataMessages("<m/>", 4, 0x3902, 256, partAfterTiny, 1);
    tiny.insert(tiny.end(), partAfterTiny.begin(), partAfterTiny.end());
    EXPECT_EQ(uniString::toStdString(protocol_tarnwell2Client::metadataXml(tiny)), "<m/>");

    // A message cut short ends the walk.
    bytes cut = messages;
    cut.resize(cut.size() - 1);
    const std::string partial = uniString::toStdString(protocol_tarnwell2Client::metadataXml(cut));
    EXPECT_EQ(doc.compare(0, partial.size(), partial), 0);
    EXPECT_LT(partial.size(), doc.size());
}

TEST_F(FramedListener, FullStreamGetsTheExact503)
{
    set("maxuser", "1");
    framedSource(1, setup());
    socketPair first, second;
    auto one = listener(first);
    EXPECT_FALSE(drive(*one).m_done);
    EXPECT_EQ(stats::totalListeners(), 1u);
    auto two = listener(second, false, "/stream/1/", "Other\r\nforged");
    EXPECT_TRUE(drive(*two).m_done);
    EXPECT_EQ(readAvailable(second.peer), "HTTP/1.1 503 Server limit reached\r\n\r\n");
    EXPECT_TRUE(log.waitFor("E " + prefix + " Tarnwell 2 client connection rejected. Max users reached. "
                                            "Other%0D%0Aforged"));
    two.reset();
    EXPECT_EQ(stats::totalListeners(), 1u);
    one.reset();
    EXPECT_EQ(stats::totalListeners(), 0u);
}

TEST_F(FramedListener, FullStreamWithBackupServerRedirects)
{
    set("yp2", "1");
    set("maxuser", "1");
    directory.stationState = 2;
    directory.station.backupserver = "http://backup.example/live";
    framedSource(1, setup());
    socketPair first, second;
    auto one = listener(first);
    ASSERT_FALSE(drive(*one).m_done);
    auto two = listener(second);
    EXPECT_TRUE(drive(*two).m_done);
    EXPECT_EQ(readAvailable(second.peer),
              "HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\n"
              "Location:http://backup.example/live\r\n\r\n<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click "
              "<a href=\"http://backup.example/live\">HERE</a> for redirect.</BODY></HTML>");
    EXPECT_TRUE(log.waitFor("W " + prefix + " Tarnwell 2 client connection rejected. Max users reached. "
                                            "Redirecting to http://backup.example/live. " + relayAgent));
}

// Metadata, stream art, playing art, intro, ring: in this order, byte for byte.
TEST_F(FramedListener, CachedMessagesThenIntroThenTheRing)
{
    testSupport::tempDir dir;
    set("introfile", dir.writeFile("intro.mp3", std::string(5000, 'i')).string());
    streamData *source = framedSource(1, setup());
    title(source, "First");
    source->addHvanMetadata(0x4003, bytes{'G', 'I', 'F', 8, 9});
    source->addHvanMetadata(0x4101, bytes{0x89, 'P', 'N', 'G'});
    const bytes first = dataMessage(std::string(1000, 'a'));
    write(source, first);

    const std::string metadata = text(source->getMetadata3902(streamData::liveEdge));
    const std::string streamArt = text(source->getStreamAlbumArtMessages(streamData::liveEdge));
    const std::string playingArt = text(source->getPlayingAlbumArtMessages(streamData::liveEdge));
    const std::string intro = text(*source->introFile().framedData());
    ASSERT_EQ(hvanMessage::type(reinterpret_cast<const uint8_t *>(metadata.data())), 0x3902);
    ASSERT_EQ(hvanMessage::type(reinterpret_cast<const uint8_t *>(streamArt.data())), 0x4003);
    ASSERT_EQ(hvanMessage::type(reinterpret_cast<const uint8_t *>(playingArt.data())), 0x4101);
    ASSERT_GT(intro.size(), 5000u);   // framed: more than one message

    socketPair pair;
    auto client = listener(pair);
    EXPECT_EQ(pump(*client, pair.peer), header21() + metadata + streamArt + playingArt + intro + text(first));

    // A new title travels in the ring ahead of the next data message.
    title(source, "Second");
    const std::string second = text(source->getMetadata3902(streamData::liveEdge));
    const bytes next = dataMessage(std::string(700, 'b'));
    write(source, next);
    EXPECT_EQ(pump(*client, pair.peer), second + text(next));
    client.reset();
    EXPECT_TRUE(closedWithinASecond(log, std::to_string(intro.size() + first.size() + second.size() + next.size())));
}

TEST_F(FramedListener, PlayingArtFollowsTheMetadataWhenThereIsNoStreamArt)
{
    streamData *source = framedSource(1, setup());
    title(source, "Only");
    source->addHvanMetadata(0x4101, bytes{0x89, 'P', 'N', 'G'});
    const bytes message = dataMessage("x");
    write(source, message);
    socketPair pair;
    auto client = listener(pair);
    EXPECT_EQ(pump(*client, pair.peer), header21() + text(source->getMetadata3902(streamData::liveEdge)) +
                                            text(source->getPlayingAlbumArtMessages(streamData::liveEdge)) +
                                            text(message));
}

// The 2.0 form reads the ring with 0x3901 metadata and sends no art.
TEST_F(FramedListener, Version20ReadsThe3901RingWithoutArt)
{
    streamData *source = framedSource(1, setup());
    title(source, "Old Form");
    source->addHvanMetadata(0x4003, bytes{'G', 'I', 'F'});
    const bytes message = dataMessage(std::string(300, 'z'));
    write(source, message);
    const std::string metadata = text(source->getMetadata3901(streamData::liveEdge));
    ASSERT_EQ(hvanMessage::type(reinterpret_cast<const uint8_t *>(metadata.data())), 0x3901);
    socketPair pair;
    auto client = listener(pair, true);
    EXPECT_EQ(pump(*client, pair.peer), header20() + metadata + text(message));
}

TEST_F(FramedListener, W3CLineForEveryTitleHeardAndAtTheEnd)
{
    testSupport::tempDir dir;
    const std::string logFile = (dir.path() / "w3c.log").string();
    w3cLog::open(logFile, 0);
    streamData *source = framedSource(1, setup());
    title(source, "First");
    const bytes one = dataMessage(std::string(500, 'a'));
    write(source, one);
    socketPair pair;
    {
        auto client = listener(pair);
        pump(*client, pair.peer);
        title(source, "Second");
        const bytes two = dataMessage(std::string(200, 'b'));
        write(source, two);
        pump(*client, pair.peer);
    }
    w3cLog::close(0);
    const std::string lines = testSupport::readFile(logFile);
    const std::string agent = "tw_vive2%20Halvane%2F2.1%20Tarnwell%202.6";
    // Before the first ring bytes nothing was heard; then the first title's
    // data message; at the end the second title with its metadata and data.
    EXPECT_NE(lines.find("/stream?title=Unknown 200 " + agent + " 0 "), std::string::npos) << lines;
    EXPECT_NE(lines.find("/stream?title=Artist%20-%20First 200 " + agent + " " + std::to_string(one.size()) + " "),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("/stream?title=Artist%20-%20Second 200 " + agent + " "), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
}

TEST_F(FramedListener, NoW3CLinesWhenDisabled)
{
    set("w3cenable", "0");
    testSupport::tempDir dir;
    const std::string logFile = (dir.path() / "w3c.log").string();
    w3cLog::open(logFile, 0);
    streamData *source = framedSource(1, setup());
    title(source, "First");
    write(source, dataMessage("a"));
    socketPair pair;
    {
        auto client = listener(pair);
        pump(*client, pair.peer);
        title(source, "Second");
        write(source, dataMessage("b"));
        pump(*client, pair.peer);
    }
    w3cLog::close(0);
    EXPECT_EQ(testSupport::readFile(logFile), "");
}

TEST_F(FramedListener, BackupWhileSourcelessThenLiveAgain)
{
    testSupport::tempDir dir;
    set("backupfile", dir.writeFile("backup.mp3", std::string(100, 'k')).string());
    streamData *source = framedSource(1, setup());
    const bytes live = dataMessage(std::string(200, 'a'));
    write(source, live);
    const std::string backup = text(*source->backupFile().framedData());
    ASSERT_FALSE(backup.empty());

    socketPair pair;
    auto client = listener(pair);
    EXPECT_EQ(pump(*client, pair.peer), header21() + text(live));

    release(source, true);   // the listener keeps the stream
    const std::string looped = pumpAtLeast(*client, pair.peer, 3 * backup.size());
    ASSERT_GE(looped.size(), 3 * backup.size());
    EXPECT_EQ(looped.substr(0, 3 * backup.size()), backup + backup + backup);

    streamData *again = framedSource(1, setup());   // same format: the same stream
    ASSERT_NE(again, nullptr);
    const bytes fresh = dataMessage(std::string(50, 'z'));
    write(again, fresh);
    std::string rest;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (rest.find(text(fresh)) == std::string::npos && std::chrono::steady_clock::now() < until) {
        drive(*client);
        rest += readAvailable(pair.peer, 5);
    }
    EXPECT_NE(rest.find(text(fresh)), std::string::npos);
}

struct behindCase {
    const char *name;
    size_t extraPayload;    // a fifth message after the three 4096-byte ones; 0 for none
    int firstExpected;      // the first message the listener sends afterwards
};

class FramedFallenBehind : public FramedListener, public testing::WithParamInterface<behindCase> {};

// A 16384-byte ring whose writer publishes at most 4096 bytes at a time: a
// listener more than 12288 bytes behind could be sending bytes that the next
// piece overwrites, so it starts again from a message start instead.
TEST_P(FramedFallenBehind, RepositionedOnAMessageStart)
{
    const behindCase &c = GetParam();
    set("fixedbuffersize", "16384");
    streamData *source = framedSource(1, setup());
    std::vector<bytes> messages;
    for (char value : {'0', '1', '2', '3'})
        messages.push_back(dataMessage(std::string(4089, value)));
    if (c.extraPayload)
        messages.push_back(dataMessage(std::string(c.extraPayload, '4')));
    write(source, messages[0]);
    socketPair pair;
    auto client = listener(pair);
    ASSERT_EQ(pump(*client, pair.peer), header21() + text(messages[0]));

    for (size_t i = 1; i < messages.size(); ++i)
        write(source, messages[i]);
    std::string expected;
    for (size_t i = static_cast<size_t>(c.firstExpected); i < messages.size(); ++i)
        expected += text(messages[i]);
    EXPECT_EQ(pump(*client, pair.peer), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FramedFallenBehind,
                         testing::Values(behindCase{"AtTheMargin", 0, 1}, behindCase{"BeyondTheMargin", 4, 3}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FramedListener, KickedListenerEndsAndLeavesTheStatistics)
{
    framedSource(1, setup());
    socketPair pair;
    auto client = listener(pair);
    drive(*client);
    EXPECT_EQ(stats::totalListeners(), 1u);
    client->kick();
    EXPECT_TRUE(client->timeSlice().m_done);
    EXPECT_TRUE(log.waitFor("I " + prefix + " kicked"));
    client.reset();
    EXPECT_EQ(stats::totalListeners(), 0u);
    EXPECT_TRUE(pair.peerSeesClose());
}

TEST_F(FramedListener, DeadStreamEndsTheListenerSilently)
{
    framedSource(1, setup());
    socketPair pair;
    auto client = listener(pair);
    drive(*client);
    streamData::killStream(1);
    EXPECT_TRUE(client->timeSlice().m_done);
}

struct waitCase {
    const char *name;
    bool isVersion20;
};

class FramedLiveEdge : public FramedListener, public testing::WithParamInterface<waitCase> {};

// At the live edge the listener names only its own socket (to see the relay
// leave) and waits on its form's ring; a small write goes out within the
// batch delay; a relay that leaves while nothing is sent is noticed.
TEST_P(FramedLiveEdge, WaitsOnItsRingAndSocketUntilTheSourceWrites)
{
    streamData *source = framedSource(1, setup());
    socketPair pair;
    const int socket = pair.ours;
    auto client = listener(pair, GetParam().isVersion20);
    pump(*client, pair.peer);
    const timeSliceResult waiting = client->timeSlice();
    EXPECT_EQ(waiting.m_readSet, std::set<int>{socket});
    EXPECT_TRUE(waiting.m_writeSet.empty());
    streamRing &ring = GetParam().isVersion20 ? source->ring3901() : source->ring3902();
    EXPECT_EQ(waiting.m_dataWait.source, &ring.wakeSource());
    EXPECT_GT(waiting.m_dataWait.threshold, ring.total());

    const bytes message = dataMessage("x");
    write(source, message);
    EXPECT_EQ(pump(*client, pair.peer), text(message));

    socketOps::forgetTCPSocket(pair.peer);
    const std::string failure = handlertest::eventualFailure(*client);
    EXPECT_EQ(failure, prefix + " Remote socket closed while waiting for data");
}

INSTANTIATE_TEST_SUITE_P(Forms, FramedLiveEdge, testing::Values(waitCase{"Version21", false}, waitCase{"Version20", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FramedListener, SilentStreamEndsTheListenerAfterTheSendTimeout)
{
    set("autodumpsourcetime", "1");
    framedSource(1, setup());
    socketPair pair;
    auto client = listener(pair);
    pump(*client, pair.peer);
    const std::string failure = handlertest::eventualFailure(*client);
    EXPECT_EQ(failure.rfind(prefix + " Timeout waiting to send data (", 0), 0u) << failure;
}

// A relaying server of this kind on a relayed stream: held past the send
// time-out while the relay reconnects, ended by it once the relay gives up.
TEST_F(FramedListener, WaitsForTheRelayPastItsSendTimeout)
{
    set("autodumpsourcetime", "1");
    streamData *source = streamData::createStream(1, "", setup(), "up.example", 8002,
                                                  urlComponents("", "8000", "/stream/1/"), "http://up.example:8002/",
                                                  0, true);
    socketPair pair;
    auto client = listener(pair);
    pump(*client, pair.peer);
    streamData::relayWait wait = streamData::releaseSourceForRelay(source);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    EXPECT_NO_THROW(while (std::chrono::steady_clock::now() < until) {
        drive(*client);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    wait.end();
    const std::string failure = coretest::thrownText([&] { client->timeSlice(); });
    EXPECT_EQ(failure.rfind(prefix + " Timeout waiting to send data (", 0), 0u) << failure;
}

TEST_F(FramedListener, PeerGoneEndsTheListener)
{
    streamData *source = framedSource(1, setup());
    socketPair pair;
    auto client = listener(pair);
    pump(*client, pair.peer);
    socketOps::forgetTCPSocket(pair.peer);
    write(source, dataMessage(std::string(3000, 'q')));
    const std::string failure = handlertest::eventualFailure(*client);
    EXPECT_EQ(failure.rfind(prefix + " ", 0), 0u) << failure;
}

// The whole road: listening socket, protocol detection, router, this handler.
TEST_F(FramedListener, ARelayingServerIsHandedOverByTheRouter)
{
    streamData *source = framedSource(1, setup());
    const bytes message = dataMessage(std::string(800, 'r'));
    write(source, message);
    coretest::runnerPool pool(2);
    auto *server = new microServer("127.0.0.1", 0, 0x07);
    const int port = server->boundPort();
    ASSERT_TRUE(threadedRunner::scheduleRunnable(server));

    testSockets::ownedSocket owned(socketOps::createTCPSocketTHROW());
    const int client = owned.fd;
    ASSERT_EQ(socketOps::connectSocket(client, "127.0.0.1", port), 0);
    const std::string request = "GET /stream/1/ HTTP/1.1\r\nUser-Agent: " + relayAgent + "\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const std::string expected = header21() + text(message);
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char chunk[4096];
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < until) {
        pollfd watched{client, POLLIN, 0};
        if (poll(&watched, 1, 100) == 1) {
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<size_t>(n));
        }
    }
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(log.waitForMatch([](const std::string &line) {
        return line.find(" Tarnwell 2 client connection accepted. " + relayAgent) != std::string::npos;
    }));
    pool.stopAll();
}

} // namespace
