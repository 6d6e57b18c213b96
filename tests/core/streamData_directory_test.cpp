// The directory triggers of the store against a recording fake of the yp1
// and yp2 entry points: add at creation, reports after audio writes, remove
// at death, the listed state and the directory's station data.
#include "storeTestSupport.h"

namespace {

using namespace storetest;

struct listener : clientProtocol {};

class directoryTest : public storeTest {
protected:
    streamData *stream = nullptr;
    // writeEverySecond counts its seconds from this value, so it has to be set, together with
    // stream, before that call. A test that builds its stream without makePublicStream sets both
    // itself.
    time_t created = 0;

    void SetUp() override
    {
        storeTest::SetUp();
        set("fixedbuffersize", "4096");   // a short ring: the reported title follows soon
    }

    void makePublicStream(const utf8 &relayURL = utf8(), int maxUsers = 0)
    {
        created = g_now;
        stream = icySource(1, {{"icy-pub", "1"}, {"icy-br", "128"}, {"icy-name", "Station"}}, maxUsers, relayURL);
        ASSERT_NE(stream, nullptr);
    }

    // One write of 1000 bytes a second from `from` to `to` seconds after the
    // creation; returns the seconds at which a report call of `kind` was made.
    std::vector<int> writeEverySecond(int from, int to, const std::string &kind,
                                      const std::map<int, std::string> &titles = {})
    {
        std::vector<int> at;
        const bytes audio(1000, 0);
        for (int second = from; second <= to; ++second) {
            // The fake clock is set from the creation time, not moved on, so both bounds are
            // absolute seconds, and afterwards the clock stands at created + to.
            g_now = created + second;
            if (titles.count(second))
                stream->addIcyMetadata(titles.at(second));
            // The count is taken after the title is set, so that a second is listed only for a
            // call made by writeRawData itself, and once even if there were several.
            const size_t before = directory.count(kind);
            stream->writeRawData(audio.data(), audio.size());
            if (directory.count(kind) > before)
                at.push_back(second);
        }
        return at;
    }
};

TEST_F(directoryTest, PrivateStreamIsNeverAddedReportedOrRemoved)
{
    streamData *s = icySource(1, {{"icy-pub", "0"}});
    created = g_now;
    stream = s;
    s->addIcyMetadata("T");
    writeEverySecond(1, 30, "update");
    bool connected, listed;
    streamData::streamInfo info;
    directory.stationState = 2;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_FALSE(listed);
    streamData::killStream(1);
    EXPECT_TRUE(directory.calls.empty());
}

// Ten is below the 32 that the second stream gets in place of its 40, so both sides of the minimum
// are seen. The first add carries key 0, as the stream has none yet; later calls carry 7. The rate
// goes out in bits: icy-br 128 becomes 128000.
TEST_F(directoryTest, Yp2AddCarriesTheStreamAndTheSmallerListenerLimit)
{
    makePublicStream(utf8(), 10);
    ASSERT_EQ(directory.calls.size(), 1u);
    EXPECT_EQ(directory.calls[0], "add key=0 hash=hash sid=1 br=128000 max=10 type=audio/mpeg");
    icySource(2, {{"icy-pub", "1"}}, 40);
    EXPECT_EQ(directory.calls.back(), "add key=0 hash=hash sid=2 br=0 max=32 type=audio/mpeg");
}

TEST_F(directoryTest, ReportsWaitForTheMinimumIntervalAndFollowTitleChanges)
{
    makePublicStream();
    // The second title comes 4 seconds after the report at 11. At 21 just 10 seconds have passed,
    // which is not yet more than 10, so the report is made at 22.
    const std::vector<int> reports =
        writeEverySecond(1, 40, "update", {{1, "First"}, {15, "Second"}});
    // The first report after 10 seconds; the change is reported at the first
    // write more than 10 seconds after that; then the 300-second interval.
    EXPECT_EQ(reports, (std::vector<int>{11, 22}));
    // Added again at every write more than 10 seconds after the last report:
    // at 11, at 22 and from 33 on.
    EXPECT_EQ(directory.count("add key=7"), 10u);
}

TEST_F(directoryTest, WithoutTitleChangeReportsFollowTheDirectoryInterval)
{
    directory.updateResult = {60, true};
    makePublicStream();
    listener one;
    ASSERT_TRUE(stats::addClient(1, &one, "10.1.1.1", 1, "player", false));
    const std::vector<int> reports = writeEverySecond(1, 140, "update", {{1, "Only"}});
    // The interval of 60 seconds has to be exceeded: 11 + 60 = 71 is too early, so 72, and then 72
    // + 61 = 133.
    EXPECT_EQ(reports, (std::vector<int>{11, 72, 133}));
    // The listener is a new session in the first report only.
    const auto first = std::find_if(directory.calls.begin(), directory.calls.end(),
                                    [](const std::string &c) { return c.rfind("update", 0) == 0; });
    ASSERT_NE(first, directory.calls.end());
    EXPECT_EQ(*first, "update key=7 listeners=1 new=1 metadata=");
    // This holds because the loop ends at 140. From 144 on, more than 10 seconds after the report
    // at 133, an add would be the last call.
    EXPECT_EQ(directory.calls.back(), "update key=7 listeners=1 new=0 metadata=");
    stats::removeClient(1, &one);
}

TEST_F(directoryTest, UpdateNotSentIsTriedAgainAtTheNextWrite)
{
    directory.updateResult = {300, false};
    makePublicStream();
    const std::vector<int> reports = writeEverySecond(1, 15, "update", {{1, "T"}});
    // The false in the result means that the report did not go out. The 300 seconds then do not
    // start, and the five writes from 11 to 15 each try again.
    EXPECT_EQ(reports, (std::vector<int>{11, 12, 13, 14, 15}));
}

TEST_F(directoryTest, RefusedAddMeansNoReportsAndNoRemove)
{
    directory.addResult = {0, false};
    makePublicStream();
    writeEverySecond(1, 20, "update", {{1, "T"}});
    streamData::killStream(1);
    EXPECT_EQ(directory.count("update"), 0u);
    EXPECT_EQ(directory.count("remove"), 0u);
}

TEST_F(directoryTest, UnlistedPublicStreamIsNotAvailableUntilTheDirectoryListsIt)
{
    makePublicStream();
    bool available = true;
    streamData *s = streamData::getStreamAndStatus(1, available);
    ASSERT_EQ(s, stream);
    EXPECT_FALSE(available);
    streamData::releaseStream(s);
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(listed);

    directory.stationState = 2;
    directory.station.name = "Directory\r\nName";
    directory.station.genre = "Listed";
    directory.station.backupserver = "http://backup.example/";
    s = streamData::getStreamAndStatus(1, available);
    EXPECT_TRUE(available);
    streamData::releaseStream(s);
    // The directory's texts replace those of the source, here the name Station, and lose their CR
    // and LF on the way.
    EXPECT_EQ(stream->streamName(), "DirectoryName");
    EXPECT_EQ(stream->streamGenre(), "Listed");
    EXPECT_EQ(stream->streamRedirectURL(), "http://backup.example/");
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(listed);

    // Without yp2 the directory's listing does not gate listeners.
    directory.stationState = 0;
    set("yp2", "0");
    s = streamData::getStreamAndStatus(1, available);
    EXPECT_TRUE(available);
    streamData::releaseStream(s);
}

TEST_F(directoryTest, DeadStreamIsRemovedOnceAndItsDestructionRemovesNothingMore)
{
    makePublicStream();
    // The reader's reference keeps the stream in being after its death, so the remove counted next
    // comes from killStream and not from the destruction. The later killAllStreams and the two
    // releases must not send a second one.
    streamData *held = reader(1);
    streamData::killStream(1);
    EXPECT_EQ(directory.count("remove key=7 hash=hash"), 1u);
    streamData::killAllStreams();
    release(held, false);
    release(stream, true);
    EXPECT_EQ(streamData::streamCount(), 0u);
    EXPECT_EQ(directory.count("remove"), 1u);
}

TEST_F(directoryTest, LiveStreamDestroyedByItsLastReleaseIsRemoved)
{
    makePublicStream();
    release(stream, true);
    EXPECT_EQ(directory.count("remove key=7"), 1u);
}

TEST_F(directoryTest, Yp2AuthHashChangeRemovesAndAddsAgain)
{
    makePublicStream();
    directory.calls.clear();
    // With the hash unchanged the directory hears nothing, yet the new limit of 5 is stored. The
    // changed hash then gives a remove under the old hash followed by an add under the new one,
    // and that add keeps key 7.
    stream->updateAuthHash("hash", 5);
    EXPECT_TRUE(directory.calls.empty());
    EXPECT_EQ(stream->streamMaxUser(), 5);
    stream->updateAuthHash("newhash", 5);
    EXPECT_EQ(directory.calls, (std::vector<std::string>{"remove key=7 hash=hash",
                                                         "add key=7 hash=newhash sid=1 br=128000 max=5 type=audio/mpeg"}));
}

class yp1DirectoryTest : public directoryTest {
protected:
    void SetUp() override
    {
        directoryTest::SetUp();
        set("yp2", "0");
    }
};

TEST_F(yp1DirectoryTest, RelayedStreamIsAddedWithItsRelayServer)
{
    makePublicStream("http://upstream.example:8010/stream");
    ASSERT_EQ(directory.count("addsrv"), 1u);
    EXPECT_EQ(directory.calls[0],
              "addsrv sid=1 br=128 port=8000 max=32 name=Station genre= type=audio/mpeg relay=upstream.example:8010");
    // A relay address that cannot be parsed does not stop the add: host and port go out as empty
    // and 0. From a good one, host and port are taken and the path is dropped.
    icySource(2, {{"icy-pub", "1"}}, 0, "not a url");
    EXPECT_EQ(directory.calls.back(), "addsrv sid=2 br=0 port=8000 max=32 name= genre= type=audio/mpeg relay=:0");
}

TEST_F(yp1DirectoryTest, ReportsCarryTheTitleAndTakeTheBackupServer)
{
    directory.touchInterval = 60;
    directory.backupServer = "http://backup.example/\r\n";
    makePublicStream();
    const std::vector<int> reports = writeEverySecond(1, 80, "tchsrv", {{1, "Song"}});
    EXPECT_EQ(reports, (std::vector<int>{11, 72}));
    // Index 0 is the addsrv of the creation, so 1 is the first report. The CR and LF after the
    // backup address are gone from the redirect URL.
    EXPECT_EQ(directory.calls[1], "tchsrv sid=1 listeners=0 new=0 title=Song");
    EXPECT_EQ(stream->streamRedirectURL(), "http://backup.example/");

    directory.serverId = true;
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(listed);
}

TEST_F(yp1DirectoryTest, AuthHashChangeRemovesAndDoesNotAddAgain)
{
    makePublicStream();
    stream->updateAuthHash("newhash", 0);
    EXPECT_EQ(directory.count("remsrv"), 1u);
    EXPECT_EQ(directory.count("addsrv"), 1u);
    // The stream counts as not added after the change: 20 seconds of writes bring no report, and
    // its death sends no second remsrv. Under yp2 the same change adds it again.
    writeEverySecond(1, 20, "tchsrv", {{1, "T"}});
    streamData::killStream(1);
    EXPECT_EQ(directory.count("tchsrv"), 0u);
    EXPECT_EQ(directory.count("remsrv"), 1u);
}

} // namespace
