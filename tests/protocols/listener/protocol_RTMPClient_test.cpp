// The RTMP listener on a local socket pair, driven the way its runner would:
// the handshake, the exact control messages after connect, the replies to
// createStream, to the commands players send before play and to play, the
// AAC configuration and the frames of the file (or why the file cannot be
// played), the refusals (ban list, riponly, listener limit)
// and every way a connection ends; the work one slice does.
#include "protocols/listener/protocol_RTMPClient.h"

#include "core/banList.h"
#include "core/ripList.h"
#include "core/stats.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/listener/adtsTestFrames.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using coretest::socketPair;
using handlertest::drive;
using bytes = std::vector<uint8_t>;
using adtstest::adtsFrame;
using adtstest::rawData;

namespace {

// The prefix of the connection's log lines and errors, made of the host and port that
// testConnection passes on. Refusals by address use the bare address instead.
const std::string tag = "[DST player.example:5000]";
const char *const peerAddress = "10.1.2.3";

bytes toBytes(const std::string &text) { return bytes(text.begin(), text.end()); }

// Serializes the values as AMF0. The tests use it for the commands they send and for the replies
// they expect, so payloads are compared byte for byte.
bytes amf(std::initializer_list<AMFVal> values)
{
    AMFEncoding list(amfEncoding0);
    for (const AMFVal &value : values)
        list.append(value);
    bytes out;
    list.serialize(out, "");
    return out;
}

AMFVal object(std::initializer_list<std::pair<const char *, AMFVal>> properties)
{
    AMFPropertyMap map;
    for (const auto &[name, value] : properties)
        addProperty(map, name, value);
    return AMFVal::object(map);
}

AMFEncoding decoded(const rtmpMessage &message)
{
    AMFEncoding list(amfEncoding0);
    list.load(message.payload.data(), message.payload.size(), "");
    return list;
}

// Cuts one message with timestamp 0 into chunks. The default of 128 is the size RTMP starts with;
// a larger one is understood only after a Set Chunk Size has gone out on the same connection.
bytes chunked(uint32_t csid, uint32_t msid, uint8_t type, const bytes &payload, uint32_t chunkSize = 128)
{
    bytes out;
    writeChunks(csid, msid, type, 0, chunkSize, payload.data(), payload.size(), out);
    return out;
}

bytes connectCommand(double transaction = 1, bool withEncoding = false)
{
    AMFPropertyMap info;
    addProperty(info, "app", AMFVal("live"));
    addProperty(info, "flashVer", AMFVal("LNX 9,0,124,2"));
    addProperty(info, "tcUrl", AMFVal("rtmp://127.0.0.1/live"));
    if (withEncoding)
        addProperty(info, "objectEncoding", AMFVal(3.0));
    return chunked(3, 0, rtmpType::amf0Command, amf({"connect", transaction, AMFVal::object(info)}));
}

// The payload of an audio message. The first byte is 0xAF whatever the rate and channels, even for
// 48000 Hz mono; the second tells the configuration (0) from a raw frame (1).
bytes audioMessage(uint8_t packetType, const bytes &data)
{
    bytes out = {0xAF, packetType};
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The connection under test with a clock the test can move.
class testConnection : public protocol_RTMPClient {
public:
    explicit testConnection(int socket, const char *address = peerAddress)
        : protocol_RTMPClient(socket, "player.example", address, 5000, 3)
    {
    }
    // Tests add seconds to this instead of sleeping. A now() called while the base class is being
    // constructed does not reach the override below, so the clock starts at the real time.
    time_t clock = time(nullptr);

protected:
    time_t now() const override { return clock; }
};

// The player's end of one connection, and the connection it talks to.
struct player {
    explicit player(const char *address = peerAddress)
        : task(std::make_unique<testConnection>(pair.ours, address))
    {
        pair.ours = -1;   // the task owns it now
    }

    void send(const bytes &b) const { pair.send(std::string(b.begin(), b.end())); }
    // Runs the task first and reads afterwards. If the task throws, what it sent in that run stays
    // unread in the socket; failure() collects it.
    bytes receive()
    {
        drive(*task);
        return toBytes(handlertest::readAvailable(pair.peer, 20));
    }
    // The reader belongs to the player, not to this call, so a message begun in one batch of bytes
    // can be finished by the next. One read gives at most one message, and consumed tells where
    // the next begins.
    std::vector<rtmpMessage> parse(const bytes &got)
    {
        std::vector<rtmpMessage> out;
        size_t consumed = 0;
        for (size_t offset = 0; offset < got.size(); offset += consumed) {
            rtmpMessage message;
            if (reader.read(got.data() + offset, got.size() - offset, consumed, message) ==
                rtmpChunkReader::status::messageReady)
                out.push_back(message);
        }
        return out;
    }
    // The messages that arrive next, read with the player's own reader.
    std::vector<rtmpMessage> messages() { return parse(receive()); }

    // S0 and S1 out, C1 in, S2 out, C2 in; returns S0 + S1 and S2.
    std::pair<bytes, bytes> handshake()
    {
        // The order matters: S0 and S1 must arrive before C1 has been sent. C1 goes out without a
        // C0 byte in front, since the connection takes the handshake up from C1.
        c1.resize(protocol_RTMPClient::handshakeSize);
        // A running pattern (3, 8, 13 and so on) instead of one repeated byte, so an echo shifted
        // by a few bytes would not compare equal.
        for (size_t i = 0; i < c1.size(); ++i)
            c1[i] = static_cast<uint8_t>(i * 5 + 3);
        const bytes s0s1 = receive();
        send(c1);
        const bytes s2 = receive();
        // C2 is filled with 0x11 and so is no echo of S1, yet the connection goes on. Driving the
        // task here takes C2 in before the test sends its first command.
        send(bytes(protocol_RTMPClient::handshakeSize, 0x11));
        drive(*task);
        return {s0s1, s2};
    }

    // Handshake and connect; the connect response is read and dropped.
    void connected()
    {
        handshake();
        send(connectCommand());
        // Four control messages and the _result.
        EXPECT_EQ(messages().size(), 5u);
    }

    // The server has ended its side: everything it sent was read and the
    // next read sees the end.
    bool serverEnded() const
    {
        char byte;
        // Peeking leaves any data in place for the next read. The result is 1 while a byte waits
        // and -1 when nothing has come yet, so 0 can only mean the end of the stream.
        return ::recv(pair.peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
    }

    // Drives until the task fails; what it sent before comes in sent. Like a
    // player, it closes its side once the server has ended its own.
    std::string failure(std::vector<rtmpMessage> &sent)
    {
        // The bound keeps a connection that never fails from hanging the test. A finished playback
        // also ends in an exception, with the text "Test done!", so this serves for good ends as
        // well as for faults.
        for (int i = 0; i < 1000; ++i) {
            try {
                const auto more = messages();
                sent.insert(sent.end(), more.begin(), more.end());
                if (serverEnded())
                    ::shutdown(pair.peer, SHUT_WR);
            } catch (const std::exception &e) {
                // The throw left messages() before it could read the socket, so the replies of the
                // last run are fetched here.
                const auto rest = parse(toBytes(handlertest::readAvailable(pair.peer, 20)));
                sent.insert(sent.end(), rest.begin(), rest.end());
                return e.what();
            }
        }
        return "no failure";
    }

    // Declared before task, because the constructor hands pair.ours to the task and members are
    // initialised in the order of their declaration.
    socketPair pair;
    std::unique_ptr<testConnection> task;
    // Takes messages of up to 1 MiB from the server, far above the 8192 bytes the server accepts
    // from a player.
    rtmpChunkReader reader{"[C]", 1u << 20};
    bytes c1;
};

class RtmpListener : public ::testing::Test {
protected:
    void SetUp() override
    {
        stats::resetForTests();
        // Names the file without creating it. A test that plays has to write it first, unless the
        // missing file is what it checks.
        options.set("rtmpaudiofile", audioFile().c_str());
    }
    void TearDown() override
    {
        stats::resetForTests();
        // The ban and rip lists are global and outlive the fixture. Removing until nothing is
        // found keeps an entry from reaching the next test.
        while (g_banList.remove(peerAddress, 255, 0, true)) {
        }
        while (g_ripList.remove(peerAddress, 0, true)) {
        }
    }

    std::string audioFile() const { return (dir.path() / "audio.aac").string(); }
    void writeAudio(const bytes &content) const
    {
        testSupport::writeFile(audioFile(), std::string(content.begin(), content.end()));
    }
    // frames frames of 400 bytes, 44100 Hz stereo.
    void writeFrames(size_t frames) const
    {
        bytes content;
        for (size_t i = 0; i < frames; ++i) {
            // The seed changes with the frame and wraps after 256. Each frame takes 407 bytes in
            // the file, 7 of them header.
            const bytes frame = adtsFrame(rawData(400, static_cast<uint8_t>(i)));
            content.insert(content.end(), frame.begin(), frame.end());
        }
        writeAudio(content);
    }

    logCapture log;
    coretest::optionScope options;
    testSupport::tempDir dir;
};

TEST_F(RtmpListener, HandshakeSendsS1AndEchoesC1WithItsDelay)
{
    player p;
    const auto [s0s1, s2] = p.handshake();
    ASSERT_EQ(s0s1.size(), 1u + protocol_RTMPClient::handshakeSize);
    EXPECT_EQ(s0s1[0], 3);
    // S1 starts at index 1, after the version byte, so these are its bytes 4 to 7, which the
    // handshake leaves zero. The next check begins at byte 18 of S1; bytes 8 to 17 are left out of
    // the comparison.
    EXPECT_EQ(bytes(s0s1.begin() + 5, s0s1.begin() + 9), bytes(4, 0));
    EXPECT_EQ(bytes(s0s1.begin() + 19, s0s1.end()), bytes(protocol_RTMPClient::handshakeSize - 18, 0));
    ASSERT_EQ(s2.size(), protocol_RTMPClient::handshakeSize);
    EXPECT_EQ(bytes(s2.begin(), s2.begin() + 4), bytes(p.c1.begin(), p.c1.begin() + 4));
    // S2 repeats C1 except for bytes 4 to 7, where the server puts its own time value.
    EXPECT_EQ(bytes(s2.begin() + 8, s2.end()), bytes(p.c1.begin() + 8, p.c1.end()));
    EXPECT_LT(readUInt32BE(s2.data() + 4), 10000u);   // milliseconds from S1 to C1
}

TEST_F(RtmpListener, ConnectGetsTheControlMessagesThenItsResult)
{
    player p;
    p.handshake();
    p.send(connectCommand());
    const bytes got = p.receive();
    // Each message starts with a full 12-byte chunk header: chunk stream 2, three bytes of
    // timestamp, three of length, the type and four of message stream ID. The bytes 0x002625A0 are
    // 2500000.
    const bytes control = {
        0x02, 0, 0, 0, 0, 0, 4, 5, 0, 0, 0, 0, 0x00, 0x26, 0x25, 0xA0,         // window 2500000
        0x02, 0, 0, 0, 0, 0, 5, 6, 0, 0, 0, 0, 0x00, 0x26, 0x25, 0xA0, 0x02,   // peer bandwidth, dynamic
        0x02, 0, 0, 0, 0, 0, 6, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,               // stream begin, stream 0
        0x02, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x80,         // chunk size 128
    };
    ASSERT_GT(got.size(), control.size());
    EXPECT_EQ(bytes(got.begin(), got.begin() + static_cast<long>(control.size())), control);

    // The player's reader starts after the control messages and so misses the Set Chunk Size. That
    // does no harm, since 128 is what it begins with anyway.
    const auto result = p.parse(bytes(got.begin() + static_cast<long>(control.size()), got.end()));
    ASSERT_EQ(result.size(), 1u);   // and nothing else
    EXPECT_EQ(result[0].chunkStreamId, 3u);
    EXPECT_EQ(result[0].messageStreamId, 0u);
    EXPECT_EQ(result[0].type, rtmpType::amf0Command);
    EXPECT_EQ(result[0].timestamp, 0u);
    AMFPropertyMap data;
    addProperty(data, "version", AMFVal("FMS/3,5,3,824a"));
    EXPECT_EQ(result[0].payload,
              amf({"_result", 1.0, object({{"capabilities", 127.0}, {"fmsVer", "FMS/3,5,3,824a"}, {"mode", 1.0}}),
                   object({{"clientid", 795525197.0},
                           {"code", "NetConnection.Connect.Success"},
                           {"data", AMFVal::ecmaArray(data)},
                           {"description", "Connection succeeded."},
                           {"level", "status"},
                           {"objectEncoding", 0.0}})}));
}

TEST_F(RtmpListener, ConnectEchoesTheObjectEncodingAndMayComeAgain)
{
    player p;
    p.handshake();
    p.send(connectCommand(1, true));
    const auto replies = p.messages();
    ASSERT_EQ(replies.size(), 5u);
    // Value 3 is the information object, after the name, the transaction and the server
    // properties. A player that sends no objectEncoding gets 0 there, as the test above expects.
    EXPECT_EQ(findProperty(decoded(replies[4]).getValue(3).getObject(), "objectEncoding")->getNumber(), 3);
    // The second connect carries transaction 1 again and gets the full set of five messages, not
    // just a result.
    p.send(connectCommand());
    EXPECT_EQ(p.messages().size(), 5u);
}

TEST_F(RtmpListener, CreateStreamAndPlayInOneReadAreBothAnswered)
{
    // Two frames (48000 Hz mono, the second with a CRC), then a frame cut short.
    const bytes first = rawData(300, 1), second = rawData(2000, 2);
    // The frames take 307, 2009 and 57 bytes. Cutting 10 off the end leaves 47 bytes of the third,
    // the number the warning has to name.
    bytes file = adtsFrame(first, 3, 1);
    for (const bytes &frame : {adtsFrame(second, 3, 1, true), adtsFrame(rawData(50, 3), 3, 1)})
        file.insert(file.end(), frame.begin(), frame.end());
    file.resize(file.size() - 10);
    writeAudio(file);
    player p;
    p.connected();
    bytes both = chunked(3, 0, rtmpType::amf0Command, amf({"createStream", 2.0, AMFVal()}));
    // Chunk stream 8 and message stream 1 differ from those of createStream, so the test can tell
    // that play is answered on the streams it came on.
    const bytes play = chunked(8, 1, rtmpType::amf0Command, amf({"play", 0.0, AMFVal(), "stream"}));
    both.insert(both.end(), play.begin(), play.end());
    p.send(both);

    std::vector<rtmpMessage> sent;
    EXPECT_EQ(p.failure(sent), "Test done!");
    // One reply to createStream, then the start status, the header data, the configuration, two
    // whole frames and the stop status.
    ASSERT_EQ(sent.size(), 7u);
    // Each reply carries only its own step.
    EXPECT_EQ(sent[0].chunkStreamId, 3u);
    EXPECT_EQ(sent[0].payload, amf({"_result", 2.0, AMFVal(), 1.0}));
    for (size_t i = 1; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].chunkStreamId, 8u);
        EXPECT_EQ(sent[i].messageStreamId, 1u);
    }
    EXPECT_EQ(sent[1].type, rtmpType::amf0Command);
    EXPECT_EQ(sent[1].payload, amf({"onStatus", 0.0, AMFVal(),
                                    object({{"code", "NetStream.Play.Start"},
                                            {"description", "Started playing."},
                                            {"level", "status"}})}));
    EXPECT_EQ(sent[2].type, rtmpType::amf0Data);
    AMFPropertyMap header;
    addProperty(header, "content-type", AMFVal("audio/aacp"));
    addProperty(header, "protocol", AMFVal("ICY"));
    EXPECT_EQ(sent[2].payload, amf({"onHeaderData", AMFVal::ecmaArray(header)}));
    EXPECT_EQ(sent[1].timestamp, sent[2].timestamp);

    // The configuration (AAC LC, index 3, one channel), then each frame
    // without its header (and CRC), stamped 1024 samples apart.
    for (size_t i = 3; i < 6; ++i)
        EXPECT_EQ(sent[i].type, rtmpType::audio);
    // Object type 2, rate index 3 and one channel pack as 00010 0011 0001 000, which is 0x11 0x88.
    // Players need this before the first frame, as the frames are sent without their headers.
    EXPECT_EQ(sent[3].payload, audioMessage(0, {0x11, 0x88}));
    EXPECT_EQ(sent[4].payload, audioMessage(1, first));
    EXPECT_EQ(sent[5].payload, audioMessage(1, second));
    const uint32_t start = sent[1].timestamp;
    EXPECT_EQ(sent[3].timestamp, start);
    EXPECT_EQ(sent[4].timestamp, start);
    // Times are whole milliseconds, rounded down: 1024 samples at 48000 Hz last 21.33 ms, and two
    // frames 42.67 ms. The stop status at start + 42 therefore marks the end of the second frame,
    // not its beginning.
    EXPECT_EQ(sent[5].timestamp, start + 21);   // 1024 / 48000 s
    // The cut frame is not sent; the stop status comes at the end of the audio.
    EXPECT_EQ(sent[6].payload, amf({"onStatus", 0.0, AMFVal(),
                                    object({{"code", "NetStream.Play.Stop"},
                                            {"description", "Stopped playing."},
                                            {"level", "status"}})}));
    EXPECT_EQ(sent[6].timestamp, start + 42);
    EXPECT_TRUE(log.waitFor("I " + tag + " RTMP client connection accepted."));
    EXPECT_TRUE(log.waitFor("W " + tag + " The audio file " + audioFile() +
                            " ends inside a frame; its last 47 bytes are not sent"));
}

TEST_F(RtmpListener, AFileThatIsNotAdtsAacEndsTheConnectionWithItsReason)
{
    // The second byte, 0xFB, has the sync bits in place but layer bits of 1, so the file passes as
    // far as the sync word and is refused for its layer.
    bytes mp3 = {0xFF, 0xFB, 0x90, 0x64, 0, 0, 0};
    mp3.resize(417, 0x55);
    bytes changing = adtsFrame(rawData(100, 1));
    // Same rate but one channel instead of two. The first frame takes 107 bytes, so the change is
    // reported at byte 107.
    const bytes mono = adtsFrame(rawData(100, 2), 4, 1);
    changing.insert(changing.end(), mono.begin(), mono.end());
    const struct {
        const char *name;
        bytes content;
        std::string reason;
    } cases[] = {
        {"empty", {}, " holds no AAC frame"},
        {"text", toBytes("not audio at all"), " is not ADTS AAC: no ADTS sync word at byte 0"},
        {"MP3", mp3, " is not ADTS AAC: layer 1 is not ADTS (0) at byte 0"},
        {"a change of channels", changing, " is not ADTS AAC: the AAC configuration changes at byte 107"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writeAudio(c.content);
        // Each case needs a connection of its own, since the failure ends it. The file is written
        // before the play command that opens it.
        player p;
        p.connected();
        p.send(chunked(3, 1, rtmpType::amf0Command, amf({"play", 0.0, AMFVal(), "x"})));
        std::vector<rtmpMessage> sent;
        EXPECT_EQ(p.failure(sent), tag + " The audio file " + audioFile() + c.reason);
    }
}

TEST_F(RtmpListener, AtTheEndTheServerEndsItsSideAndWaitsForThePlayer)
{
    writeFrames(1);
    player p;
    p.connected();
    p.send(chunked(3, 1, rtmpType::amf0Command, amf({"play", 0.0, AMFVal(), "x"})));
    const auto sent = p.messages();
    ASSERT_EQ(sent.size(), 5u);   // status, header data, configuration, one frame, stop status
    // The server ends its sending side but keeps the task, so that it can go on reading. Unlike
    // failure(), this test leaves the player's side open and lets the linger time run out.
    EXPECT_TRUE(p.serverEnded());
    // What the player still sends is taken, so the close does not reset the
    // connection under replies it has not read.
    p.send(chunked(3, 1, rtmpType::amf0Command, amf({"deleteStream", 0.0, AMFVal(), 1.0})));
    EXPECT_FALSE(drive(*p.task).m_done);
    // One second short of the limit the task still waits; at exactly closeLingerSeconds it ends,
    // with the same text as when the player closes first.
    p.task->clock += protocol_RTMPClient::closeLingerSeconds - 1;
    EXPECT_FALSE(drive(*p.task).m_done);
    p.task->clock += 1;
    EXPECT_EQ(coretest::thrownText([&] { drive(*p.task); }), "Test done!");
}

TEST_F(RtmpListener, CommandsBeforePlayAreAnsweredWhenAwaitedElseIgnored)
{
    player p;
    p.connected();
    p.send(chunked(3, 0, rtmpType::amf0Command, amf({"releaseStream", 2.0, AMFVal(), "stream"})));
    auto replies = p.messages();
    ASSERT_EQ(replies.size(), 1u);
    // The reply holds a null and no further value, unlike the one to createStream, which adds the
    // stream ID.
    EXPECT_EQ(replies[0].payload, amf({"_result", 2.0, AMFVal()}));

    // Transaction 0 means the player awaits no answer, and _checkbw comes with no transaction at
    // all. Neither may fail the connection or draw a reply.
    p.send(chunked(3, 0, rtmpType::amf0Command, amf({"FCSubscribe", 0.0, AMFVal(), "stream"})));
    p.send(chunked(3, 0, rtmpType::amf0Command, amf({"_checkbw"})));
    EXPECT_TRUE(p.messages().empty());

    // The control messages players send on their way are taken too.
    p.send(chunked(2, 0, rtmpType::userControl, {0, 3, 0, 0, 0, 0, 0, 0, 0x01, 0x2C}));
    p.send(chunked(2, 0, rtmpType::windowAckSize, {0, 0x26, 0x25, 0xA0}));
    p.send(chunked(2, 0, rtmpType::acknowledgement, {0, 0, 0, 1}));
    p.send(chunked(2, 0, rtmpType::abortMessage, {0, 0, 0, 3}));
    p.send(chunked(3, 0, rtmpType::amf0Command, amf({"getStreamLength", 3.0, AMFVal(), "stream"})));
    replies = p.messages();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload, amf({"_result", 3.0, AMFVal()}));
}

TEST_F(RtmpListener, ASliceRunsAFewDozenStepsThenLeavesTheRunnerToTheOthers)
{
    player p;
    p.connected();
    // More messages without a reply than one slice may take, then a command.
    bytes input;
    for (uint8_t i = 0; i < 200; ++i) {
        const bytes ack = chunked(2, 0, rtmpType::acknowledgement, {0, 0, 0, i});
        input.insert(input.end(), ack.begin(), ack.end());
    }
    const bytes command = chunked(3, 0, rtmpType::amf0Command, amf({"createStream", 4.0, AMFVal()}));
    input.insert(input.end(), command.begin(), command.end());
    p.send(input);

    // Results asking to run again in a row are one slice of the runner.
    unsigned inARow = 0, yields = 0;
    for (int i = 0; i < 100000; ++i) {
        // Calls timeSlice directly instead of drive, because the results between the steps are
        // what is being checked.
        const timeSliceResult result = p.task->timeSlice();
        ASSERT_FALSE(result.m_done);
        if (result.m_runAgain) {
            // Counts the run of results that ask for another step. It must break off before it
            // reaches stepsPerSlice, or one busy player could hold the runner.
            ASSERT_LT(++inARow, protocol_RTMPClient::stepsPerSlice);
            continue;
        }
        inARow = 0;
        ASSERT_EQ(result.m_readSet.size(), 1u);             // its socket
        // A timeout of one microsecond means that the task gives way with work left. It returns
        // almost at once, but the other tasks get their turn in between.
        if (timeoutMicroseconds(result) != 1)
            break;   // all taken: it waits for the player
        ++yields;
    }
    // With 200 messages and a few dozen steps in a slice, the task must have given way several
    // times before it reached the command.
    EXPECT_GE(yields, 3u);
    const auto replies = p.parse(toBytes(handlertest::readAvailable(p.pair.peer, 20)));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload, amf({"_result", 4.0, AMFVal(), 1.0}));
}

