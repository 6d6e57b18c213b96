// The yp2 client against a fake directory: the life of a server-map entry
// through add, update and remove, the requests that reach the directory and
// the log lines of each reply.
#include "yp/yp2.h"

#include "core/globals.h"
#include "protocols/listener/icyMetadataBlock.h"
#include "ypTestSupport.h"

#include <atomic>
#include <future>

namespace {

using namespace yptest;
using testSupport::httpOk;

// The reply hook, for replies the client's own queue no longer produces.
class yp2WithHooks : public yp2 {
public:
    using yp2::gotResponse;
};

class yp2Test : public directoryTest {
protected:
    std::unique_ptr<yp2WithHooks> client = std::make_unique<yp2WithHooks>();
    std::atomic<int> nextId{100};

    void SetUp() override
    {
        directoryTest::SetUp();
        answer([this](const directoryRequest &r) { return accepting(r); });
    }

    // A directory that lists every add, takes every update and remove.
    std::string accepting(const directoryRequest &r)
    {
        const std::string op = commandOf(r);
        if (op == "add")
            return httpOk(testSupport::yp2AddAccepted("id" + std::to_string(nextId++), 120, "Listed Name", "Jazz"));
        return httpOk(testSupport::yp2Status(200, "OK"));
    }

    static std::pair<int, bool> addStream(int key, uint32_t sid = 1, const char *authHash = "hash-1")
    {
        urlComponents url("", "8000", "");
        url.m_scheme = "http";
        return yp2::add(key, authHash, sid, 128000, url, 32, "audio/mpeg", "", "");
    }
    static std::pair<int, bool> updateStream(int key, unsigned listeners = 2)
    {
        return yp2::update(key, "hash-1", listeners, 30, 0, 1, "", "");
    }
    static int stateOf(int key)
    {
        yp2::stationInfo info;
        return yp2::getStationInfo(key, info);
    }
    // Until every queued request was answered or dropped.
    void settle()
    {
        ASSERT_TRUE(driveUntil(*client, [] { return yp2::pendingRequests() == 0; }));
    }
};

TEST_F(yp2Test, AddIsPostedAndItsAcceptedReplyListsTheStation)
{
    EXPECT_EQ(addStream(0), std::make_pair(1, true));
    EXPECT_EQ(addStream(0, 2), std::make_pair(2, true));
    EXPECT_EQ(addStream(1), std::make_pair(1, false));
    EXPECT_EQ(stateOf(1), yp2::stateAddPending);
    settle();

    ASSERT_EQ(directory.requestCount(), 2u);
    const directoryRequest add = directory.requests()[0];
    EXPECT_EQ(add.head, "POST /yp2 HTTP/1.1\r\nHost:127.0.0.1\r\nUser-Agent:" + uniString::toStdString(g_userAgent) +
                            " \r\nAccept:*/*\r\nContent-Type:text/xml; charset=utf-8\r\nContent-Length:" +
                            std::to_string(add.body.size()) + "\r\n\r\n");
    EXPECT_EQ(add.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n<cmd op=\"add\" seq=\"1\">\n"
                        "<url>\n<protocol>http</protocol>\n<port>8000</port>\n<path>/stream/1/</path>\n</url>\n"
                        "<bitrate>128</bitrate>\n<mimetype>audio/mpeg</mimetype>\n<maxclients>32</maxclients>\n"
                        "<authhash>hash-1</authhash>\n<source>Legacy / Unknown</source>\n</cmd>\n</yp>");

    yp2::stationInfo info;
    ASSERT_EQ(yp2::getStationInfo(1, info), yp2::stateListed);
    EXPECT_EQ(info.name, utf8("Listed Name"));
    EXPECT_EQ(info.genre, utf8("Jazz"));
    EXPECT_EQ(info.updatefreq, 120);
    EXPECT_EQ(logged('I', "Connected to"),
              (std::vector<std::string>(2, "[YP2] Connected to 127.0.0.1. The station should now be listed in the "
                                           "Tarnwell Radio Directory (YP).")));
    EXPECT_EQ(addStream(1), std::make_pair(1, false));
}

TEST_F(yp2Test, UpdatesGoOutOnlyForAListedEntryAndRefreshItsStation)
{
    addStream(0);
    EXPECT_EQ(updateStream(1), std::make_pair(300, false));   // add still pending: ypreportinterval
    settle();
    answer([this](const directoryRequest &r) {
        if (commandOf(r) != "update")
            return accepting(r);
        return httpOk("<yp><resp><updatefreq>60</updatefreq><station><name>Renamed\r\nStation</name></station>"
                      "<backupserver>javascript:alert(1)</backupserver></resp></yp>");
    });
    EXPECT_EQ(updateStream(1, 5), std::make_pair(120, true));
    settle();
    const directoryRequest update = directory.requests().back();
    EXPECT_EQ(update.element("id"), "id100");
    EXPECT_EQ(update.element("listeners"), "5");
    EXPECT_EQ(update.element("authhash"), "hash-1");

    yp2::stationInfo info;
    ASSERT_EQ(yp2::getStationInfo(1, info), yp2::stateListed);
    EXPECT_EQ(info.updatefreq, 60);
    EXPECT_EQ(info.name, utf8("RenamedStation"));
    EXPECT_EQ(info.genre, utf8("Jazz"));   // not in the reply: kept
    EXPECT_EQ(info.backupserver, utf8());   // only plain web addresses are taken
    EXPECT_EQ(updateStream(1).first, 60);
}

// A refused update is one error of the directory, not the end of the
// listing: the add goes out again at once and the stream stays listed (its
// players served) until the directory refuses that add.
TEST_F(yp2Test, RefusedUpdateAddsTheStreamAgainWhileItStaysListed)
{
    addStream(0);
    settle();
    const std::string firstAdd = directory.requests()[0].body;
    answer([this](const directoryRequest &r) {
        return commandOf(r) == "update" ? httpOk(testSupport::yp2Status(404, "Unknown id")) : accepting(r);
    });
    updateStream(1);
    ASSERT_TRUE(driveUntil(*client, [] { return stateOf(1) == yp2::stateReAddPending; }));
    yp2::stationInfo info;
    EXPECT_EQ(yp2::getStationInfo(1, info), yp2::stateReAddPending);
    EXPECT_TRUE(yp2::isListed(yp2::stateReAddPending));
    EXPECT_EQ(info.name, utf8("Listed Name"));
    EXPECT_EQ(updateStream(1), std::make_pair(120, false));   // nothing more until the add is answered
    EXPECT_EQ(addStream(1), std::make_pair(1, false));
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateListed);
    EXPECT_EQ(logged('E', "update error"),
              (std::vector<std::string>{"[YP2] update error. key=1 code=404 msg=Unknown id. Adding the stream again."}));
    const auto sent = directory.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].body, firstAdd);
    answer([this](const directoryRequest &r) { return accepting(r); });
    EXPECT_EQ(updateStream(1), std::make_pair(120, true));
    settle();
    EXPECT_EQ(directory.requests().back().element("id"), "id101");

    // A re-add the directory never answers leaves the old listing: its next
    // update tells whether the directory still knows it.
    set("ypmaxretries", "1");
    set("yprestartwait", "0");
    answer([](const directoryRequest &r) {
        return commandOf(r) == "update" ? httpOk(testSupport::yp2Status(404, "Unknown id"))
                                        : std::string("HTTP/1.1 503 Busy\r\n\r\n");
    });
    updateStream(1);
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateListed);

    // Only the directory's refusal of the add takes the stream off the list.
    answer([](const directoryRequest &r) {
        return httpOk(testSupport::yp2Status(commandOf(r) == "update" ? 500 : 403, "No"));
    });
    updateStream(1);
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateAddFailed);
}

