// The yp1 client against a fake directory: the GET queries of addsrv, tchsrv
// and remsrv, the icy fields of the replies, the records they fill and the
// retries of a refused request.
#include "yp/yp1.h"

#include "ypTestSupport.h"

#include <cstdint>

namespace {

using namespace yptest;
using testSupport::httpOk;

// Drives the yp1 client through its static calls addsrv, tchsrv and remsrv and checks the targets
// the fake directory received, the log lines and the stored records. The calls only queue a
// request; it goes out and is answered while settle() drives the client, so a test settles before
// it looks for an effect. tchsrv does two jobs: it queues a touch and returns the record as it
// stands at that moment, so a reply shows only in a later tchsrv. Records are told apart by stream
// address, so made-up pointers stand in for streams and must not be dereferenced.
const streamData *streamAt(uintptr_t address)
{
    return reinterpret_cast<const streamData *>(address);
}

class yp1Test : public directoryTest {
protected:
    std::unique_ptr<yp1> client = std::make_unique<yp1>();
    const streamData *one = streamAt(0x1000);
    const streamData *two = streamAt(0x2000);

    void SetUp() override
    {
        directoryTest::SetUp();
        // Adds are told apart by their title: "Two" gets id 456 and no touch frequency, other
        // titles get id 123 and 5 minutes. Touches and removes share the last reply, whose
        // capitals, space before the colon and CRLF line ends the client has to accept as well.
        answer([](const directoryRequest &r) {
            if (r.path() == "/addsrv")
                return httpOk(r.field("t") == "Two" ? "icy-response:ack\nicy-id:456\n"
                                                    : "icy-response:ack\nicy-id:123\nicy-tchfrq:5\n",
                              "text/plain");
            return httpOk("ICY-Response : ack\r\nicy-tchfrq:2\r\nicy-backup:http://backup.example/\r\n", "text/plain");
        });
    }

    // With the default empty relayHost the query carries neither r nor sid; with a relay host it
    // carries both.
    void add(const streamData *stream, uint32_t sid, const char *name, const utf8 &relayHost = utf8(), int relayPort = 0)
    {
        yp1::addsrv(stream, sid, 128, 8000, 32, name, "Rock", "audio/mpeg", "http://station.example/", "", "", "zed",
                    relayHost, relayPort);
    }
    // A failed ASSERT in a helper returns from the helper only, so after a timeout the calling
    // test still runs on.
    void settle()
    {
        ASSERT_TRUE(driveUntil(*client, [] { return yp1::pendingRequests() == 0; }));
    }
    std::vector<std::string> targets()
    {
        std::vector<std::string> all;
        for (const directoryRequest &r : directory.requests())
            all.push_back(r.target());
        return all;
    }
};

TEST_F(yp1Test, AddTouchAndRemoveAreGetQueriesAndTheRepliesFillTheRecord)
{
    EXPECT_FALSE(yp1::hasServerId(one, 1));
    add(one, 1, "My Station");
    settle();
    EXPECT_TRUE(yp1::hasServerId(one, 1));
    // Read before this touch is answered, so the interval still comes from the add's reply: 5
    // minutes times 60 is 300 seconds.
    const yp1::serverInfo afterAdd = yp1::tchsrv(one, 1, 8000, 2, 10, 0, 1, "Song & Title");
    EXPECT_EQ(afterAdd.m_serverId, 123);
    EXPECT_EQ(afterAdd.m_touchInterval, 300);
    settle();
    // Needed to read what the first touch brought, 2 minutes or 120 seconds, but it is a touch
    // too. That is why /tchsrv stands twice in the targets and in the log below.
    const yp1::serverInfo afterTouch = yp1::tchsrv(one, 1, 8000, 2, 10, 0, 1, "Song & Title");
    EXPECT_EQ(afterTouch.m_touchInterval, 120);
    EXPECT_EQ(afterTouch.m_backupServer, utf8("http://backup.example/"));
    yp1::remsrv(one, 1, 8000);
    settle();

    // The fields come out sorted by name, not in the order of addsrv's arguments, and their values
    // are percent-encoded.
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "/addsrv?br=128&content=audio%2Fmpeg&g=Rock&m=32&p=8000&t=My%20Station"
                             "&url=http%3A%2F%2Fstation.example%2F&v=1&zet=zed",
                             "/tchsrv?alt=10&cm=0&ct=Song%20%26%20Title&ht=1&id=123&li=2&p=8000",
                             "/tchsrv?alt=10&cm=0&ct=Song%20%26%20Title&ht=1&id=123&li=2&p=8000",
                             "/remsrv?id=123&p=8000",
                         }));
    EXPECT_EQ(directory.requests()[0].body, "");
    EXPECT_EQ(logged('I', " ack for stream"),
              (std::vector<std::string>{
                  "[YP1] /addsrv ack for stream 1. The station should now be listed in the Tarnwell Radio Directory "
                  "(YP). id=123 tchfreq=300",
                  "[YP1] /tchsrv ack for stream 1. tchfreq=120 backup=http://backup.example/",
                  "[YP1] /tchsrv ack for stream 1. tchfreq=120 backup=http://backup.example/",
                  "[YP1] /remsrv ack for stream 1. The station should now be de-listed from the Tarnwell Radio "
                  "Directory (YP).",
              }));
    EXPECT_TRUE(yp1::hasServerId(one, 1));   // the record outlives the de-listing
}

