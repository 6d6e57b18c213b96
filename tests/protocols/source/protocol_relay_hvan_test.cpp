// The framed relay stream: its set-up from the upstream's headers as a
// table, then the task on a local socket pair against the real stream
// store: audio, reassembled and passed-through metadata, the replies to
// unknown messages, and the limits of messages and reassembly.
#include "protocols/source/protocol_relay_hvan.h"

#include "core/hvanMessage.h"
#include "core/streamData.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/relayTestSupport.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using coretest::optionScope;
using handlertest::drive;

namespace {

// The number 50 stands both here and inside the prefix text, and handOver receives it as the
// stream id. Changing one means changing the other, since the expected log lines and failure texts
// below are built from prefix.
constexpr uint32_t sid = 50;
const std::string prefix = "[RELAY up.example:8002/relay sid=50]";

// Serves both ways: it builds what the upstream sends and the exact reply bytes the relay is
// expected to write back.
std::string framed(uint16_t type, const std::string &payload)
{
    std::vector<uint8_t> out;
    formMessage(payload.data(), payload.size(), type, out);
    return std::string(out.begin(), out.end());
}

// One numbered part of a metadata message.
std::string part(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string &bytes)
{
    // Three big-endian 16-bit numbers precede the bytes: id, span (how many parts) and index,
    // which counts from 1. Part 1 of 2 of message 7 starts 00 07 00 02 00 01. The six bytes are
    // part of the framed payload, not of the framing.
    uint8_t header[6];
    writeBigEndian16(id, header);
    writeBigEndian16(span, header + 2);
    writeBigEndian16(index, header + 4);
    return framed(type, std::string(header, header + 6) + bytes);
}

// Nothing is escaped, so an artist or title holding markup characters would yield broken XML. The
// title element comes first in the document, while the relay's title reads artist first.
std::string songXml(const std::string &artist, const std::string &title)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>" + title + "</TIT2><TPE1>" + artist +
           "</TPE1></metadata>";
}

// The base that tests copy and alter. With these values the set-up succeeds, class type 7000
// giving audio/mpeg, so a test that changes one header sees the effect of that header alone.
const textMap framed21Headers{{"content-type", "misc/halvane"},       {"server", "Halvane/2.1 Tarnwell 2.0"},
                              {"halvane-max-msg", "16377"},           {"halvane-bitrate", "128000"},
                              {"halvane-title", "Upstream Station"}, {"halvane-genre", "Jazz"},
                              {"halvane-url", "http://up.invalid/"}, {"halvane-class-type", "7000"},
                              {"icy-pub", "1"}};

// ---- Set-up from the headers.

struct setupCase {
    // Becomes the suffix of the test's name through the generator at the end of the table, so it
    // must be unique and made of letters and digits only.
    const char *name;
    int type;                       // 1: version 2.0, 2: version 2.1
    textMap changes;                // over framed21Headers; an empty value removes the header
    std::string failure;            // "" when the set-up is taken
    std::string mimeType;
    // Rows that expect a failure carry zeros here and an empty type; the test returns before
    // comparing them.
    int avgBitrate, maxBitrate, maxPayload;
};

class FramedRelaySetup : public testing::TestWithParam<setupCase> {};

TEST_P(FramedRelaySetup, FromTheResponseHeaders)
{
    const setupCase &c = GetParam();
    textMap headers = framed21Headers;
    // Because an empty value erases the header, a row cannot express a header that is present but
    // empty.
    for (const auto &[name, value] : c.changes) {
        if (value.empty())
            headers.erase(name);
        else
            headers[name] = value;
    }
    streamSetup setup;
    setup.type = c.type;
    std::string failure;
    // Only a runtime_error counts as a refusal whose text is compared. An exception of another
    // type leaves the test body and is reported by the framework as a failure.
    try {
        protocol_relay_hvan::setupFromHeaders(headers, setup);
    } catch (const std::runtime_error &e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, c.failure);
    if (!c.failure.empty())
        return;
    EXPECT_EQ(setup.mimeType, utf8(c.mimeType));
    EXPECT_EQ(setup.avgBitrate, c.avgBitrate);
    EXPECT_EQ(setup.maxBitrate, c.maxBitrate);
    EXPECT_EQ(setup.maxPayloadSize, c.maxPayload);
    EXPECT_EQ(setup.icyName, utf8("Upstream Station"));
    EXPECT_EQ(setup.icyGenre, utf8("Jazz"));
    EXPECT_EQ(setup.icyURL, utf8("http://up.invalid/"));
}

