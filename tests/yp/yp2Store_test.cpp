// The stream store driving the real yp2 client against a fake directory: a
// public stream is added, refused to players until listed (said once in the
// log), reported with its title and listeners, added again (and served
// meanwhile) when the directory forgets it, and removed when it ends, also
// when it ends while the server stops.
#include "yp/yp2.h"

#include "core/globals.h"
#include "tests/core/storeTestSupport.h"
#include "ypTestSupport.h"

namespace {

using namespace yptest;
using testSupport::httpOk;

const std::string refusal = "[YP2] Stream 1 is public but not listed in the directory (YP), so players are refused. "
                            "Set publicserver=never (or streampublicserver_1=never) to serve it without a listing.";

class yp2StoreTest : public storetest::storeTest {
protected:
    coretest::logCapture log;
    fakeDirectory directory{nullptr};
    std::unique_ptr<yp2> client;
    bool forgetListings = false;
    streamData *stream = nullptr;

    void SetUp() override
    {
        storeTest::SetUp();
        streamDirectory::setForTests(nullptr);   // the real clients
        set("ypaddr", "127.0.0.1");
        set("ypport", std::to_string(directory.port()));
        set("fixedbuffersize", "4096");   // a short ring: the reported title follows soon
        client = std::make_unique<yp2>();
        directory.setResponder([this](const directoryRequest &r) {
            if (commandOf(r) == "add")
                return httpOk(testSupport::yp2AddAccepted("id9", 60, "Listed Name", "Jazz"));
            if (commandOf(r) == "update" && forgetListings)
                return httpOk(testSupport::yp2Status(404, "Unknown id"));
            return httpOk(testSupport::yp2Status(200, "OK"));
        });
    }

    void TearDown() override
    {
        storeTest::TearDown();
        client.reset();
    }

    void settle()
    {
        ASSERT_TRUE(driveUntil(*client, [] { return yp2::pendingRequests() == 0; }));
    }

    bool availableToPlayers()
    {
        bool available = false;
        streamData *s = streamData::getStreamAndStatus(1, available);
        if (s)
            streamData::releaseStream(s);
        return available;
    }

    size_t refusals()
    {
        const auto lines = log.lines();
        return static_cast<size_t>(std::count(lines.begin(), lines.end(), "W " + refusal));
    }

    // One second of audio at a time, for `seconds` seconds.
    void play(int seconds)
    {
        const storetest::bytes audio(1000, 0);
        for (int i = 0; i < seconds; ++i) {
            storetest::g_now += 1;
            stream->writeRawData(audio.data(), audio.size());
        }
    }

    std::vector<directoryRequest> sent(const std::string &op)
    {
        std::vector<directoryRequest> found;
        for (const directoryRequest &r : directory.requests())
            if (commandOf(r) == op)
                found.push_back(r);
        return found;
    }
};

TEST_F(yp2StoreTest, PublicStreamIsListedReportedAndRemoved)
{
    stream = icySource(1, {{"icy-pub", "1"}, {"icy-name", "Own Name"}});
    ASSERT_NE(stream, nullptr);
    EXPECT_FALSE(availableToPlayers());
    EXPECT_FALSE(availableToPlayers());
    EXPECT_EQ(refusals(), 1u);

    settle();
    ASSERT_EQ(sent("add").size(), 1u);
    EXPECT_TRUE(availableToPlayers());
    bool connected = false, listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(listed);
    EXPECT_EQ(stream->streamName(), "Listed Name");

    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><metadata><TIT2>Song One</TIT2><extension>"
                            "<title seq=\"1\">Song One</title><title seq=\"2\">Song &amp; Two</title></extension>"
                            "</metadata>";
    stream->addHvanMetadata(0x3902, storetest::bytes(doc.begin(), doc.end()));
    play(12);
    settle();
    const std::vector<directoryRequest> updates = sent("update");
    ASSERT_FALSE(updates.empty());
    const directoryRequest &update = updates.back();
    EXPECT_EQ(update.element("id"), "id9");
    EXPECT_EQ(update.element("listeners"), "0");
    EXPECT_EQ(update.element("metadata"), "\n<title seq=\"1\">Song One</title><title seq=\"2\">Song &amp; Two</title>");

    // The directory forgot the listing: the stream is added again, and its
    // players are served while that add is on its way.
    forgetListings = true;
    play(61);
    ASSERT_TRUE(driveUntil(*client, [] {
        yp2::stationInfo station;
        return yp2::getStationInfo(1, station) == yp2::stateReAddPending;
    }));
    EXPECT_TRUE(availableToPlayers());
    forgetListings = false;
    settle();
    EXPECT_EQ(sent("add").size(), 2u);
    EXPECT_TRUE(availableToPlayers());
    EXPECT_EQ(refusals(), 1u);

    streamData::killStream(1);
    settle();
    ASSERT_EQ(sent("remove").size(), 1u);
    EXPECT_EQ(sent("remove")[0].element("id"), "id9");
    EXPECT_TRUE(log.waitFor("I [YP2] Disconnected from 127.0.0.1. The station should now be de-listed from the "
                            "Tarnwell Radio Directory (YP)."));
}

// Audio written while the server stops makes the store ask for an add, which
// the client no longer makes; the stream's key stays, so its end still
// removes the listing.
TEST_F(yp2StoreTest, StreamEndingDuringTheStopIsStillRemoved)
{
    stream = icySource(1, {{"icy-pub", "1"}});
    ASSERT_NE(stream, nullptr);
    settle();
    ASSERT_TRUE(availableToPlayers());
    setStopRequested(true);
    play(12);
    streamData::killStream(1);
    settle();
    setStopRequested(false);
    ASSERT_EQ(sent("remove").size(), 1u);
    EXPECT_EQ(sent("remove")[0].element("id"), "id9");
}

TEST_F(yp2StoreTest, StreamWithoutAuthhashIsRefusedAndSaysWhy)
{
    streamData *s = streamData::createStream(1, "", textMap{{utf8("icy-pub"), utf8("1")}}, "10.0.0.1", 4000,
                                             urlComponents("", "8000", "/stream/1/"), "", 0, true);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(availableToPlayers());
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "E [YP2] No authhash found for stream config #1. Aborting registering stream with YP."),
              lines.end());
    EXPECT_EQ(refusals(), 1u);
    streamData::releaseSourceStream(s);
}

} // namespace