// A Set Chunk Size of the largest size, then the message.
bytes largeChunks(const bytes &message)
{
    bytes out = chunked(2, 0, rtmpType::setChunkSize, {0, 0xFF, 0xFF, 0xFF});
    out.insert(out.end(), message.begin(), message.end());
    return out;
}

// The tcUrl is there so that a connect built from this has what it needs and can be refused only
// for its number of values.
AMFVal manyProperties(size_t count)
{
    AMFPropertyMap map;
    addProperty(map, "tcUrl", AMFVal("rtmp://127.0.0.1/live"));
    for (size_t i = 0; i < count; ++i)
        addProperty(map, utf8("p" + std::to_string(i)), AMFVal());
    return AMFVal::object(map);
}

TEST_F(RtmpListener, ASetChunkSizeAppliesToWhatFollows)
{
    player p;
    p.handshake();
    p.send(chunked(2, 0, rtmpType::setChunkSize, {0, 0, 0x10, 0}));
    AMFPropertyMap info;
    // 300 characters make the command longer than 128 bytes. Sent as one chunk, it would be
    // misread under the old size, which expects a new chunk header after the first 128.
    addProperty(info, "tcUrl", AMFVal(utf8(std::string(300, 'u'))));
    p.send(chunked(3, 0, rtmpType::amf0Command, amf({"connect", 1.0, AMFVal::object(info)}), 4096));
    EXPECT_EQ(p.messages().size(), 5u);

    // A command of the longest length taken, in one chunk of the largest size.
    AMFPropertyMap longest;
    // The 33 bytes are the rest of the command: 10 for the name, 9 for the transaction, 1 for the
    // object marker, 7 for the key, 3 in front of the string and 3 for the object's end.
    addProperty(longest, "tcUrl", AMFVal(utf8(std::string(protocol_RTMPClient::maxMessageLength - 33, 'u'))));
    const bytes command = amf({"connect", 1.0, AMFVal::object(longest)});
    ASSERT_EQ(command.size(), protocol_RTMPClient::maxMessageLength);
    p.send(largeChunks(chunked(3, 0, rtmpType::amf0Command, command, 0xFFFFFF)));
    EXPECT_EQ(p.messages().size(), 5u);
}