// The payload limit is tried on both sides of each bound: 256 and 16377 are taken, 255 and 16378
// refused. A value of -1 is reported as 4294967295, its unsigned 32-bit form. When halvane-bitrate
// is present it wins over the other two, so 64000 and 96000 still give 128000 twice. The failure
// texts start with a space because the running task puts its log prefix directly in front.
INSTANTIATE_TEST_SUITE_P(
    Table, FramedRelaySetup,
    testing::Values(
        setupCase{"Mpeg", 2, {}, "", "audio/mpeg", 128000, 128000, 16377},
        setupCase{"AacpOf8003", 2, {{"halvane-class-type", "8003"}}, "", "audio/aacp", 128000, 128000, 16377},
        setupCase{"AacpOf8001", 2, {{"halvane-class-type", "8001"}}, "", "audio/aacp", 128000, 128000, 16377},
        setupCase{"Ogg", 2, {{"halvane-class-type", "8004"}}, "", "audio/ogg", 128000, 128000, 16377},
        setupCase{"OtherClassKeepsTheContentType", 2, {{"halvane-class-type", "1234"}}, "", "misc/halvane", 128000,
                  128000, 16377},
        setupCase{"NoClass", 2, {{"halvane-class-type", ""}}, "", "misc/halvane", 128000, 128000, 16377},
        setupCase{"Version20HasNoType", 1, {}, "", "", 128000, 128000, 16377},
        setupCase{"BitrateReplacesBoth",
                  2,
                  {{"halvane-avg-bitrate", "64000"}, {"halvane-max-bitrate", "96000"}},
                  "",
                  "audio/mpeg",
                  128000,
                  128000,
                  16377},
        setupCase{"AvgAndMax",
                  1,
                  {{"halvane-bitrate", ""}, {"halvane-avg-bitrate", "64000"}, {"halvane-max-bitrate", "96000"}},
                  "",
                  "",
                  64000,
                  96000,
                  16377},
        setupCase{"SmallestPayload", 2, {{"halvane-max-msg", "256"}}, "", "audio/mpeg", 128000, 128000, 256},
        setupCase{"NoMaxMsg", 2, {{"halvane-max-msg", ""}}, " Missing Halvane-Max-Msg header", "", 0, 0, 0},
        setupCase{"ZeroMaxMsg", 2, {{"halvane-max-msg", "0"}}, " Bad Halvane-Max-Msg value 0", "", 0, 0, 0},
        setupCase{"TinyMaxMsg", 2, {{"halvane-max-msg", "255"}}, " Bad Halvane-Max-Msg value 255", "", 0, 0, 0},
        setupCase{"HugeMaxMsg", 2, {{"halvane-max-msg", "16378"}}, " Bad Halvane-Max-Msg value 16378", "", 0, 0, 0},
        setupCase{"NegativeMaxMsg", 2, {{"halvane-max-msg", "-1"}}, " Bad Halvane-Max-Msg value 4294967295", "", 0, 0,
                  0},
        setupCase{"NoBitrate", 2, {{"halvane-bitrate", ""}}, " Bad avg bitrate specified (0)", "", 0, 0, 0},
        setupCase{"NoMaxBitrate",
                  2,
                  {{"halvane-bitrate", ""}, {"halvane-avg-bitrate", "64000"}},
                  " Bad max bitrate specified (0)",
                  "",
                  0,
                  0,
                  0}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- The task.

class FramedRelayStream : public testing::Test {
protected:
    FramedRelayStream() : options{{"yp2", "0"}, {"publicserver", "never"}, {"relaydebug", "1"}} {}
    // The tests share one stream id, so a stream left behind would still be there for the next
    // test. This body runs before the members are destroyed, so the options and the log capture
    // are still in force while the streams end.
    ~FramedRelayStream() override { streamData::killAllStreams(); }

    using connection = relaytest::pairedRelay<protocol_relay_hvan>;

    // The task made, not yet run.
    static std::unique_ptr<connection> make(const textMap &headers, bool version20 = false)
    {
        // The connection has to exist first: its handOver supplies what the relay's constructor
        // takes, and it then holds the relay.
        auto c = std::make_unique<connection>();
        c->relay = std::make_unique<protocol_relay_hvan>(version20, c->handOver(sid, "/relay", headers));
        return c;
    }

    // Run up to waiting for the first message.
    static std::unique_ptr<connection> connect(const textMap &headers = framed21Headers, bool version20 = false)
    {
        // Sending nothing still runs the task, which takes it through its set-up. Headers that are
        // refused belong with make() instead, as the expectation here would fail.
        auto c = make(headers, version20);
        EXPECT_FALSE(c->send("").m_done);
        return c;
    }

    // The bytes are copied into the string before the stream is released, so the result does not
    // depend on the ring afterwards. A missing stream gives its own text, which keeps it distinct
    // from a stream that has no audio yet.
    static std::string rawText()
    {
        streamData *stream = streamData::getStream(sid);
        if (!stream)
            return "(no stream)";
        const streamData::ringBuffer raw = stream->getRawRingBuffer();
        std::string text(reinterpret_cast<const char *>(raw.data), raw.total);
        streamData::releaseStream(stream);
        return text;
    }

    // Gives an empty string while the stream exists but no metadata message has completed. As in
    // rawText, each successful getStream is matched by a releaseStream.
    static std::string title()
    {
        streamData *stream = streamData::getStream(sid);
        if (!stream)
            return "(no stream)";
        const std::string text = uniString::toStdString(stream->getIcyMetadata(streamData::liveEdge).first);
        streamData::releaseStream(stream);
        return text;
    }

    // Declared before options, so it is constructed first and destroyed last, and capture spans
    // the lifetime of the option changes.
    logCapture log;
    optionScope options;
};

// The header's 128000 is read back from the stream as 128, so the stream's figure is in thousands.
// The configuration line is matched by its start only; %0A in it is an escaped line break.
TEST_F(FramedRelayStream, ConnectsWithTheUpstreamsDescription)
{
    auto c = connect();
    streamData *stream = streamData::getStream(sid);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streamName(), utf8("Upstream Station"));
    EXPECT_EQ(stream->streamContentType(), utf8("audio/mpeg"));
    EXPECT_EQ(stream->streamMaxPayloadSize(), 16377);
    EXPECT_EQ(stream->streamBitrate(), 128);
    streamData::releaseStream(stream);
    EXPECT_TRUE(log.waitFor("I " + prefix + " Relay connected using Tarnwell 2 protocol"));
    EXPECT_TRUE(log.waitForMatch(
        [](const std::string &line) { return line.rfind("I " + prefix + " Stream configuration type=Tarnwell 2%0A", 0) == 0; }));
    // Destroying the connection takes the relay with it, and that is what brings the disconnect
    // line.
    c.reset();
    EXPECT_TRUE(log.waitFor("I " + prefix + " Tarnwell 2 relay disconnected"));
}

// The version reaches the relay as a constructor argument as well as in the server header, so both
// are changed together.
TEST_F(FramedRelayStream, AVersion20UpstreamSaysHalvane)
{
    textMap headers = framed21Headers;
    headers[utf8("server")] = "Halvane/2.0";
    auto c = connect(headers, true);
    EXPECT_TRUE(log.waitFor("I " + prefix + " Relay connected using Halvane protocol"));
    c.reset();
    EXPECT_TRUE(log.waitFor("I " + prefix + " Halvane relay disconnected"));
}

TEST_F(FramedRelayStream, AudioAndMetadataCutAtEveryOffset)
{
    // The song travels in two parts, with a pass-through message between them and audio around
    // them. Reassembly therefore has to survive other messages arriving in the middle. The leading
    // "junk" has to be skipped to reach the first message.
    const std::string song = songXml("Artist", "Song");
    const std::string input = "junk" + framed(0x7000, "first audio ") + part(0x3902, 7, 2, 1, song.substr(0, 40)) +
                              framed(0x5001, "pass through") + part(0x3902, 7, 2, 2, song.substr(40)) +
                              framed(0x7000, "second audio");
    // Both ends are included: cut 0 and cut input.size() deliver the whole input at once beside an
    // empty send. The cuts in between split the framing, the part headers and the payloads at each
    // possible byte.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        auto c = connect();
        ASSERT_FALSE(c->send(input.substr(0, cut)).m_done) << "cut " << cut;
        ASSERT_FALSE(c->send(input.substr(cut)).m_done) << "cut " << cut;
        EXPECT_EQ(rawText(), "first audio second audio") << "cut " << cut;
        EXPECT_EQ(title(), "StreamTitle='Artist - Song';") << "cut " << cut;
        // A completed message must give up its assembly entry, or finished messages would count
        // towards the limit on pending ones.
        EXPECT_EQ(c->relay->assemblyCount(), 0u);
        c.reset();
        // Without this, the next round's audio would follow this round's in the same stream and
        // the comparison with rawText would fail.
        streamData::killStream(sid);
    }
    EXPECT_TRUE(log.waitFor("I " + prefix + " Got complete metadata message type=3902 id=7 span=2 content=%0A" +
                            uniString::toStdString(Qel_logger::logSafe(utf8(song)))));
}