TEST_F(yp2Test, ReAddCarriesTheValuesOfTheStreamsLatestAdd)
{
    addStream(0);
    settle();
    EXPECT_EQ(addStream(1, 2, "hash-2"), std::make_pair(1, false));   // listed: nothing is sent
    answer([this](const directoryRequest &r) {
        return commandOf(r) == "update" ? httpOk(testSupport::yp2Status(404, "Unknown id")) : accepting(r);
    });
    updateStream(1);
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateListed);
    const auto sent = directory.requests();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(commandOf(sent[2]), "add");
    EXPECT_EQ(sent[2].element("authhash"), "hash-2");
    EXPECT_EQ(sent[2].element("path"), "/stream/2/");
}

TEST_F(yp2Test, AddDuringTheStopKeepsTheKeyAndTheRemoveStillGoesOut)
{
    addStream(0);
    settle();
    setStopRequested(true);
    EXPECT_EQ(addStream(1), std::make_pair(1, false));
    EXPECT_EQ(addStream(0), std::make_pair(0, false));
    yp2::remove(1, "hash-1");
    settle();
    setStopRequested(false);
    EXPECT_EQ(commandOf(directory.requests().back()), "remove");
    EXPECT_EQ(stateOf(1), 0);
}

TEST_F(yp2Test, RemoveOfAListedEntryIsSentAndItsReplyErasesTheEntry)
{
    addStream(0);
    addStream(0);
    settle();
    answer([this](const directoryRequest &r) {
        if (commandOf(r) == "remove" && r.element("id") == "id101")
            return httpOk("<yp><resp><error><code>404</code></error></resp></yp>");
        return accepting(r);
    });
    yp2::remove(1, "hash-1");
    yp2::remove(2, "hash-1");
    EXPECT_EQ(stateOf(1), yp2::stateListed);   // until the reply
    settle();
    const auto sent = directory.requests();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2].body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n"
                            "<cmd op=\"remove\" seq=\"1\">\n<id>id100</id>\n<authhash>hash-1</authhash>\n</cmd>\n</yp>");
    EXPECT_EQ(stateOf(1), 0);
    EXPECT_EQ(stateOf(2), 0);
    EXPECT_EQ(logged('I', "Disconnected"),
              (std::vector<std::string>{"[YP2] Disconnected from 127.0.0.1. The station should now be de-listed from "
                                        "the Tarnwell Radio Directory (YP).",
                                        "[YP2] Disconnected from 127.0.0.1"}));
    yp2::remove(1, "hash-1");
    EXPECT_EQ(logged('E', "does not exist"),
              (std::vector<std::string>{"[YP2] Internal error. key=1 does not exist in server map."}));
}