struct faultCase {
    const char *name;
    bytes message;
    std::string error;
};

TEST_F(RtmpListener, FaultsEndTheConnectionWithTheirText)
{
    AMFPropertyMap noTcUrl;
    addProperty(noTcUrl, "app", AMFVal("live"));
    // Faults come from different layers: the chunk reader refuses lengths, the AMF reader counts
    // and types, the connection what it cannot handle. The huge message is a bare chunk header for
    // 0x100000 bytes, refused before any payload arrives. The 257 nulls and the 300 properties
    // (about 2 KB) stay under the 8192-byte limit, so it is the limit on values that stops them.
    const faultCase cases[] = {
        {"transaction 2", connectCommand(2), tag + " Unexpected transaction number. Wanted 1, got 2"},
        {"no tcUrl", chunked(3, 0, 20, amf({"connect", 1.0, AMFVal::object(noTcUrl)})),
         tag + " Connect command has no tcUrl value."},
        {"no info", chunked(3, 0, 20, amf({"connect", 1.0})), "AMFEncoding::getValue(2) out of range"},
        {"no name", chunked(3, 0, 20, amf({1.0})), "AMFVal type error. Wanted string but type is 0"},
        {"bad AMF", chunked(3, 0, 20, {2, 0, 9, 'a'}), tag + " Insufficient data for AMF0 string marker."},
        {"audio from the player", chunked(4, 1, 8, {0xAF, 1}),
         tag + " state_GotMessage cannot dispatch message type 8"},
        {"AMF3 command", chunked(3, 0, 17, {0, 2, 0, 1, 'x'}),
         tag + " state_GotMessage cannot dispatch message type 17"},
        {"ping response", chunked(2, 0, 4, {0, 7, 0, 0, 0, 0}),
         tag + " User control message type 7 is not supported."},
        {"short user control", chunked(2, 0, 4, {0}), tag + " User control message has insufficient data."},
        {"short buffer length", chunked(2, 0, 4, {0, 3, 0, 0, 0, 0, 0, 0, 1}),
         tag + " Set Buffer user control message has insufficient data."},
        {"short window", chunked(2, 0, 5, {0, 0, 1}),
         tag + " Bad payload size for Window Acknowledgement message, got 3 expected 4."},
        {"chunk size 0", chunked(2, 0, 1, {0, 0, 0, 0}), tag + " Set Chunk Size 0 is out of range (1 to 16777215)"},
        {"huge message", {0x03, 0, 0, 0, 0x10, 0, 0, 20, 0, 0, 0, 0},
         tag + " message length 1048576 on chunk stream ID 3 is over the limit of 8192 bytes"},
        // The largest chunk size, then 64 KiB of null markers in one chunk.
        {"64 KiB command of nulls", largeChunks(chunked(3, 0, 20, bytes(65536, 5), 0xFFFFFF)),
         tag + " message length 65536 on chunk stream ID 3 is over the limit of 8192 bytes"},
        {"command of too many values", chunked(3, 0, 20, bytes(AMFVal::maxValues + 1, 5)),
         tag + " AMF data holds more than 256 values"},
        {"connect of too many properties", chunked(3, 0, 20, amf({"connect", 1.0, manyProperties(300)})),
         tag + " AMF data holds more than 256 values"},
    };
    for (const faultCase &c : cases) {
        SCOPED_TRACE(c.name);
        player p;
        p.handshake();
        p.send(c.message);
        std::vector<rtmpMessage> sent;
        EXPECT_EQ(p.failure(sent), c.error);
        // No connect has been answered at this point, so a fault must end the connection without a
        // reply, not even the control messages.
        EXPECT_TRUE(sent.empty());
    }
}