TEST_F(FramedRelayStream, PassThroughMetadataReachesTheFramedRings)
{
    auto c = connect();
    streamData *stream = streamData::getStream(sid);
    ASSERT_NE(stream, nullptr);
    // Taken from one ring but subtracted from both totals below, so the test relies on the two
    // rings standing at the same total before the send.
    const uint32_t before = stream->getRingBuffer3902().total;
    const std::string passThrough = framed(0x5001, "pass through");
    c->send(passThrough + framed(0x7000, "audio"));
    // The growth equals the framed sizes, not the payload sizes: messages enter these rings with
    // their framing.
    EXPECT_EQ(stream->getRingBuffer3902().total - before, passThrough.size() + framed(0x7000, "audio").size());
    EXPECT_EQ(stream->getRingBuffer3901().total - before, passThrough.size() + framed(0x7000, "audio").size());
    streamData::releaseStream(stream);
}

TEST_F(FramedRelayStream, FragmentsOutOfOrderAndRepeated)
{
    // The XML is 90 characters and the padding 18, so the parts hold 30, 30 and 48. White space
    // after the root element is allowed in XML, so the padding does no harm.
    const std::string song = songXml("A", "One") + "                  ";
    const std::string p1 = song.substr(0, 30), p2 = song.substr(30, 30), p3 = song.substr(60);
    auto c = connect();
    // 1, 3, 2 completes after the third.
    c->send(part(0x3902, 1, 3, 1, p1) + part(0x3902, 1, 3, 3, p3));
    EXPECT_EQ(title(), "");
    c->send(part(0x3902, 1, 3, 2, p2));
    EXPECT_EQ(title(), "StreamTitle='A - One';");

    // 1, 2, 2 keeps only the second 2; then 1 and 3 complete it.
    const std::string other = songXml("B", "Two") + "                  ";
    // A repeated part starts the message afresh: the second part 2 discards both "lost" parts and
    // stays as the only one held. That is why part 1 must be sent again below, and why its arrival
    // is not itself a repeat.
    c->send(part(0x3902, 2, 3, 1, "lost") + part(0x3902, 2, 3, 2, "lost") + part(0x3902, 2, 3, 2, other.substr(30, 30)));
    EXPECT_EQ(c->relay->assemblyCount(), 1u);
    c->send(part(0x3902, 2, 3, 1, other.substr(0, 30)) + part(0x3902, 2, 3, 3, other.substr(60)));
    EXPECT_EQ(title(), "StreamTitle='B - Two';");

    // One ID under two types: two messages.
    c->send(part(0x3901, 3, 2, 1, "x") + part(0x3902, 3, 2, 1, "y"));
    EXPECT_EQ(c->relay->assemblyCount(), 2u);
}

