// What a source's settings make of a stream's description, the ring sizing,
// and the intro and backup files.
#include "storeTestSupport.h"

#include "core/hvanMessage.h"
#include "tests/support/tempDir.h"

#include <cmath>
#include <stdexcept>

namespace {

using namespace storetest;

class streamInfoTest : public storeTest {};

struct contentCase {
    const char *name;
    // False leaves the header out, which is not the same as sending it empty: without it the type
    // becomes audio/mpeg, while an empty one stays empty and gives the warning.
    bool hasHeader;
    const char *header;
    const char *contentType;
    int dataMessageType;
    bool warned;
};

class icyContentTest : public storeTest, public ::testing::WithParamInterface<contentCase> {};

TEST_P(icyContentTest, ContentTypeAndDataMessageType)
{
    const contentCase &c = GetParam();
    textMap headers;
    if (c.hasHeader)
        headers["content-type"] = c.header;
    ::testing::internal::CaptureStderr();
    streamData *s = icySource(1, headers);
    // The capture ends right after the creation, which is when the warning is written, and before
    // an ASSERT could leave the test with it still open.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->streamContentType(), c.contentType);
    EXPECT_EQ(s->streamDataMessageType(), c.dataMessageType);
    EXPECT_EQ(log.find("Content type of stream 1 is empty. Intro and backup files may not work.") !=
                  std::string::npos,
              c.warned)
        << log;
}

INSTANTIATE_TEST_SUITE_P(table, icyContentTest,
                         ::testing::Values(contentCase{"absent", false, "", "audio/mpeg", 0x7000, false},
                                           contentCase{"mp3", true, "mp3", "audio/mpeg", 0x7000, false},
                                           contentCase{"aacp", true, "audio/aacp", "audio/aacp", 0x8003, false},
                                           contentCase{"ogg", true, "audio/ogg", "audio/ogg", 0x8004, false},
                                           contentCase{"empty", true, "", "", 0x7000, true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(streamInfoTest, IcyHeadersFillTheDescription)
{
    streamData *s = icySource(1,
                              {{"icy-name", "Station"}, {"icy-genre", "Jazz"}, {"icy-br", "128"},
                               {"icy-url", "http://station.example/"}, {"icy-pub", "1"}, {"icy-reset", "yes"},
                               {"icy-prebuffer", "3"}, {"icy-irc", "#st"}},
                              40);
    EXPECT_EQ(s->streamName(), "Station");
    EXPECT_EQ(s->streamGenre(), "Jazz");
    EXPECT_EQ(s->streamURL(), "http://station.example/");
    EXPECT_EQ(s->streamBitrate(), 128);
    // ICY has one bit rate, in kbit/s: 128 times 1000 serves as both the average and the maximum.
    EXPECT_EQ(s->streamAvgBitrate(), 128000);
    EXPECT_EQ(s->streamMaxBitrate(), 128000);
    EXPECT_EQ(s->streamMaxPayloadSize(), 16377);
    EXPECT_TRUE(s->streamPublic());
    EXPECT_TRUE(s->streamResetFlag());
    EXPECT_EQ(s->streamMaxUser(), 40);
    EXPECT_TRUE(s->streamAllowPublicRelay());
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_EQ(info.prebuffer, 3);
    EXPECT_EQ(info.streamIRC, "#st");
    EXPECT_EQ(info.framedType, 0);
    EXPECT_EQ(info.sourceAddress, "10.0.0.1");
    EXPECT_EQ(info.sourcePort, 4000);
    EXPECT_EQ(info.authHash, "hash");
}

struct bitrateCase {
    const char *name;
    const char *header;
    int kbps;
};

class icyBitrateTest : public storeTest, public ::testing::WithParamInterface<bitrateCase> {};

TEST_P(icyBitrateTest, BitrateIsClampedBeforeItIsMultiplied)
{
    streamData *s = icySource(1, {{"icy-br", GetParam().header}});
    EXPECT_EQ(s->streamBitrate(), GetParam().kbps);
    // The product has to fit a 32-bit int. 2147484 * 1000 = 2147484000 lies 353 above the largest
    // value, 2147483647, so the rate is cut to maxBitrateKbps first; multiplied before the cut, it
    // would overflow. The expected value is also computed in int, which needs maxBitrateKbps to be
    // at most 2147483.
    EXPECT_EQ(s->streamAvgBitrate(), GetParam().kbps * 1000);
    EXPECT_GE(s->streamAvgBitrate(), 0);
}

INSTANTIATE_TEST_SUITE_P(table, icyBitrateTest,
                         ::testing::Values(bitrateCase{"plain", "64", 64},
                                           bitrateCase{"negative", "-128", 0},
                                           bitrateCase{"huge", "99999999999", streamData::maxBitrateKbps},
                                           bitrateCase{"justAboveInt32Product", "2147484", streamData::maxBitrateKbps},
                                           bitrateCase{"word", "fast", 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(streamInfoTest, FramedSetupFillsTheDescription)
{
    streamSetup setup = mp3Setup(1);
    setup.avgBitrate = 96000;
    setup.maxBitrate = 128000;
    setup.maxPayloadSize = 8000;
    setup.icyGenre = "Rock";
    setup.icyPub = 1;
    streamData *s = framedSource(1, setup);
    // Here the conversion runs the other way: the setup gives bits a second, and 96000 becomes 96
    // kbit/s. Average and maximum stay separate, unlike for ICY.
    EXPECT_EQ(s->streamBitrate(), 96);
    EXPECT_EQ(s->streamAvgBitrate(), 96000);
    EXPECT_EQ(s->streamMaxBitrate(), 128000);
    EXPECT_EQ(s->streamMaxPayloadSize(), 8000);
    EXPECT_EQ(s->streamName(), "Framed");
    EXPECT_EQ(s->streamGenre(), "Rock");
    EXPECT_TRUE(s->streamPublic());
    EXPECT_FALSE(s->streamResetFlag());
    // The setter changes the text alone. A stream created as audio/aacp gets 0x8003, as the table
    // above shows, while this one stays at the type its creation chose.
    s->setStreamContentType("audio/aacp");
    EXPECT_EQ(s->streamContentType(), "audio/aacp");
    EXPECT_EQ(s->streamDataMessageType(), 0x7000);   // not recomputed
}

TEST_F(streamInfoTest, PublicServerSettingOverridesTheSource)
{
    set("publicserver", "Never");
    EXPECT_FALSE(icySource(1, {{"icy-pub", "1"}})->streamPublic());
    set("streampublicserver_2", "ALWAYS");
    // The global setting is still Never here, so the stream's own setting goes before it. Upper
    // and lower case make no difference.
    EXPECT_TRUE(icySource(2, {{"icy-pub", "0"}})->streamPublic());
    set("publicserver", "default");
    EXPECT_TRUE(icySource(3, {{"icy-pub", "1"}})->streamPublic());
    // With default the source decides again, and its text no counts as not public.
    EXPECT_FALSE(icySource(4, {{"icy-pub", "no"}})->streamPublic());
}

TEST_F(streamInfoTest, ControlBytesOfSourceTextsAreRemoved)
{
    streamData *s = icySource(1, {{"icy-name", "Evil\r\nLocation: http://x/"},
                                  {"icy-genre", "Tab\tbed\x7f"},
                                  {"content-type", "audio/mpeg\r\nSet-Cookie: a=b"}});
    // The bytes are dropped, not replaced, so the text on both sides joins up. Without CR and LF a
    // source's text cannot begin a header line of its own where it is written into one.
    EXPECT_EQ(s->streamName(), "EvilLocation: http://x/");
    EXPECT_EQ(s->streamGenre(), "Tabbed");
    EXPECT_EQ(s->streamContentType(), "audio/mpegSet-Cookie: a=b");
    s->setStreamContentType("audio/aacp\n");
    EXPECT_EQ(s->streamContentType(), "audio/aacp");
    // UTF-8 passes unchanged.
    EXPECT_EQ(streamData::withoutControlBytes("Caf\xc3\xa9"), "Caf\xc3\xa9");
}

// ---- Ring sizing

struct sizeCase {
    const char *name;
    // Applied on top of the fixture's settings, in this order, before the stream is made; the
    // rings get their size at creation.
    std::vector<std::pair<std::string, std::string>> options;
    const char *icyBr;
    uint32_t ringSize;   // 0: the stream is refused
};

class bufferSizeTest : public storeTest, public ::testing::WithParamInterface<sizeCase> {};

TEST_P(bufferSizeTest, RingsAreThePowerOfTwoAtOrAboveTheLimitedRequest)
{
    const sizeCase &c = GetParam();
    for (const auto &[key, value] : c.options)
        set(key, value);
    if (c.ringSize == 0) {
        EXPECT_THROW(icySource(1, {{"icy-br", c.icyBr}}), std::runtime_error);
        EXPECT_EQ(streamData::streamCount(), 0u);
        return;
    }
    streamData *s = icySource(1, {{"icy-br", c.icyBr}});
    EXPECT_EQ(s->getRawRingBuffer().size, c.ringSize);
    EXPECT_EQ(s->getRingBuffer3901().size, c.ringSize);
    EXPECT_EQ(s->getRingBuffer3902().size, c.ringSize);
    // The mask turns a running position into an offset in the ring with a single AND, which works
    // only for a size that is a power of two.
    EXPECT_EQ(s->getRawRingBuffer().mask, c.ringSize - 1);
}

using opts = std::vector<std::pair<std::string, std::string>>;

// The limit is applied before the rounding, so a ring can be larger than the limit: 1048576 is cut
// to 100000 and then rounded up to 131072. In adaptive mode the request is the bit rate times the
// seconds: 128 kbit/s is about 16 kB a second, giving 16384, and 1.5 seconds need about 24 kB,
// giving 32768. A rate of 0, or one below it, falls back to the default size. Results below 2
// become 2. In the last row nothing limits some 25 GB, and a ring above 2 GiB is refused.
INSTANTIATE_TEST_SUITE_P(
    table, bufferSizeTest,
    ::testing::Values(
        sizeCase{"fixed0", opts{{"fixedbuffersize", "0"}}, "128", 2},
        sizeCase{"fixed1", opts{{"fixedbuffersize", "1"}}, "128", 2},
        sizeCase{"fixed2", opts{{"fixedbuffersize", "2"}}, "128", 2},
        sizeCase{"fixed3", opts{{"fixedbuffersize", "3"}}, "128", 4},
        sizeCase{"fixedDefault", opts{}, "128", 1048576},
        sizeCase{"fixedCappedByHardLimit", opts{{"fixedbuffersize", "1048576"}, {"bufferhardlimit", "100000"}},
                 "128", 131072},
        sizeCase{"adaptive1", opts{{"buffertype", "1"}}, "128", 16384},
        sizeCase{"adaptive1.5", opts{{"buffertype", "1"}, {"adaptivebuffersize", "1.5"}}, "128", 32768},
        sizeCase{"adaptiveWithoutBitrate", opts{{"buffertype", "1"}}, "0", 1048576},
        sizeCase{"adaptiveNegativeBitrate", opts{{"buffertype", "1"}}, "-500", 1048576},
        // The clamped bit rate asks for about 262 MiB; the default hard
        // limit of 16 MiB wins.
        sizeCase{"adaptiveHugeBitrate", opts{{"buffertype", "1"}}, "99999999999", 16777216},
        sizeCase{"adaptiveNegativeSeconds", opts{{"buffertype", "1"}, {"adaptivebuffersize", "-3"}}, "128", 2},
        sizeCase{"above2GiBRefused",
                 opts{{"buffertype", "1"}, {"adaptivebuffersize", "100"}, {"bufferhardlimit", "-1"}}, "2000000", 0}),
    [](const auto &info) {
        std::string n = info.param.name;
        // GoogleTest accepts only letters, digits and underscores in these names, so adaptive1.5
        // has to become adaptive1_5.
        for (char &ch : n)
            if (ch == '.')
                ch = '_';
        return n;
    });

// ---- Intro and backup files

class specialFileTest : public storeTest {
protected:
    testSupport::tempDir dir;
};

TEST_F(specialFileTest, IntroNameWithBitrateLoadsThatFileAndCutsItIntoMessages)
{
    std::string content(100000, 'a');
    // 31 and 256 have no common factor, so the bytes run through all 256 values before they
    // repeat, and a lost or shifted byte shows in the comparison.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 31);
    dir.writeFile("intro128.mp3", content);
    set("introfile", (dir.path() / "intro%d.mp3").string());
    ::testing::internal::CaptureStderr();
    // The %d of the setting takes the bit rate in kbit/s, so 128 selects intro128.mp3. No content
    // type is sent, which makes the stream audio/mpeg and the messages below 0x7000.
    streamData *s = icySource(1, {{"icy-br", "128"}});
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" loadFromFile intro file " + (dir.path() / "intro128.mp3").string() +
                       " loaded. 100000 bytes."),
              std::string::npos)
        << log;

    ASSERT_TRUE(s->introFile().hasData());
    EXPECT_FALSE(s->backupFile().hasData());
    bytes raw;
    s->introFile().getRawData(raw);
    EXPECT_EQ(raw, bytes(content.begin(), content.end()));
    const streamData::sharedBytes framed = s->introFile().framedData();
    // Six messages of 16377 payload bytes and one of 1738.
    EXPECT_EQ(framed->size(), 100000u + 7 * hvanMessage::framingSize);
    size_t at = 0, messages = 0;
    while (at < framed->size()) {
        EXPECT_EQ(hvanMessage::type(framed->data() + at), 0x7000);
        const size_t payload = hvanMessage::payloadLength(framed->data() + at);
        // 6 * 16377 = 98262 bytes, which leaves 1738 of the 100000 for the seventh message.
        // Payload plus framing leads from one message to the next.
        EXPECT_EQ(payload, messages < 6 ? 16377u : 1738u);
        at += payload + hvanMessage::framingSize;
        ++messages;
    }
    EXPECT_EQ(messages, 7u);
    // Every listener shares the one buffer.
    EXPECT_EQ(s->introFile().framedData().get(), framed.get());
}

TEST_F(specialFileTest, StreamSettingGoesBeforeTheGlobalFile)
{
    dir.writeFile("global.mp3", "global");
    dir.writeFile("own.mp3", "own bytes");
    set("backupfile", (dir.path() / "global.mp3").string());
    g_config.stream_backupFile_set(2, (dir.path() / "own.mp3").string());
    bytes raw;
    // Stream 1 has no file of its own and takes the global one. The vector is used again for
    // stream 2 without being cleared, since getRawData replaces its contents.
    icySource(1)->backupFile().getRawData(raw);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "global");
    icySource(2)->backupFile().getRawData(raw);
    EXPECT_EQ(std::string(raw.begin(), raw.end()), "own bytes");
}

struct badFileCase {
    const char *name;
    const char *content;   // null: no file
    const char *maxSize;
    const char *logged;
};

class badSpecialFileTest : public storeTest, public ::testing::WithParamInterface<badFileCase> {
protected:
    testSupport::tempDir dir;
};

TEST_P(badSpecialFileTest, ProblemIsLoggedAndTheHolderStaysEmpty)
{
    const badFileCase &c = GetParam();
    const std::string path = (dir.path() / "backup.mp3").string();
    if (c.content)
        dir.writeFile("backup.mp3", c.content);
    set("backupfile", path);
    set("maxspecialfilesize", c.maxSize);
    ::testing::internal::CaptureStderr();
    // A bad backup file does not stop the creation: the stream is there, and its holder gives out
    // an empty buffer instead of a null pointer, so the result of rawData can be dereferenced
    // below.
    streamData *s = icySource(1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s->backupFile().hasData());
    EXPECT_TRUE(s->backupFile().rawData()->empty());
    EXPECT_NE(log.find(std::string(c.logged) + path), std::string::npos) << log;
}

// The two size problems share the text that ends before the path; 12345 has 5 bytes against a
// limit of 4. The full message is checked in the next test.
INSTANTIATE_TEST_SUITE_P(table, badSpecialFileTest,
                         ::testing::Values(badFileCase{"missing", nullptr, "30000000", " Could not open backup file "},
                                           badFileCase{"empty", "", "30000000", " backup "},
                                           badFileCase{"tooLarge", "12345", "4", " backup "}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(specialFileTest, BadSizeTextNamesTheSize)
{
    dir.writeFile("b.mp3", "12345");
    set("backupfile", (dir.path() / "b.mp3").string());
    set("maxspecialfilesize", "4");
    ::testing::internal::CaptureStderr();
    icySource(1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(" loadFromFile backup " + (dir.path() / "b.mp3").string() + " has bad size (5)."),
              std::string::npos)
        << log;
}

TEST_F(specialFileTest, SetDataReplacesTheContentsAndRefusesAZeroPayloadLimit)
{
    streamData *s = icySource(1);
    const bytes file{1, 2, 3, 4, 5};
    const streamData::sharedBytes before = s->introFile().rawData();
    // A limit of 2 cuts the five bytes into 2, 2 and 1, so there are three framings. The type is
    // the one passed in and need not be that of the stream.
    s->introFile().setData(file.data(), file.size(), 2, 0x8003);
    EXPECT_TRUE(before->empty());   // a holder of the old contents keeps them
    bytes framed;
    s->introFile().getFramedData(framed);
    EXPECT_EQ(framed.size(), 5u + 3 * hvanMessage::framingSize);
    EXPECT_EQ(hvanMessage::type(framed.data()), 0x8003);
    // Pieces of 0 bytes could not get through the file. The call throws and leaves the holder as
    // it was, so the contents set above are still there.
    EXPECT_THROW(s->introFile().setData(file.data(), file.size(), 0, 0x8003), std::runtime_error);
    EXPECT_EQ(*s->introFile().rawData(), file);
}

} // namespace
