// The ICY source: its password and header line rules as tables, then the
// handler on a local socket pair against the real stream store: the exact
// replies, the log and failure texts, header blocks fed whole, byte by byte
// and split at every offset, and the audio reaching the stream.
#include "protocols/source/protocol_tarnwellSource.h"

#include "core/streamData.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/sourceTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using headerLineResult = protocol_tarnwellSource::headerLineResult;
using coretest::logCapture;
using handlertest::drive;
using coretest::optionScope;
using coretest::socketPair;
using coretest::thrownText;

namespace {

// ---- Password rules.

struct passwordCase {
    // The password line as the source sent it, handed over without its line end; a trailing blank
    // here is part of the password.
    const char *line;
    const char *expected;
    bool accepted;
};

// The instantiated cases run as the suite Table/PasswordRule, so the plain TEST further down can
// use the name PasswordRule without clashing with this fixture.
class PasswordRule : public testing::TestWithParam<passwordCase> {};

TEST_P(PasswordRule, ByteForByteAndNeverEmpty)
{
    const passwordCase c = GetParam();
    // Plain equality is not enough: with an empty expected password even the empty line is
    // refused, so a server without a password lets no source in. Nothing is trimmed or cut off
    // either: "secret " and "secret:#1" both fail against "secret".
    EXPECT_EQ(protocol_tarnwellSource::passwordAccepted(utf8(c.line), utf8(c.expected)), c.accepted)
        << "line [" << c.line << "] expected [" << c.expected << "]";
}

INSTANTIATE_TEST_SUITE_P(Table, PasswordRule,
                         testing::Values(passwordCase{"secret", "secret", true},
                                         passwordCase{"Secret", "secret", false},
                                         passwordCase{"secret ", "secret", false},
                                         passwordCase{"secret:#1", "secret", false},
                                         passwordCase{"pass word", "pass word", true},
                                         passwordCase{"", "", false},
                                         passwordCase{"x", "", false},
                                         passwordCase{"", "secret", false}));

TEST(PasswordRule, StreamOnePasswordBeforeTheGlobalOne)
{
    optionScope options{{"password", "global"}};
    EXPECT_EQ(protocol_tarnwellSource::expectedPassword(), utf8("global"));
    options.set("streampassword_2", "two");
    // A password set for stream 2 changes nothing here, because the lookup is for stream 1; the
    // global password still stands until streampassword_1 is set.
    EXPECT_EQ(protocol_tarnwellSource::expectedPassword(), utf8("global"));
    options.set("streampassword_1", "one");
    EXPECT_EQ(protocol_tarnwellSource::expectedPassword(), utf8("one"));
}

// ---- Header line rules.

struct headerCase {
    const char *line;
    // For results other than stored, the test does not look at name and value; it checks that the
    // map stayed empty.
    headerLineResult result;
    const char *name;    // stored name, for stored lines
    const char *value;
};

class HeaderLineRule : public testing::TestWithParam<headerCase> {};

TEST_P(HeaderLineRule, OneLine)
{
    const headerCase c = GetParam();
    textMap headers;
    // The map is new for each case, so the limit of 100 plays no part here and a stored line must
    // leave exactly one entry.
    EXPECT_EQ(protocol_tarnwellSource::takeHeaderLine(headers, utf8(c.line), 100), c.result) << c.line;
    if (c.result == headerLineResult::stored) {
        ASSERT_EQ(headers.size(), 1u) << c.line;
        EXPECT_EQ(headers.begin()->first, utf8(c.name));
        EXPECT_EQ(headers.begin()->second, utf8(c.value));
    } else {
        EXPECT_TRUE(headers.empty()) << c.line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeaderLineRule,
    testing::Values(headerCase{"icy-name:My Radio\r\n", headerLineResult::stored, "icy-name", "My Radio"},
                    headerCase{"  Icy-Name : Spaced out \t\r\n", headerLineResult::stored, "icy-name", "Spaced out"},
                    headerCase{"icy-url:http://example.com:8000/", headerLineResult::stored, "icy-url",
                               "http://example.com:8000/"},
                    headerCase{"Content-Type:audio/aacp", headerLineResult::stored, "content-type", "audio/aacp"},
                    headerCase{"icy-irc:\r\n", headerLineResult::stored, "icy-irc", "N/A"},
                    headerCase{"icy-zet:   \r\n", headerLineResult::stored, "icy-zet", "N/A"},
                    headerCase{"icy-rix:", headerLineResult::stored, "icy-rix", "0"},
                    // Encoders send their unset icy-* fields empty; the three
                    // above keep their defaults only when named as sent.
                    headerCase{"ICY-IRC:", headerLineResult::stored, "icy-irc", ""},
                    headerCase{"icy-genre:", headerLineResult::stored, "icy-genre", ""},
                    headerCase{"icy-aim:\n", headerLineResult::stored, "icy-aim", ""},
                    headerCase{"content-type:", headerLineResult::badLine, "", ""},
                    headerCase{"no colon here", headerLineResult::badLine, "", ""},
                    headerCase{":value", headerLineResult::badLine, "", ""},
                    headerCase{"  \t: value", headerLineResult::badLine, "", ""},
                    headerCase{"\r\n", headerLineResult::endOfHeaders, "", ""},
                    headerCase{" \t \r\n", headerLineResult::endOfHeaders, "", ""},
                    headerCase{"", headerLineResult::endOfHeaders, "", ""}));

// Both spellings lower-case to the same key, so the second line overwrites the first instead of
// adding an entry.
TEST(HeaderLineRule, RepeatedNameReplacesTheEarlierValue)
{
    textMap headers;
    protocol_tarnwellSource::takeHeaderLine(headers, utf8("icy-name:first"), 100);
    protocol_tarnwellSource::takeHeaderLine(headers, utf8("ICY-NAME:second"), 100);
    EXPECT_EQ(headers, (textMap{{"icy-name", "second"}}));
}

// The limit is checked against the size of the map before the line is looked at. With 99 names
// stored, a repeat keeps the size at 99 and x-last raises it to 100; from then on even a blank or
// malformed line answers tooManyLines. A block can therefore end normally with at most 99
// different names.
TEST(HeaderLineRule, TheLimitCountsStoredNamesAndAppliesToTheBlankLine)
{
    textMap headers;
    for (int i = 0; i < 99; ++i)
        ASSERT_EQ(protocol_tarnwellSource::takeHeaderLine(headers, utf8("x-" + std::to_string(i) + ":v"), 100),
                  headerLineResult::stored);
    // A repeated name does not count again.
    EXPECT_EQ(protocol_tarnwellSource::takeHeaderLine(headers, utf8("x-0:again"), 100), headerLineResult::stored);
    EXPECT_EQ(protocol_tarnwellSource::takeHeaderLine(headers, utf8("x-last:v"), 100), headerLineResult::stored);
    EXPECT_EQ(protocol_tarnwellSource::takeHeaderLine(headers, utf8("\r\n"), 100), headerLineResult::tooManyLines);
    EXPECT_EQ(protocol_tarnwellSource::takeHeaderLine(headers, utf8("bad line"), 100),
              headerLineResult::tooManyLines);
}

// ---- Title and URL formats.

struct formatCase {
    // A non-empty format replaces the header's value, with its first %s standing for what the
    // source sent; an empty format leaves the header as it was.
    const char *format;
    const char *sent;   // null: the source sent no such header
    const char *result; // null: no header afterwards
};

class FormatRule : public testing::TestWithParam<formatCase> {};

TEST_P(FormatRule, AppliedToNameAndUrl)
{
    const formatCase c = GetParam();
    // The same cases run once for each header, since name and URL have separate formats that must
    // follow the same rule.
    for (const char *name : {"icy-name", "icy-url"}) {
        textMap headers;
        if (c.sent)
            headers[utf8(name)] = utf8(c.sent);
        const bool isName = std::string(name) == "icy-name";
        // The other header's format is left empty, and applying it must not create that header:
        // the last table row expects the map to be still empty afterwards.
        protocol_tarnwellSource::applyFormats(headers, utf8(isName ? c.format : ""), utf8(isName ? "" : c.format));
        if (c.result)
            EXPECT_EQ(mapGetString(headers, utf8(name), utf8("<none>")), utf8(c.result)) << name;
        else
            EXPECT_TRUE(headers.empty()) << name;
    }
}

// A format also applies when the source sent no header: "Radio %s" then gives "Radio " and "Fixed"
// gives "Fixed". Just the first %s is replaced, so "%s and %s" with "A" becomes "A and %s".
INSTANTIATE_TEST_SUITE_P(Table, FormatRule,
                         testing::Values(formatCase{"Radio %s", "X", "Radio X"},
                                         formatCase{"Radio %s", nullptr, "Radio "},
                                         formatCase{"Fixed", "X", "Fixed"},
                                         formatCase{"Fixed", nullptr, "Fixed"},
                                         formatCase{"%s and %s", "A", "A and %s"},
                                         formatCase{"", "X", "X"},
                                         formatCase{"", nullptr, nullptr}));

// ---- The handler on a socket pair.

const std::string okReply = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string refusedReply = "invalid password\r\n";
// Built from the address and port that makeSource passes in, plus stream 1; change them together.
const std::string prefix = "[SRC 10.0.0.9:5000 sid=1]";

// Everything the peer end has been sent so far: the handler sends before
// the slice returns, so nothing more is on its way.
std::string readReply(int peer)
{
    std::string got;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        // Zero means the handler's end is closed and -1 that nothing is waiting. Both end the
        // reading, so an empty result does not tell them apart.
        if (n <= 0)
            return got;
        got.append(buffer, static_cast<size_t>(n));
    }
}

// The tests call drive to run the handler in their own thread and play the source through
// pair.peer. In each test the handler is declared after its socket pair and is therefore destroyed
// first.
class IcySource : public testing::Test {
protected:
    IcySource() : options{{"password", "secret"}, {"yp2", "0"}} {}