TEST_F(FramedRelayStream, BadMetadataIsLoggedAndTheStreamGoesOn)
{
    auto c = connect();
    // Four different faults: five bytes where the part header needs six, a span of 0, an index of
    // 3 in a span of 2, and a complete single part that is not XML. The audio after them shows
    // that none ends the connection.
    c->send(framed(0x3902, "12345") + part(0x3902, 9, 0, 1, "x") + part(0x3902, 9, 2, 3, "x") +
            part(0x3902, 9, 1, 1, "<not xml") + framed(0x7000, "audio"));
    EXPECT_EQ(rawText(), "audio");
    // The type is printed in decimal in these lines, 14594 being 0x3902, but in hexadecimal in the
    // line for the dropped message.
    EXPECT_TRUE(log.waitFor("E " + prefix +
                            " Badly formed metadata packet type=14594 content of packet is too small payloadsize=5"));
    EXPECT_TRUE(log.waitFor("E " + prefix + " Badly formed metadata packet type=14594 id=9 span=0 index=1"));
    EXPECT_TRUE(log.waitFor("E " + prefix + " Badly formed metadata packet type=14594 id=9 span=2 index=3"));
    EXPECT_TRUE(log.waitForMatch([](const std::string &line) {
        return line.rfind("E " + prefix + " Bad metadata message type=3902 dropped: ", 0) == 0;
    }));
}