TEST_F(RtmpListener, BannedAndUnreservedAddressesAreClosedAtOnce)
{
    g_banList.add(peerAddress, 255, "test", 0);
    {
        player banned;
        // One slice is enough, and the player gets no S0 or S1: the address is checked before
        // anything is sent.
        EXPECT_TRUE(banned.task->timeSlice().m_done);
        banned.task.reset();
        EXPECT_TRUE(banned.pair.peerSeesClose());
        EXPECT_TRUE(handlertest::readAvailable(banned.pair.peer, 0).empty());
    }
    EXPECT_TRUE(log.waitFor(std::string("I [") + peerAddress + "] IP in ban list. Disconnecting"));

    options.set("riponly", "1");
    player unreserved("10.9.9.9");
    EXPECT_TRUE(unreserved.task->timeSlice().m_done);
    EXPECT_TRUE(log.waitFor("I [10.9.9.9] IP not in rip list. Disconnecting"));

    // A reserved address passes both.
    g_ripList.add(peerAddress, 0);
    player reserved;
    EXPECT_EQ(reserved.receive().size(), 1u + protocol_RTMPClient::handshakeSize);
}

TEST_F(RtmpListener, PlayIsCountedAgainstTheListenerLimit)
{
    // 250 frames of 1024 samples at 44100 Hz are about 5.8 s of audio. After its first messages,
    // first is not driven again and holds the single place until its task is destroyed.
    writeFrames(250);
    options.set("maxuser", "1");
    const bytes playCommand = chunked(3, 1, rtmpType::amf0Command, amf({"play", 0.0, AMFVal(), "x"}));

    player first;
    first.connected();
    first.send(playCommand);
    EXPECT_GE(first.messages().size(), 2u);
    EXPECT_EQ(stats::totalListeners(), 1u);

    player second;
    // Connecting is not limited; the place is claimed at play. The refused player therefore gets
    // through connect and is told why in a status message before the server ends its side.
    second.connected();
    second.send(playCommand);
    const auto refusal = second.messages();
    ASSERT_EQ(refusal.size(), 1u);
    EXPECT_EQ(refusal[0].payload, amf({"onStatus", 0.0, AMFVal(),
                                       object({{"code", "NetStream.Play.Failed"},
                                               {"description", "This server has reached its user limit"},
                                               {"level", "error"}})}));
    EXPECT_TRUE(second.serverEnded());
    ::shutdown(second.pair.peer, SHUT_WR);
    // A refused connection finishes with m_done once the player has closed, where a finished
    // playback ends in an exception.
    EXPECT_TRUE(drive(*second.task).m_done);
    EXPECT_TRUE(log.waitFor("E " + tag + " RTMP client connection rejected. Max users reached."));
    // Still 1 after the refused connection is done: it was never counted, so its end must not take
    // away the place first holds.
    EXPECT_EQ(stats::totalListeners(), 1u);

    first.task.reset();
    EXPECT_EQ(stats::totalListeners(), 0u);
    // The text after the bracket varies from run to run, so only the start of the line is
    // compared.
    EXPECT_TRUE(log.waitForMatch([](const std::string &line) {
        return line.rfind("I " + tag + " RTMP client connection closed (", 0) == 0;
    }));
}