    // The password line goes in through the constructor and not over the socket, so what a test
    // sends on the pair begins with the header block.
    std::unique_ptr<protocol_tarnwellSource> makeSource(socketPair &pair, const std::string &passwordLine)
    {
        auto source = std::make_unique<protocol_tarnwellSource>(pair.ours, utf8("host.example"), utf8("10.0.0.9"),
                                                                5000, utf8(passwordLine));
        pair.ours = -1;   // the handler owns it now
        return source;
    }


    // The live stream 1, without keeping a reference.
    static streamData *heldStream()
    {
        // getStream hands out a reference that must be given back. After the release the pointer
        // may dangle once the source goes, so use it for comparison with null and do not read
        // through it.
        streamData *stream = streamData::getStream(1);
        if (stream)
            streamData::releaseStream(stream);
        return stream;
    }

    logCapture log;
    optionScope options;
};

TEST_F(IcySource, ConnectionIsLoggedWithStreamOneTag)
{
    socketPair pair;
    auto source = makeSource(pair, "secret");
    EXPECT_EQ(source->logPrefix(), utf8(prefix));
    // No slice has been run yet: this line comes from constructing the handler, before the
    // password is judged.
    EXPECT_TRUE(log.waitFor("I " + prefix + " Tarnwell 1 source connection."));
}

TEST_F(IcySource, BadPasswordGetsTheRefusalAndEnds)
{
    socketPair pair;
    auto source = makeSource(pair, "wrong");
    // A refused password finishes the handler normally, with m_done set, whereas the later
    // rejections arrive as exceptions.
    EXPECT_TRUE(drive(*source).m_done);
    EXPECT_EQ(readReply(pair.peer), refusedReply);
    EXPECT_TRUE(log.waitFor("E " + prefix + " connection denied. Bad password."));
    source.reset();
    EXPECT_TRUE(pair.peerSeesClose());
}

// Line and expected password are equal here, both empty, and the connection must still be refused.
TEST_F(IcySource, EmptyExpectedPasswordRefusesTheEmptyLine)
{
    options.set("password", "");
    socketPair pair;
    auto source = makeSource(pair, "");
    EXPECT_TRUE(drive(*source).m_done);
    EXPECT_EQ(readReply(pair.peer), refusedReply);
    EXPECT_TRUE(log.waitFor("E " + prefix + " connection denied. Bad password."));
}

TEST_F(IcySource, GoodPasswordIsAnsweredBeforeAnyHeaderIsRead)
{
    socketPair pair;
    auto source = makeSource(pair, "secret");
    // A single line without the closing blank one: the reply must go out although the block is
    // unfinished, and the handler then waits to read more.
    pair.send("icy-name:Early\r\n");
    const timeSliceResult waiting = drive(*source);
    EXPECT_EQ(readReply(pair.peer), okReply);
    EXPECT_FALSE(waiting.m_done);
    EXPECT_EQ(waiting.m_readSet.size(), 1u);
    EXPECT_EQ(heldStream(), nullptr);   // the header block is not complete yet
}

// Ends with the blank line, so audio can be appended directly. The empty icy-irc is there for its
// default, N/A, which a later test looks for in the log.
const std::string headerBlock = "icy-name:Test Radio\r\nicy-genre:Jazz\r\nicy-br:128\r\nicy-irc:\r\n"
                                "content-type:audio/mpeg\r\n\r\n";
const std::string audio = "AUDIO-BYTES-0123456789";

// The raw ring from its first byte up to its total.
std::string ringText(streamData &stream)
{
    // Reads from the start of the buffer, which is right as long as the stream has received no
    // more than the ring holds; the few bytes sent in these tests do not wrap around.
    const streamData::ringBuffer ring = stream.getRawRingBuffer();
    return std::string(reinterpret_cast<const char *>(ring.data), ring.total);
}

TEST_F(IcySource, HeaderBlockSplitAtEveryOffset)
{
    const std::string input = headerBlock + audio;
    // The block is 86 bytes and the audio 22, which makes 109 passes. Cuts 0 and 108 send
    // everything in one piece, cut 20 falls between the \r and \n of the first line, cut 85 inside
    // the final blank line, and cut 86 exactly between headers and audio.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        socketPair pair;
        auto source = makeSource(pair, "secret");
        // Lets the handler answer the password first, so the slices that follow deal with the
        // header block alone.
        drive(*source);
        ASSERT_EQ(readReply(pair.peer), okReply);
        if (cut > 0) {
            pair.send(input.substr(0, cut));
            ASSERT_FALSE(drive(*source).m_done);
        }
        if (cut < input.size()) {
            pair.send(input.substr(cut));
            ASSERT_FALSE(drive(*source).m_done);
        }
        streamData *stream = streamData::getStream(1);
        ASSERT_NE(stream, nullptr) << "cut " << cut;
        EXPECT_EQ(stream->streamName(), utf8("Test Radio"));
        EXPECT_EQ(stream->streamGenre(), utf8("Jazz"));
        EXPECT_EQ(stream->streamBitrate(), 128);
        // Audio that arrives in the same read as the end of the headers must neither be lost nor
        // keep any header bytes in front of it.
        EXPECT_EQ(ringText(*stream), audio) << "cut " << cut;
        // A reference kept here would hold the old stream beyond its source and into the next
        // pass, which expects a ring containing just its own audio.
        streamData::releaseStream(stream);
    }
}

