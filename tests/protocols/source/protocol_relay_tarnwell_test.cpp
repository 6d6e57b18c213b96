// The ICY relay stream on a local socket pair against the real stream
// store: audio and metadata blocks split at every offset, the interval
// rules, the title rules, and what a lost upstream and a killed stream do.
#include "protocols/source/protocol_relay_tarnwell.h"

#include "core/streamData.h"
#include "tests/core/coreTestSupport.h"
#include "tests/core/storeTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/relayTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using coretest::optionScope;
using handlertest::drive;

namespace {

// The same id is written out in the prefix below and in the per-stream keys ending in _40 that
// tests pass to load(), so all of them must change together.
constexpr uint32_t sid = 40;
const std::string prefix = "[RELAY up.example:8002/live sid=40]";

// One metadata block as an ICY server sends it: the length byte and the
// text padded with zeros to the next 16 bytes (nothing for an empty text).
std::string block(const std::string &text)
{
    // Rounds the length up to whole units of 16: the 20 bytes of "StreamTitle='A - B';" give (20 +
    // 15) / 16 = 2 units, so 33 bytes with the length byte. The count must fit in one byte, which
    // limits a text to 255 * 16 = 4080 bytes.
    const size_t units = (text.size() + 15) / 16;
    std::string out(1, static_cast<char>(units));
    out += text;
    out.resize(1 + 16 * units, '\0');
    return out;
}

// Another seed shifts the run of 23 values, so pieces that are lost, doubled or swapped show up
// when the audio is compared.
std::string audioBytes(size_t count, char seed)
{
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += static_cast<char>(seed + i % 23);
    return out;
}

// Copies from the start of the buffer up to the total count, which gives the audio in order as
// long as it has not wrapped round the ring.
std::string rawText(streamData &stream)
{
    const streamData::ringBuffer raw = stream.getRawRingBuffer();
    return std::string(reinterpret_cast<const char *>(raw.data), raw.total);
}

// The position counts audio bytes with the metadata blocks left out; streamData::liveEdge asks for
// the newest title.
std::string titleAt(streamData &stream, uint32_t position)
{
    return uniString::toStdString(stream.getIcyMetadata(position).first);
}

class IcyRelayStream : public testing::Test {
protected:
    IcyRelayStream() : options{{"yp2", "0"}, {"publicserver", "never"}, {"relaydebug", "1"}} {}
    // The stream store is global, so streams left by a test are killed here, while log and options
    // still exist.
    ~IcyRelayStream() override { streamData::killAllStreams(); }

    using connection = relaytest::pairedRelay<protocol_relay_tarnwell>;

    // Builds the relay without driving it. A test that needs the stream or the interval in place
    // before any data calls send("") first.
    std::unique_ptr<connection> connect(const textMap &headers, uint32_t id = sid)
    {
        auto c = std::make_unique<connection>();
        c->relay = std::make_unique<protocol_relay_tarnwell>(c->handOver(id, "/live", headers));
        return c;
    }

    // A stream made afresh for each pass of a loop.
    static void forgetStream(std::unique_ptr<connection> &c)
    {
        // The relay goes first, so it ends by its own destruction and not by finding its stream
        // killed. Killing the stream then frees the id of old audio and titles for the next pass.
        c.reset();
        streamData::killStream(sid);
    }

    static textMap icyHeaders(const std::string &metaint)
    {
        textMap headers{{"content-type", "audio/mpeg"}, {"icy-name", "Upstream"}, {"icy-br", "128"}};
        // An empty string leaves the header out altogether, which is a different case from sending
        // "0".
        if (!metaint.empty())
            headers[utf8("icy-metaint")] = metaint;
        return headers;
    }

    // Per-stream settings come from a file: setting them by key names only
    // a few of them per stream.
    static void load(const std::string &text)
    {
        // A failed assertion returns from this helper but not from the test that called it.
        testSupport::tempDir dir;
        ASSERT_TRUE(g_config.load(dir.writeFile("tw.conf", "yp2=0\nrelaydebug=1\n" + text).string()));
    }