// The stream ends while its update is with the directory, and the directory
// refuses that update: the remove is queued already, so nothing may list the
// stream again behind it (an add there would list the dead stream, and its
// reply, finding the entry erased, used to be sent again and again).
TEST_F(yp2Test, UpdateRefusedAfterTheStreamsRemoveAddsNothingBehindIt)
{
    addStream(0);
    settle();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    answer([this, released](const directoryRequest &r) {
        if (commandOf(r) != "update")
            return accepting(r);
        released.wait();
        return httpOk(testSupport::yp2Status(404, "Unknown id"));
    });
    ASSERT_EQ(updateStream(1), std::make_pair(120, true));
    ASSERT_TRUE(driveUntil(*client, [this] { return directory.requestCount() == 2; }));   // the update is out

    yp2::remove(1, "hash-1");
    EXPECT_EQ(stateOf(1), yp2::stateListed);   // its players are served until the remove's reply
    EXPECT_EQ(updateStream(1), std::make_pair(120, false));
    EXPECT_EQ(addStream(1), std::make_pair(1, false));
    yp2::remove(1, "hash-1");   // the store's second trigger (death, then destruction)
    release.set_value();
    settle();
    driveUntilQuiet(*client, 2s);

    std::vector<std::string> commands;
    for (const directoryRequest &r : directory.requests())
        commands.push_back(commandOf(r));
    EXPECT_EQ(commands, (std::vector<std::string>{"add", "update", "remove"}));
    EXPECT_EQ(stateOf(1), 0);
    EXPECT_EQ(logged('E', "[YP2]"), (std::vector<std::string>{"[YP2] update error. key=1 code=404 msg=Unknown id"}));
    EXPECT_TRUE(logged('W', "retrying").empty());
    EXPECT_TRUE(logged('E', "Restarting").empty());
}

// A reply whose entry is gone changes nothing and ends its request: thrown
// out of the hook, the client would send the request again later.
TEST_F(yp2Test, ReplyForAnEntryThatIsGoneIsLoggedAndDropped)
{
    webClient::request add;
    add.key = 7;
    add.cmd = yp2::cmdAdd;
    webClient::request update = add;
    update.cmd = yp2::cmdUpdate;
    webClient::response accepted;
    accepted.code = 200;
    const std::string body = testSupport::yp2AddAccepted("id7", 60, "Gone", "Jazz");
    accepted.body.assign(body.begin(), body.end());

    EXPECT_NO_THROW(client->gotResponse(add, accepted));
    EXPECT_NO_THROW(client->gotResponse(update, accepted));
    EXPECT_EQ(logged('E', "missing"),
              (std::vector<std::string>{
                  "[YP2] Internal error in response_add serverMap entry missing for key=7. Reply dropped.",
                  "[YP2] Internal error in response_update serverMap entry missing for key=7. Reply dropped."}));
    EXPECT_EQ(updateStream(7), std::make_pair(300, false));   // still no entry: none was made for the reply
    EXPECT_EQ(logged('E', "does not exist").size(), 1u);
    EXPECT_EQ(yp2::pendingRequests(), 0);
}

TEST_F(yp2Test, RemoveWhileTheAddIsPendingFollowsTheAddReply)
{
    addStream(0);
    yp2::remove(1, "hash-1");
    EXPECT_EQ(stateOf(1), yp2::stateRemoveDuringAdd);
    yp2::remove(1, "hash-1");
    EXPECT_EQ(logged('E', "Bad state"), (std::vector<std::string>{"[YP2] [YP2] pvt_remove Internal error. Bad state"}));
    settle();
    const auto sent = directory.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(commandOf(sent[1]), "remove");
    EXPECT_EQ(sent[1].element("id"), "id100");
    EXPECT_EQ(stateOf(1), 0);
    EXPECT_EQ(logged('W', "Remove called"),
              (std::vector<std::string>{"[YP2] Remove called while add was pending. Reissuing remove. key=1"}));
}