TEST_F(IcySource, HeaderBlockByteByByte)
{
    socketPair pair;
    auto source = makeSource(pair, "secret");
    drive(*source);
    // The handler runs after each single byte, so a partial line has to survive from one slice to
    // the next, and the audio is gathered from one-byte reads.
    for (const char byte : headerBlock + audio) {
        pair.send(std::string(1, byte));
        ASSERT_FALSE(drive(*source).m_done);
    }
    streamData *stream = streamData::getStream(1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streamName(), utf8("Test Radio"));
    EXPECT_EQ(ringText(*stream), audio);
    streamData::releaseStream(stream);
}

TEST_F(IcySource, PasswordHeadersAndAudioInOnePacket)
{
    options.set("titleformat", "Station: %s");
    options.set("tarnwellsourcedebug", "1");
    socketPair pair;
    auto source = makeSource(pair, "secret");
    // Sent before the handler has run at all, so the password reply, the headers and the first
    // audio are handled in a single drive.
    pair.send(headerBlock + audio);
    EXPECT_FALSE(drive(*source).m_done);
    EXPECT_EQ(readReply(pair.peer), okReply);
    streamData *stream = streamData::getStream(1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streamName(), utf8("Station: Test Radio"));
    EXPECT_EQ(ringText(*stream), audio);
    streamData::releaseStream(stream);
    // The logged name already carries the title format, so the headers are logged after the
    // formats are applied.
    EXPECT_TRUE(log.waitFor("D " + prefix + " icy header [icy-name:Station: Test Radio]"));
    EXPECT_TRUE(log.waitFor("D " + prefix + " icy header [icy-irc:N/A]"));
}