// An upstream that completes a message or sends a bad part every few bytes
// gets a few whole lines and then a count, not a line per message.
TEST_F(FramedRelayStream, AFloodOfMetadataIsLoggedAFewLinesThenCounted)
{
    const std::string song = songXml("Artist", "Song");
    std::string flood;
    // Each id adds one message that completes at once and one bad part with span 0, giving 200 of
    // each kind.
    for (uint16_t id = 1; id <= 200; ++id)
        flood += part(0x3902, id, 1, 1, song) + part(0x3902, id, 0, 1, "x");
    auto c = connect();
    ASSERT_FALSE(c->send(flood + framed(0x7000, "audio")).m_done);
    EXPECT_EQ(rawText(), "audio");
    c.reset();
    size_t whole = 0, counted = 0;
    // Each kind is limited separately. Of 200 events 192 are counted, which leaves 8 whole lines
    // per kind; the literal 192 has to follow any change to wholeLinesPerInterval. The interval's
    // length is left out of the match because it depends on timing.
    for (const std::string &line : log.lines()) {
        if (line.rfind("I " + prefix + " Got complete metadata message type=3902", 0) == 0 ||
            line.rfind("E " + prefix + " Badly formed metadata packet type=", 0) == 0)
            ++whole;
        if (line.rfind("I " + prefix + " Got complete metadata message repeated 192 times in the last ", 0) == 0 ||
            line.rfind("E " + prefix + " Badly formed metadata packet repeated 192 times in the last ", 0) == 0)
            ++counted;
    }
    // The flood takes well under the interval; the counts close with the connection.
    EXPECT_EQ(whole, 2 * completedMetadata::wholeLinesPerInterval);
    EXPECT_EQ(counted, 2u);
}

TEST_F(FramedRelayStream, UnknownMessagesAreAnsweredBelow0x2000)
{
    auto c = connect();
    // Three unknown types are sent and all three are logged, in decimal: 4176, 4177 and 8192. The
    // bytes expected back are a single reply, of type 0x1050. Its closing zero byte is part of the
    // payload and is appended by hand, as a string built from a literal stops before it.
    c->send(framed(0x1050, "intro:5") + framed(0x1051, "data") + framed(0x2000, "x") + framed(0x7000, "audio"));
    EXPECT_EQ(handlertest::readAvailable(c->pair.peer, 100),
              framed(0x1050, std::string("NAK:Unsupported packet type") + '\0'));
    EXPECT_EQ(rawText(), "audio");
    EXPECT_TRUE(log.waitFor("E " + prefix + " Unknown or out of sequence packet 4176"));
    EXPECT_TRUE(log.waitFor("E " + prefix + " Unknown or out of sequence packet 4177"));
    EXPECT_TRUE(log.waitFor("E " + prefix + " Unknown or out of sequence packet 8192"));
}