    logCapture log;
    optionScope options;
};

TEST_F(IcyRelayStream, AudioAndTitlesSplitAtEveryOffset)
{
    // With an interval of 40, a, b and c each fill one interval and d leaves the fourth open, so
    // 130 bytes of audio must remain once the blocks at 40, 80 and 120 are taken out.
    const std::string a = audioBytes(40, 'a'), b = audioBytes(40, 'b'), c = audioBytes(40, 'c');
    const std::string d = audioBytes(10, 'd');
    const std::string input = a + block("StreamTitle='A - B';") + b + block("") + c +
                              block("StreamTitle='C';StreamUrl='';") + d;
    // The input is 197 bytes long, which makes 198 passes; in the first and the last, one half is
    // empty. Cuts fall on either side of a length byte, inside a title and inside its padding, and
    // the relay has to keep its place across each.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        auto relay = connect(icyHeaders("40"));
        ASSERT_FALSE(relay->send("").m_done);
        ASSERT_FALSE(relay->send(input.substr(0, cut)).m_done) << "cut " << cut;
        ASSERT_FALSE(relay->send(input.substr(cut)).m_done) << "cut " << cut;
        streamData *stream = streamData::getStream(sid);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(rawText(*stream), a + b + c + d) << "cut " << cut;
        EXPECT_EQ(titleAt(*stream, 0), "") << "cut " << cut;
        // Byte 100 lies in c, behind the zero-length block at 80, and still has the first title:
        // an empty block means no change, not an empty title.
        EXPECT_EQ(titleAt(*stream, 100), "StreamTitle='A - B';") << "cut " << cut;
        // The StreamUrl field of the last block is not kept with the title.
        EXPECT_EQ(titleAt(*stream, streamData::liveEdge), "StreamTitle='C';") << "cut " << cut;
        streamData::releaseStream(stream);
        forgetStream(relay);
    }
    EXPECT_TRUE(log.waitFor("I " + prefix + " Relay connected using Tarnwell 1 protocol"));
}

TEST_F(IcyRelayStream, WithoutAPositiveIntervalEverythingIsAudio)
{
    // If the block were taken for metadata, its 33 bytes (length byte, 26 of text, 6 of padding)
    // would be missing from the audio compared below.
    const std::string lookalike = audioBytes(50, 'a') + block("StreamTitle='not a title';") + audioBytes(50, 'b');
    for (const std::string metaint : {"", "0", "-8192", "abc"}) {
        auto relay = connect(icyHeaders(metaint));
        relay->send(lookalike);
        EXPECT_EQ(relay->relay->metadataInterval(), 0u) << "icy-metaint [" << metaint << "]";
        streamData *stream = streamData::getStream(sid);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(rawText(*stream), lookalike) << "icy-metaint [" << metaint << "]";
        EXPECT_EQ(titleAt(*stream, streamData::liveEdge), "");
        streamData::releaseStream(stream);
        forgetStream(relay);
    }
}