TEST_F(yp2Test, RefusedAddIsSentAgainOnlyAfterTheTimeout)
{
    answer([](const directoryRequest &) {
        return httpOk("<yp><resp><status><statuscode>403</statuscode><statustext>Bad authhash</statustext></status>"
                      "<error><code>403</code><message>Bad\nauthhash</message></error></resp></yp>");
    });
    addStream(0);
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateAddFailed);
    EXPECT_EQ(logged('E', "[YP2]"),
              (std::vector<std::string>{"[YP2] add error. key=1 code=403 text=Bad authhash",
                                        "[YP2] Connection attempt failed. YP2 error code is 403 (Bad%0Aauthhash)"}));
    EXPECT_EQ(addStream(1), std::make_pair(1, false));
    set("yptimeout", "0");
    EXPECT_EQ(addStream(1), std::make_pair(1, true));
}

TEST_F(yp2Test, AddReplyNeedsTheStationButNotItsStatus)
{
    answer([](const directoryRequest &) {
        return httpOk("<yp><resp><id>7</id><updatefreq>90</updatefreq><station><name>N</name><genre>G</genre>"
                      "</station></resp></yp>");
    });
    addStream(0);
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateListed);

    answer([](const directoryRequest &) {
        return httpOk("<yp><resp><id>8</id><updatefreq>90</updatefreq><station><name>N</name></station></resp></yp>");
    });
    addStream(0);
    settle();
    EXPECT_EQ(stateOf(2), yp2::stateAddFailed);
    EXPECT_EQ(logged('E', "missing"), (std::vector<std::string>{"[YP2] /yp/resp/station/genre missing"}));

    answer([](const directoryRequest &) { return httpOk("not xml"); });
    addStream(0);
    settle();
    EXPECT_EQ(stateOf(3), yp2::stateAddFailed);
    EXPECT_EQ(logged('E', "error code is  ()").size(), 2u);   // no error element either time
}

// The station name becomes every player's icy-name: a reply of a kilobyte
// and a half whose entities stand for megabytes of name is refused like one
// that is not XML, and a plain long name is cut to a title's length.
TEST_F(yp2Test, EntityRepliesAreRefusedAndStationTextsCut)
{
    answer([](const directoryRequest &) { return httpOk(testSupport::yp2AddAcceptedWithEntities("id1", 3, 40, 1000)); });
    addStream(0);
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateAddFailed);
    EXPECT_EQ(logged('E', "[YP2]"),
              (std::vector<std::string>{"[YP2] XML parser error: entity declarations are refused at line 1",
                                        "[YP2] Connection attempt failed. YP2 error code is  ()"}));

    const std::string longName(300000, 'n');
    answer([&longName](const directoryRequest &) {
        return httpOk(testSupport::yp2AddAccepted("id2", 60, longName, longName));
    });
    addStream(0);
    settle();
    yp2::stationInfo info;
    ASSERT_EQ(yp2::getStationInfo(2, info), yp2::stateListed);
    EXPECT_EQ(info.name, utf8(std::string(icyMetadataTextLimit, 'n')));
    EXPECT_EQ(info.genre, info.name);
}

TEST_F(yp2Test, AddWhoseAttemptsAreUsedUpIsTriedAgainAfterTheTimeout)
{
    set("ypmaxretries", "1");
    set("yprestartwait", "0");
    answer([](const directoryRequest &) { return std::string("HTTP/1.1 503 Busy\r\n\r\n"); });
    addStream(0);
    settle();
    EXPECT_EQ(yp2::pendingRequests(), 0);
    EXPECT_EQ(stateOf(1), yp2::stateAddFailed);
    EXPECT_EQ(addStream(1), std::make_pair(1, false));
    set("yptimeout", "0");
    answer([this](const directoryRequest &r) { return accepting(r); });
    EXPECT_EQ(addStream(1), std::make_pair(1, true));
    settle();
    EXPECT_EQ(stateOf(1), yp2::stateListed);
}

TEST_F(yp2Test, StreamWithoutAuthhashIsNeverAdded)
{
    EXPECT_EQ(addStream(0, 4, ""), std::make_pair(0, false));
    EXPECT_EQ(logged('E', "authhash"),
              (std::vector<std::string>{"[YP2] No authhash found for stream config #4. Aborting registering stream "
                                        "with YP."}));
    EXPECT_EQ(yp2::pendingRequests(), 0);
    client.reset();
    EXPECT_EQ(addStream(0), std::make_pair(0, false));
    EXPECT_EQ(updateStream(1), std::make_pair(300, false));
}

} // namespace