TEST_F(IcySource, LeavingMakesTheStreamSourceless)
{
    socketPair pair;
    auto source = makeSource(pair, "secret");
    pair.send(headerBlock);
    drive(*source);
    // This reference keeps the stream in existence after its source is gone, as a connected
    // listener would.
    streamData *listenerReference = streamData::getStream(1);
    ASSERT_NE(listenerReference, nullptr);
    EXPECT_TRUE(streamData::isSourceConnected(1u));
    // A listener asleep at the live edge.
    streamData::signal asleep;
    // Waiting from the current total means there is nothing left to read, so the signal must stay
    // quiet until something wakes it; the poll below confirms that before the source leaves.
    listenerReference->waitForDataRaw(asleep, listenerReference->getRawRingBuffer().total);
    pollfd watched{asleep.getReadFd(), POLLIN, 0};
    ASSERT_EQ(poll(&watched, 1, 0), 0);
    source.reset();
    EXPECT_FALSE(streamData::isSourceConnected(1u));
    EXPECT_EQ(poll(&watched, 1, 0), 1) << "the listener is not told that the source left";
    // The signal is a local of this test, so it is taken off the stream before it goes out of
    // scope.
    listenerReference->stopWaitingRaw(asleep);
    EXPECT_TRUE(pair.peerSeesClose());
    streamData::releaseStream(listenerReference);
}