TEST_F(IcyRelayStream, LongBlocksAndTheirPadding)
{
    // 0x81 units: a block of 2064 bytes; audio resumes right after it.
    const std::string title = "StreamTitle='" + std::string(2049, 'x') + "';";
    const std::string before = audioBytes(8192, 'a'), after = audioBytes(100, 'b');
    std::string longBlock = block(title);
    // The 13 + 2049 + 2 bytes of the title are exactly 129 units, so this block has no padding.
    // Its length byte has the top bit set and would turn negative if read as a signed char.
    ASSERT_EQ(static_cast<unsigned char>(longBlock[0]), 0x81);
    ASSERT_EQ(longBlock.size(), 1u + 2064u);
    auto relay = connect(icyHeaders("8192"));
    // The 100 bytes of after and 8092 bytes of before add up to the second interval of 8192, which
    // puts the next block where the relay looks for one.
    relay->send(before + longBlock + after + before.substr(0, 8092) + block("StreamTitle='A - B';") + after);
    streamData *stream = streamData::getStream(sid);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(rawText(*stream), before + after + before.substr(0, 8092) + after);
    EXPECT_EQ(titleAt(*stream, 8192), title);
    EXPECT_EQ(titleAt(*stream, streamData::liveEdge), "StreamTitle='A - B';");
    streamData::releaseStream(stream);
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. The block is the bare text; the test adds the length byte and the padding.
struct titleCase {
    const char *name;
    std::string block;
    std::string title;     // "" when none is taken
    std::string logLine;   // "" when none is checked
};

class IcyRelayTitle : public IcyRelayStream, public testing::WithParamInterface<titleCase> {};

TEST_P(IcyRelayTitle, IsTakenFromTheBlock)
{
    const titleCase &t = GetParam();
    auto relay = connect(icyHeaders("64"));
    EXPECT_FALSE(relay->send(audioBytes(64, 'a') + block(t.block) + audioBytes(8, 'b')).m_done);
    streamData *stream = streamData::getStream(sid);
    ASSERT_NE(stream, nullptr);
    // An empty title in the row stands for no stored title at all. A block that sets an empty
    // title stores "StreamTitle='';" instead, so it has a test of its own.
    EXPECT_EQ(titleAt(*stream, streamData::liveEdge), t.title.empty() ? "" : "StreamTitle='" + t.title + "';");
    // The relay goes on either way.
    EXPECT_EQ(rawText(*stream), audioBytes(64, 'a') + audioBytes(8, 'b'));
    streamData::releaseStream(stream);
    if (!t.logLine.empty()) {
        EXPECT_TRUE(log.waitFor(t.logLine));
    }
}

// Control bytes are dropped from a title that is taken, but in the error text the carriage return
// and line feed appear as %0D%0A, which keeps the entry on one log line.
INSTANTIATE_TEST_SUITE_P(
    Table, IcyRelayTitle,
    testing::Values(titleCase{"Plain", "StreamTitle='Artist - Song';", "Artist - Song", ""},
                    titleCase{"AfterAnotherField", "StreamUrl='http://x.invalid/';StreamTitle='Song';", "Song", ""},
                    titleCase{"ControlBytesDropped", "StreamTitle='Line\r\nBreak\x07';", "LineBreak", ""},
                    titleCase{"NoTitle", "StreamUrl='x';", "",
                              "E " + prefix + " Bad metadata string [StreamUrl='x';]"},
                    titleCase{"Unterminated", "StreamTitle='open\r\n", "",
                              "E " + prefix + " Bad metadata string [StreamTitle='open%0D%0A]"}),
    [](const auto &info) { return std::string(info.param.name); });

// An upstream sending a block without a title after every byte of audio:
// the first block is logged, cut to a kilobyte, and the others only
// counted, the count logged when the relay ends.
TEST_F(IcyRelayStream, RepeatedBadBlocksAreLoggedOnceThenCounted)
{
    // These 4002 bytes take 251 units, 4016 bytes with the padding, still within the 4080 a block
    // can hold.
    const std::string junk = std::string(4000, 'j') + "\r\n";
    std::string input;
    for (int i = 0; i < 50; ++i)
        input += "a" + block(junk);
    auto relay = connect(icyHeaders("1"));
    relay->send(input);
    streamData *stream = streamData::getStream(sid);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(rawText(*stream), std::string(50, 'a'));
    streamData::releaseStream(stream);
    // The relay has to be gone before the log is read, or the second of the two expected lines
    // would not be there yet.
    forgetStream(relay);

    std::vector<std::string> bad;
    for (const std::string &line : log.lines())
        if (line.find(" Bad metadata string") != std::string::npos)
            bad.push_back(line);
    ASSERT_EQ(bad.size(), 2u);
    EXPECT_EQ(bad[0], "E " + prefix + " Bad metadata string [" + std::string(1024, 'j') + "... (4002 bytes)]");
    // The first of the 50 blocks has its own line, which leaves 49. What follows the text varies
    // with time, so rfind(text, 0) checks only that the line starts with it.
    EXPECT_EQ(bad[1].rfind("E " + prefix + " Bad metadata string repeated 49 times in the last ", 0), 0u) << bad[1];
}

TEST_F(IcyRelayStream, ABlockLongerThanTheIntervalIsTaken)
{
    // A block is 0 to 4080 bytes whatever the interval.
    const struct {
        const char *metaint;
        size_t interval;
        std::string title;
    } cases[] = {{"16", 16, "longer than sixteen"},
                 {"256", 256, std::string(600, 't')},
                 {"256", 256, std::string(4080 - 16, 'm')}};
    // With 13 bytes before the title and 2 after it, the texts are 34, 615 and 4079 bytes long and
    // make blocks of 48, 624 and 4080 bytes. The last is the largest a length byte can announce.
    for (const auto &c : cases) {
        const std::string text = "StreamTitle='" + c.title + "';";
        const std::string a = audioBytes(c.interval, 'a'), b = audioBytes(c.interval, 'b');
        auto relay = connect(icyHeaders(c.metaint));
        EXPECT_FALSE(relay->send(a + block(text) + b + block("") + audioBytes(5, 'c')).m_done) << c.metaint;
        streamData *stream = streamData::getStream(sid);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(titleAt(*stream, streamData::liveEdge), text) << c.metaint;
        EXPECT_EQ(rawText(*stream), a + b + audioBytes(5, 'c')) << c.metaint;
        streamData::releaseStream(stream);
        forgetStream(relay);
    }
    EXPECT_EQ(log.count("I " + prefix + " Relay disconnected"), 3u);   // only as each is forgotten
    // The tests of a lost upstream wait for this line as the sign of a new relay; here there must
    // be none.
    EXPECT_EQ(log.count("D protocol_relay"), 0u);
}

TEST_F(IcyRelayStream, AnEmptyTitleClearsTheTitleWithoutAnError)
{
    auto relay = connect(icyHeaders("32"));
    relay->send(audioBytes(32, 'a') + block("StreamTitle='Before';") + audioBytes(32, 'b') +
                block("StreamTitle='';"));
    streamData *stream = streamData::getStream(sid);
    ASSERT_NE(stream, nullptr);
    // The empty field is stored as it came, unlike the "" of a stream that has had no title.
    EXPECT_EQ(titleAt(*stream, streamData::liveEdge), "StreamTitle='';");
    streamData::releaseStream(stream);
    for (const std::string &line : log.lines())
        EXPECT_NE(line.rfind("E ", 0), 0u) << line;
}

TEST_F(IcyRelayStream, TheAudioCountStaysWithinTheInterval)
{
    // Without an interval the count is never needed, and stays 0 however
    // long the stream runs (the old count overflowed after 2 GiB).
    auto relay = connect(icyHeaders("0"));
    relay->send("");
    // Ten bytes short of INT32_MAX, so the 100 that follow would carry a signed 32-bit count past
    // its end.
    relay->relay->setAudioCountForTests(size_t(INT32_MAX) - 10);
    relay->send(audioBytes(100, 'a'));
    EXPECT_EQ(relay->relay->audioCount(), 0u);
    forgetStream(relay);

    // The largest interval a header can give: the count stops at it and the
    // block that follows is read.
    relay = connect(icyHeaders("99999999999"));
    relay->send("");
    // A number too large is lowered to INT32_MAX, not treated like the invalid ones, which give 0.
    ASSERT_EQ(relay->relay->metadataInterval(), size_t(INT32_MAX));
    relay->relay->setAudioCountForTests(size_t(INT32_MAX) - 10);
    relay->send(audioBytes(10, 'a') + block("StreamTitle='At the edge';") + audioBytes(7, 'b'));
    // Ten bytes complete the interval, the block is read and the count starts again, so it holds
    // just the 7 bytes behind the block.
    EXPECT_EQ(relay->relay->audioCount(), 7u);
    streamData *stream = streamData::getStream(sid);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(titleAt(*stream, streamData::liveEdge), "StreamTitle='At the edge';");
    EXPECT_EQ(rawText(*stream), audioBytes(10, 'a') + audioBytes(7, 'b'));
    streamData::releaseStream(stream);
}

TEST_F(IcyRelayStream, AFullSocketIsReadASliceAtATime)
{
    // Short intervals: audio and blocks run each other again, and their
    // receives share one budget.
    for (const size_t interval : {1, 16, 256}) {
        auto relay = connect(icyHeaders(std::to_string(interval)));
        relay->send("");
        std::string input, audio;
        for (int i = 0; i < 400; ++i) {
            const std::string piece = audioBytes(interval, static_cast<char>('a' + i % 20));
            audio += piece;
            input += piece + block(i % 2 ? "StreamTitle='T';" : "");
        }
        // Goes through the pair and not through relay->send(), so that the input is waiting before
        // the relay runs its first slice.
        relay->pair.send(input);
        const timeSliceResult first = relaytest::oneRunnerCall(*relay->relay);
        // It waits on its socket, readable at once, and the runner serves
        // the others first.
        EXPECT_FALSE(first.m_done);
        EXPECT_EQ(first.m_readSet.size(), 1u) << interval;
        streamData *stream = streamData::getStream(sid);
        ASSERT_NE(stream, nullptr);
        EXPECT_GT(rawText(*stream).size(), 0u) << "icy-metaint " << interval;
        // One receive brings at most an interval of audio, because a block comes next. With
        // receivesPerSlice receives in a slice, the product is the most that one runner call can
        // store.
        EXPECT_LE(rawText(*stream).size(), relayStream::receivesPerSlice * interval) << "icy-metaint " << interval;
        drive(*relay->relay);
        EXPECT_EQ(rawText(*stream), audio) << "icy-metaint " << interval;
        streamData::releaseStream(stream);
        forgetStream(relay);
    }
}

TEST_F(IcyRelayStream, ARelayedStreamIsListedOnlyWhenThisServerAllowsIt)
{
    storetest::recordingDirectory directory;
    streamDirectory::setForTests(&directory);
    for (const bool allowed : {true, false}) {
        // The file sets publicserver to default in place of the fixture's "never", which leaves
        // the decision to the per-stream key.
        load(std::string("streamallowpublicrelay_40=") + (allowed ? "1" : "0") + "\npublicserver=default\n");
        textMap headers = icyHeaders("");
        headers[utf8("icy-pub")] = allowed ? "0" : "1";   // never the upstream's say
        auto relay = connect(headers);
        relay->send("");
        EXPECT_EQ(relay->relay->headers().at(utf8("icy-pub")), utf8(allowed ? "1" : "0"));
        streamData *stream = streamData::getStream(sid);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(stream->streamPublic(), allowed);
        streamData::releaseStream(stream);
        forgetStream(relay);
    }
    // The directory is a local object, so the global pointer to it must be cleared before it goes
    // out of scope.
    streamDirectory::setForTests(nullptr);
}

TEST_F(IcyRelayStream, ALostUpstreamStartsANewRelayAtOnce)
{
    auto relay = connect(icyHeaders("8192"));
    relay->send(audioBytes(10, 'a'));
    socketOps::forgetTCPSocket(relay->pair.peer);
    EXPECT_EQ(handlertest::eventualFailure(*relay->relay),
              prefix + " Remote socket closed while waiting for stream data");
    EXPECT_TRUE(log.waitFor("I " + prefix + " Relay disconnected"));
    EXPECT_TRUE(log.waitFor("D protocol_relay"));
    EXPECT_FALSE(streamData::isSourceConnected(sid));
}

TEST_F(IcyRelayStream, AKilledStreamEndsTheRelayWithoutReconnecting)
{
    auto relay = connect(icyHeaders("8192"));
    relay->send(audioBytes(10, 'a'));
    streamData::killStream(sid);
    // The relay notices the kill at its next slice and returns done. It does not throw, as it
    // would for a lost upstream.
    EXPECT_TRUE(relay->relay->timeSlice().m_done);
    relay.reset();
    EXPECT_TRUE(log.waitFor("I " + prefix + " Relay disconnected"));
    EXPECT_EQ(log.count("D protocol_relay"), 0u);
}

TEST_F(IcyRelayStream, AStreamHeldByAnotherSourceIsRefused)
{
    auto first = connect(icyHeaders("8192"));
    // Driving the first relay makes it the stream's source; without this the second could get the
    // stream.
    first->send("");
    auto second = connect(icyHeaders("8192"));
    EXPECT_EQ(handlertest::eventualFailure(*second->relay),
              prefix + " Could not create stream, a source is probably already connected.");
    EXPECT_TRUE(log.waitFor("D protocol_relay"));
    EXPECT_TRUE(streamData::isSourceConnected(sid));   // the first one keeps it
}

TEST_F(IcyRelayStream, ASilentUpstreamTimesOut)
{
    load("streamautodumpsourcetime_40=1\n");
    auto relay = connect(icyHeaders("8192"));
    // The slice hands the time-out to its caller, so the relay is woken even though its socket
    // stays silent.
    EXPECT_EQ(relay->send("").m_timeoutSeconds, 1);
    const std::string text = handlertest::eventualFailure(*relay->relay);
    EXPECT_EQ(text.rfind(prefix + " Timeout waiting for stream data (", 0), 0u) << text;
}

} // namespace