// Bytes the task has not read yet from its socket.
size_t unread(const timeSliceResult &waiting)
{
    // Returns 0 when the task waits on anything but exactly one socket, or when the query fails.
    // The callers test for more than some number of bytes, so such a case fails them instead of
    // passing unnoticed.
    int pending = 0;
    if (waiting.m_readSet.size() != 1 || ioctl(*waiting.m_readSet.begin(), FIONREAD, &pending) != 0)
        return 0;
    return static_cast<size_t>(pending);
}

TEST_F(FramedRelayStream, AFullSocketIsReadASliceAtATime)
{
    auto c = connect();
    std::string audio, messages;
    for (int i = 0; i < 300; ++i) {
        const std::string piece = "audio " + std::to_string(i) + ";";
        audio += piece;
        messages += framed(0x7000, piece);
    }
    // Bytes before a sync byte are read and dropped within the same budget
    // as messages: one slice does not drain them.
    const std::string junk(60000, '\0');
    c->pair.send(junk + messages);
    const timeSliceResult first = relaytest::oneRunnerCall(*c->relay);
    EXPECT_FALSE(first.m_done);
    // More bytes left than the messages take up means that the slice ended while still inside the
    // junk, which is why no audio is there yet.
    EXPECT_GT(unread(first), messages.size());
    EXPECT_EQ(rawText(), "");
    // The bound turns a relay that stops making progress into a failed comparison instead of an
    // endless loop.
    for (int call = 0; call < 100000 && rawText() != audio; ++call)
        relaytest::oneRunnerCall(*c->relay);
    EXPECT_EQ(rawText(), audio);

    // Messages: many in one slice, though not all.
    c->pair.send(messages);
    const timeSliceResult next = relaytest::oneRunnerCall(*c->relay);
    EXPECT_GT(unread(next), 0u);
    // The first ten pieces, "audio 0;" to "audio 9;", are 8 bytes each. Growth beyond 80 bytes
    // thus shows that one slice handled more than ten messages.
    EXPECT_GT(rawText().size(), audio.size() + 10 * 8);
}

TEST_F(FramedRelayStream, AMessagePastTheUpstreamsLimitEndsTheConnection)
{
    textMap headers = framed21Headers;
    headers[utf8("halvane-max-msg")] = "256";
    auto c = connect(headers);
    // The maximum of 263 is the payload limit of 256 plus 7 bytes of framing. The reported 264 is
    // one past that and less than the 300-byte payload, so the relay gives up without taking in
    // the whole message.
    c->pair.send(framed(0x7000, std::string(300, 'a')));
    EXPECT_EQ(handlertest::eventualFailure(*c->relay),
              prefix + " hvan packet is too large [got: 264 bytes, max: 263 bytes]");
    // The connection has not been reset here, so the line comes from the failure itself.
    EXPECT_TRUE(log.waitFor("I " + prefix + " Tarnwell 2 relay disconnected"));
    EXPECT_TRUE(log.waitFor("D protocol_relay"));
}

TEST_F(FramedRelayStream, MessagesThatNeverCompleteEndTheConnection)
{
    auto c = connect();
    std::string firstParts;
    // Each id opens its own entry with part 1 of 2, and no second part follows. Sixteen may wait
    // at once; the seventeenth ends the connection.
    for (uint16_t id = 1; id <= 17; ++id)
        firstParts += part(0x3902, id, 2, 1, "part one");
    c->pair.send(firstParts);
    EXPECT_EQ(handlertest::eventualFailure(*c->relay), prefix + " More than 16 metadata messages awaiting reassembly");
}

TEST_F(FramedRelayStream, BadHeadersFailAndReconnect)
{
    textMap headers = framed21Headers;
    headers.erase(utf8("halvane-max-msg"));
    // Uses make(), since connect() expects the first run to succeed. Bad headers surface when the
    // task runs, not when it is constructed.
    auto c = make(headers);
    EXPECT_EQ(handlertest::eventualFailure(*c->relay), prefix + " Missing Halvane-Max-Msg header");
    EXPECT_TRUE(log.waitFor("D protocol_relay"));
    // The upstream's end of the socket pair must see the close, so a refused set-up does not leave
    // the connection open.
    EXPECT_TRUE(c->pair.peerSeesClose());
}

} // namespace