TEST_F(yp1Test, RelayedStreamReportsItsIdAndRelayServer)
{
    add(one, 3, "Relay", "upstream.example", 8010);
    settle();
    EXPECT_EQ(targets()[0], "/addsrv?br=128&content=audio%2Fmpeg&g=Rock&m=32&p=8000&r=upstream.example%3A8010"
                            "&sid=3&t=Relay&url=http%3A%2F%2Fstation.example%2F&v=1&zet=zed");
}

TEST_F(yp1Test, RecordsBelongToOneStreamObjectEach)
{
    add(one, 1, "One");
    add(two, 1, "Two");   // the same ID, another stream object
    settle();
    // No add was made for this address, yet the touch goes out with id 0, and the directory's ack
    // to it must not make hasServerId true.
    yp1::tchsrv(streamAt(0x3000), 1, 8000, 0, 0, 0, 0, "");
    settle();
    EXPECT_TRUE(yp1::hasServerId(one, 1));
    // This read queues one more touch that is never driven. Index 2 below is the third request
    // sent, after the two adds.
    EXPECT_EQ(yp1::tchsrv(two, 1, 8000, 0, 0, 0, 0, "").m_serverId, 456);
    EXPECT_FALSE(yp1::hasServerId(streamAt(0x3000), 1));
    EXPECT_EQ(targets()[2], "/tchsrv?alt=0&cm=0&ct&ht=0&id=0&li=0&p=8000");   // never acknowledged; no title
}

TEST_F(yp1Test, RefusedTouchIsSentAgainAtOnceUnderTheSameId)
{
    add(one, 1, "One");
    settle();
    set("ypmaxretries", "2");
    // The reply says ACK and still counts as a refusal, because it carries an icy-error.
    answer([](const directoryRequest &) { return httpOk("icy-response:ACK\nicy-error:Bad id\n", "text/plain"); });
    yp1::tchsrv(one, 1, 8000, 1, 0, 0, 0, "T");
    settle();
    const std::vector<std::string> sent = targets();
    // One add and two touches: ypmaxretries counts all attempts, the first included.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], sent[2]);
    EXPECT_NE(sent[1].find("id=123"), std::string::npos);
    EXPECT_EQ(logged('W', "retrying"),
              (std::vector<std::string>(2, "[YP1]  /tchsrv error for stream 1. ACK Bad id retrying")));
    EXPECT_EQ(logged('E', "Retries exceeded").size(), 1u);
}

TEST_F(yp1Test, AddWithoutServerIdIsRefused)
{
    set("ypmaxretries", "1");
    // An ack without icy-id is read as server ID zero, which must not count as a listing.
    answer([](const directoryRequest &) { return httpOk("icy-response:ack\n", "text/plain"); });
    add(one, 1, "One");
    settle();
    EXPECT_FALSE(yp1::hasServerId(one, 1));
    EXPECT_EQ(logged('W', "retrying"),
              (std::vector<std::string>{"[YP1]  addsrv error for stream 1. Zero server ID retrying"}));
}

} // namespace

namespace {

using namespace yptest;
using testSupport::httpOk;

// The directory's touch frequency in minutes, whatever it sends, becomes an
// interval in seconds that an int holds: never negative, never wrapped.
TEST_F(yp1Test, TouchFrequencyOfAnySizeGivesASoundInterval)
{
    // The minutes are text because some cases are too large for any integer type.
    struct frequencyCase {
        std::string minutes;
        int seconds;
    };
    // 35791394 times 60 is 2147483640, just under INT_MAX at 2147483647; 35791395 would give
    // 2147483700 and is held at the same limit. Negative and unreadable values give 0.
    const frequencyCase cases[] = {
        {"35791394", 2147483640},                  // the largest that fits
        {"35791395", 2147483640},                  // one more would pass INT_MAX
        {"2147483647", 2147483640},
        {"99999999999999999999999999999999", 2147483640},
        {"-1", 0},
        {"-2147483648", 0},
        {"7", 420},
        {"junk", 0},
    };
    // One record serves all cases, so each reply has to overwrite the interval before it: "junk"
    // comes after 420 and must bring it to 0, not leave it.
    add(one, 1, "One");
    settle();
    for (const frequencyCase &c : cases) {
        SCOPED_TRACE(c.minutes);
        answer([&](const directoryRequest &) { return httpOk("icy-response:ack\nicy-tchfrq:" + c.minutes + "\n"); });
        yp1::tchsrv(one, 1, 8000, 0, 0, 0, 0, "");
        settle();
        EXPECT_EQ(yp1::tchsrv(one, 1, 8000, 0, 0, 0, 0, "").m_touchInterval, c.seconds);
        // Answers the touch that the read above queued, before the next case installs its own
        // reply.
        settle();
    }
}

} // namespace