// The input and text are std::string because some rows build them at run time; name becomes the
// last part of the test's name.
struct failureCase {
    const char *name;
    std::string input;
    std::string text;   // after the log prefix
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from IcySource.
class IcySourceFailure : public IcySource, public testing::WithParamInterface<failureCase> {};

TEST_P(IcySourceFailure, EndsWithItsText)
{
    const failureCase &c = GetParam();
    socketPair pair;
    auto source = makeSource(pair, "secret");
    pair.send(c.input);
    // These failures leave the slice as exceptions whose text already includes the log prefix.
    EXPECT_EQ(thrownText([&] { drive(*source); }), prefix + c.text);
    // The password was right, so the source has its OK before the headers fail, and it is sent
    // nothing about the failure.
    EXPECT_EQ(readReply(pair.peer), okReply);
}

// The names are numbered so that they differ; repeated names would not count towards the limit.
std::string manyHeaders(int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += "x-header-" + std::to_string(i) + ":v\r\n";
    return lines;
}

// The hundredth name is still stored, and it is the blank line after it that exceeds the limit.
// The two long rows lie on either side of the line length limit: 2100 characters are too many for
// a line, while 1500 are read as one and fail for want of a colon, quoted as the first 1024
// characters and the full length.
INSTANTIATE_TEST_SUITE_P(
    Table, IcySourceFailure,
    testing::Values(
        failureCase{"NoColon", "icy-name:ok\r\nbroken line\r\n",
                    " connection rejected. Bad icy header string [broken line]"},
        // The quoted line is made safe (and cut) as it is quoted.
        failureCase{"ControlBytesInTheLine", "bad\x01line\x1b[2J\r\n",
                    " connection rejected. Bad icy header string [bad%01line%1B[2J]"},
        failureCase{"EmptyValueOfAnotherName", "content-type:\r\n",
                    " connection rejected. Bad icy header string [content-type:]"},
        failureCase{"EmptyName", ": x\r\n", " connection rejected. Bad icy header string [: x]"},
        failureCase{"HundredNamesThenBlank", manyHeaders(100) + "\r\n", " Max icy header lines exceeded"},
        failureCase{"LineTooLong", std::string(2100, 'a') + "\r\n", " protocol header line is too large"},
        failureCase{"LongBadLineQuotedInPart", std::string(1500, 'b') + "\r\n",
                    " connection rejected. Bad icy header string [" + std::string(1024, 'b') + "... (1500 bytes)]"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(IcySource, PeerClosingInTheDataPhase)
{
    socketPair pair;
    auto source = makeSource(pair, "secret");
    pair.send(headerBlock + audio);
    drive(*source);
    ASSERT_EQ(readReply(pair.peer), okReply);   // unread bytes would turn the close into a reset
    socketOps::forgetTCPSocket(pair.peer);
    // A peer that hangs up during the audio is reported as a failure, not as a normal end with
    // m_done.
    EXPECT_EQ(thrownText([&] { drive(*source); }), prefix + " Remote socket closed while waiting for stream data");
}

TEST_F(IcySource, SecondSourceIsRefusedAfterItsHeaders)
{
    socketPair first, second;
    auto one = makeSource(first, "secret");
    first.send(headerBlock + "one");
    drive(*one);
    auto two = makeSource(second, "secret");
    second.send(headerBlock + "two");
    // The clash shows when the stream is created, which needs the complete header block; that is
    // why the second source has already received its OK.
    EXPECT_EQ(thrownText([&] { drive(*two); }),
              prefix + " Could not create stream, a source is probably already connected.");
    EXPECT_EQ(readReply(second.peer), okReply);
    // Destroying the refused handler must leave the first source's stream alone. The first then
    // goes on sending, and its ring holds "one" and "more" with nothing of "two".
    two.reset();

    first.send("more");
    EXPECT_FALSE(drive(*one).m_done);
    streamData *stream = streamData::getStream(1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ringText(*stream), "onemore");
    streamData::releaseStream(stream);
}

// No streamid_1 is set here, and with requirestreamconfigs on, a correct password is not enough to
// create the stream.
TEST_F(IcySource, UnconfiguredStreamRefusedWhenConfigurationsAreRequired)
{
    options.set("requirestreamconfigs", "1");
    socketPair pair;
    auto source = makeSource(pair, "secret");
    pair.send(headerBlock);
    EXPECT_EQ(thrownText([&] { drive(*source); }),
              prefix + " Source rejected. Stream 1 must be defined in config file");
}

TEST_F(IcySource, ConfiguredStreamGivesItsSettings)
{
    testSupport::tempDir dir;
    // Goes through a real configuration file, because this is about the settings of a defined
    // stream reaching the stream the source creates. The file defines stream 1, so
    // requirestreamconfigs lets it pass.
    ASSERT_TRUE(g_config.load(dir.writeFile("tw.conf", "password=secret\nyp2=0\nrequirestreamconfigs=1\n"
                                                       "streamid_1=1\nstreampath_1=/live\nstreammaxuser_1=5\n")
                                  .string()));
    socketPair pair;
    auto source = makeSource(pair, "secret");
    pair.send(headerBlock);
    EXPECT_FALSE(drive(*source).m_done);
    bool connected = false, listed = false;
    streamData::streamInfo info;
    // Read while the source is still alive, as connected depends on it.
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(connected);
    EXPECT_EQ(info.maxUsers, 5);
    EXPECT_EQ(info.listenURL.m_path, utf8("/live"));
}

TEST_F(IcySource, KilledStreamEndsTheSource)
{
    socketPair pair;
    auto source = makeSource(pair, "secret");
    pair.send(headerBlock);
    drive(*source);
    streamData::killStream(1);
    // The handler notices on its next slice that its stream was killed and ends normally, without
    // an exception.
    EXPECT_TRUE(drive(*source).m_done);
}

TEST_F(IcySource, SilentSourceTimesOut)
{
    options.set("autodumpsourcetime", "1");
    socketPair pair;
    auto source = makeSource(pair, "secret");
    pair.send(headerBlock);
    const timeSliceResult waiting = drive(*source);
    // The configured time is also the longest the handler asks to sleep, so the silence is noticed
    // even though the socket never becomes readable.
    EXPECT_EQ(waiting.m_timeoutSeconds, 1);
    const std::string text = handlertest::eventualFailure(*source);
    // rfind with position 0 tests for a prefix; what follows the bracket is left open.
    EXPECT_EQ(text.rfind(prefix + " Timeout waiting for stream data (", 0), 0u) << text;
}

} // namespace
