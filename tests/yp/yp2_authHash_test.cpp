// Authhash actions through the yp2 client against a fake authhash service:
// the form POST that reaches the service, the result store polled by
// temporary id, replaced and erased records, and an action whose attempts
// are used up.
#include "yp/yp2.h"

#include "core/globals.h"
#include "ypTestSupport.h"

namespace {

using namespace yptest;

// Follows authhash actions from runAuthHashAction to the result read with getAuthHashActionResult.
// Starting an action stores a pending record with status 0 under the temporary id and queues a
// form POST; driving the client sends it and fills in status and text. The tests therefore poll
// until the status is no longer 0. Temporary ids match by number, so "00001234" and "1234" name
// one record. A client has to exist when an action is started, which is why the fixture creates
// one.
class authHashActions : public directoryTest {
protected:
    std::unique_ptr<yp2> client = std::make_unique<yp2>();

    // The k given here differs from the configured key, so a client that passed it on would fail
    // the body check.
    static textMap createForm()
    {
        return {{utf8("stationname"), utf8("My Station")}, {utf8("velno"), utf8("1")}, {utf8("k"), utf8("posted")}};
    }

    // With erase the record is deleted by the same call that reads it. Pass found where a record
    // that does not exist must be told from one still pending.
    yp2::authHashActionResult result(const char *tempId, bool erase = false, bool *found = nullptr)
    {
        yp2::authHashActionResult r;
        const bool there = yp2::getAuthHashActionResult(tempId, r, erase);
        if (found)
            *found = there;
        return r;
    }
};

TEST_F(authHashActions, ActionIsPostedAsAFormAndItsAnswerIsStoredUnderTheTemporaryId)
{
    answer([](const directoryRequest &) { return testSupport::httpOk("<response>created</response>"); });
    yp2::runAuthHashAction("00001234", yp2::cmdCreateAuthHash, "/createauthhash", createForm(), 3);

    bool found = false;
    // Nothing has been driven yet, so this is the record made by the call itself.
    yp2::authHashActionResult pending = result("00001234", false, &found);
    ASSERT_TRUE(found);
    EXPECT_EQ(pending.action, yp2::cmdCreateAuthHash);
    EXPECT_EQ(pending.status, 0);
    EXPECT_EQ(pending.text, utf8());
    EXPECT_EQ(pending.sid, 3u);

    ASSERT_TRUE(driveUntil(*client, [&] { return result("1234").status != 0; }));
    // The access key is the server's setting, whatever the caller posted.
    const std::string body = "k=" + uniString::toStdString(g_config.authHashKey()) + "&stationname=My%20Station&velno=1";
    ASSERT_EQ(directory.requestCount(), 1u);
    // The header block is compared byte for byte: no space after the colons, and one before the
    // line end of User-Agent. Content-Length counts the encoded body, in which a space is %20 and
    // the fields are sorted by name.
    EXPECT_EQ(directory.requests()[0].head, "POST /createauthhash HTTP/1.1\r\n"
                                            "Host:127.0.0.1\r\n"
                                            "User-Agent:" + uniString::toStdString(g_userAgent) + " \r\n"
                                            "Accept:*/*\r\n"
                                            "Content-Type:application/x-www-form-urlencoded\r\n"
                                            "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n");
    EXPECT_EQ(directory.requests()[0].body, body);

    // This read erases the record, so the lookup after it finds nothing.
    const yp2::authHashActionResult answered = result("1234", true);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.text, utf8("<response>created</response>"));
    EXPECT_EQ(answered.sid, 3u);
    result("1234", false, &found);
    EXPECT_FALSE(found);
}

TEST_F(authHashActions, NothingIsQueuedWithoutIdOrVariablesOrClient)
{
    yp2::runAuthHashAction("", yp2::cmdCheckAuthHash, "/checkauthhash", createForm(), 1);
    yp2::runAuthHashAction("55", yp2::cmdCheckAuthHash, "/checkauthhash", {}, 1);
    EXPECT_EQ(yp2::pendingRequests(), 0);
    // Starts as true so that the lookup itself has to set it to false.
    bool found = true;
    result("55", false, &found);
    EXPECT_FALSE(found);
    result("", false, &found);
    EXPECT_FALSE(found);

    // The calls are static, so they can still be made without a client; they must then leave no
    // record, which would stay pending for good.
    client.reset();
    yp2::runAuthHashAction("56", yp2::cmdCheckAuthHash, "/checkauthhash", createForm(), 1);
    result("56", false, &found);
    EXPECT_FALSE(found);
}