TEST_F(RtmpListener, ListenerTimeAndKickEndTheConnection)
{
    // The option is in minutes. At exactly 60 seconds the connection stays, and at 61 it ends,
    // even though the player has not finished the handshake.
    options.set("listenertime", "1");
    player timed;
    EXPECT_FALSE(drive(*timed.task).m_done);
    timed.task->clock += 60;
    EXPECT_FALSE(drive(*timed.task).m_done);
    timed.task->clock += 1;
    EXPECT_TRUE(timed.task->timeSlice().m_done);
    EXPECT_TRUE(log.waitFor("I " + tag + " listener time exceeded."));

    player kicked;
    EXPECT_FALSE(drive(*kicked.task).m_done);
    // The kick takes effect at the next slice, which reports the task as done without waiting for
    // the player.
    kicked.task->kick();
    EXPECT_TRUE(kicked.task->timeSlice().m_done);
    EXPECT_TRUE(log.waitFor("I " + tag + " kicked"));
}

TEST_F(RtmpListener, AMissingAudioFileIsNamed)
{
    player p;
    p.connected();
    p.send(chunked(3, 1, rtmpType::amf0Command, amf({"play", 0.0, AMFVal(), "x"})));
    std::vector<rtmpMessage> sent;
    EXPECT_EQ(p.failure(sent), tag + " Could not open the audio file " + audioFile());
    // The file is opened after play has been answered, so the player has already been told that
    // playing started when the open fails.
    EXPECT_EQ(sent.size(), 2u);   // the status and the header data went out first
}

} // namespace