TEST_F(authHashActions, RestartedActionIsPendingAgainAndTakesTheFirstAnswer)
{
    answer([](const directoryRequest &r) { return testSupport::httpOk("answer to " + r.path()); });
    yp2::runAuthHashAction("77", yp2::cmdCheckAuthHash, "/checkauthhash", createForm(), 1);
    // 077 is the same number as 77, so this call replaces the record's action and sets it back to
    // pending. The first POST stays in the queue.
    yp2::runAuthHashAction("077", yp2::cmdRemoveAuthHash, "/removeauthhash", createForm(), 2);
    const yp2::authHashActionResult restarted = result("77");
    EXPECT_EQ(restarted.action, yp2::cmdRemoveAuthHash);
    EXPECT_EQ(restarted.status, 0);

    ASSERT_TRUE(driveUntil(*client, [&] { return result("77").status != 0; }));
    // The first POST is answered first and completes the record, so the text belongs to the check
    // while the action is still the remove of the restart.
    EXPECT_EQ(result("77").text, utf8("answer to /checkauthhash"));
    EXPECT_EQ(result("77").action, yp2::cmdRemoveAuthHash);
}

TEST_F(authHashActions, ActionWhoseAttemptsAreUsedUpIsRecordedAsUnanswered)
{
    set("ypmaxretries", "2");
    set("yprestartwait", "0");
    // Each 503 uses up one attempt; with yprestartwait at 0 the second one follows without a
    // pause.
    answer([](const directoryRequest &) { return std::string("HTTP/1.1 503 Busy\r\nContent-Length:0\r\n\r\n"); });
    yp2::runAuthHashAction("9", yp2::cmdCreateAuthHash, "/createauthhash", createForm(), 4);
    ASSERT_TRUE(driveUntil(*client, [&] { return result("9").status != 0; }));
    const yp2::authHashActionResult failed = result("9");
    // This status is not 0 either, so callers that poll for an answer stop here too.
    EXPECT_EQ(failed.status, yp2::authHashActionUnanswered);
    EXPECT_EQ(failed.text, utf8("No answer from the directory's authhash service at http://127.0.0.1:" +
                                std::to_string(directory.port()) + "/createauthhash. Retries exceeded."));
    // ypmaxretries is the total number of attempts, so 2 means two requests and not three.
    EXPECT_EQ(directory.requestCount(), 2u);
    EXPECT_EQ(yp2::pendingRequests(), 0);
}

TEST_F(authHashActions, DebugLinesNeverShowTheAuthhashOrTheKey)
{
    set("webclientdebug", "1");
    set("yp2debug", "1");
    // Secrets travel both ways in this test: a new hash in the reply, an old one and the access
    // key in the form.
    answer([](const directoryRequest &) {
        return testSupport::httpOk("<response><data><authhash>SECRETHASH</authhash></data></response>");
    });
    textMap form = createForm();
    form[utf8("authhash")] = "OLDSECRET";
    yp2::runAuthHashAction("5", yp2::cmdUpdateAuthHash, "/updateauthhash", form, 1);
    ASSERT_TRUE(driveUntil(*client, [&] { return result("5").status != 0; }));
    const std::string key = uniString::toStdString(g_config.authHashKey());
    bool sawMask = false;
    for (const std::string &line : log.lines()) {
        EXPECT_EQ(line.find("SECRETHASH"), std::string::npos) << line;
        EXPECT_EQ(line.find("OLDSECRET"), std::string::npos) << line;
        EXPECT_EQ(line.find(key), std::string::npos) << line;
        // Shows that the request was logged at all; without it the checks above would also pass on
        // an empty log.
        sawMask = sawMask || line.find("authhash=****&k=****") != std::string::npos;
    }
    EXPECT_TRUE(sawMask);
}

} // namespace
