// Option setting by key, relay URLs, the stream configurations with their
// fallbacks, the per-stream source time-out and the credential tokens.
#include "config/config.h"
#include "config/credentialMap.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using uniString::utf8;

// ---- Relay URLs.

struct relayRow {
    const char *url;
    const char *server;
    // 80 when the URL names no port, and 0 when there is a colon without a readable number after
    // it or when the URL is empty.
    int port;
    const char *path;
};

const relayRow relayUrls[] = {
    {"", "", 0, ""},
    {"http://h", "h", 80, "/"},
    {"http://h/", "h", 80, "/"},
    {"http://h:8000", "h", 8000, "/"},
    {"http://h:8000/live", "h", 8000, "/live"},
    {"http://h/a:b", "h", 80, "/a:b"},
    {"http://h:", "h", 0, "/"},
    {"http://h:x/p", "h", 0, "/p"},
    {"http://h/s?sid=2&x=:1", "h", 80, "/s?sid=2&x=:1"},
    {"any://10.0.0.1:9/p", "10.0.0.1", 9, "/p"},
    {"http://", "", 80, "/"},
};

TEST(relayUrl, splitsServerPortAndPath)
{
    for (const relayRow &row : relayUrls) {
        SCOPED_TRACE(row.url);
        // The outputs start with values no row expects, so a part that the parser leaves unwritten
        // shows up, above all for the empty URL.
        utf8 server("stale");
        utf8 path("stale");
        int port = -5;
        // The return value is the text as given, without the port or path that the parser filled
        // in.
        EXPECT_EQ(parseRelayUrl(row.url, server, port, path), utf8(row.url));
        EXPECT_EQ(server, utf8(row.server));
        EXPECT_EQ(port, row.port);
        EXPECT_EQ(path, utf8(row.path));

        // The class has to split the text just as the free function does, so both are held against
        // the same row.
        const config::relayUrl parsed{utf8(row.url)};
        EXPECT_EQ(parsed.url(), utf8(row.url));
        EXPECT_EQ(parsed.server(), utf8(row.server));
        EXPECT_EQ(parsed.port(), row.port);
        EXPECT_EQ(parsed.path(), utf8(row.path));
        EXPECT_EQ(parsed.isSet(), row.url[0] != '\0');
    }
}

TEST(relayUrl, aTextWithoutSchemeSeparatorIsAParseError)
{
    // The separator has to be complete: a colon before a port does not count, nor does a colon
    // with a single slash.
    for (const char *url : {"h:8000", "http:/h", "h"}) {
        SCOPED_TRACE(url);
        try {
            // The braces are needed. With parentheses this line would declare a function named
            // parsed, and nothing would be constructed.
            config::relayUrl parsed{utf8(url)};
            // Reached only if the constructor did not throw; without this line such a URL would
            // pass unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error &error) {
            EXPECT_EQ(std::string(error.what()), std::string("Parse error in relay url (") + url + ")");
        }
    }
}

TEST(streamConfig, aDefaultMadeRecordIsStreamOneWithRelayingAllowed)
{
    const config::streamConfig record;
    EXPECT_EQ(record.m_id, 1u);
    EXPECT_TRUE(record.m_authHash.empty());
    EXPECT_TRUE(record.m_urlPath.empty());
    EXPECT_FALSE(record.m_relayUrl.isSet());
    // A record without a relay has port 0; the 80 comes in only when a URL without a port is
    // parsed.
    EXPECT_EQ(record.m_relayUrl.port(), 0);
    EXPECT_EQ(record.m_maxUsers, 0u);
    EXPECT_TRUE(record.m_adminPassword.empty());
    EXPECT_TRUE(record.m_password.empty());
    EXPECT_TRUE(record.m_publicServer.empty());
    EXPECT_TRUE(record.m_allowRelay);
    EXPECT_TRUE(record.m_allowPublicRelay);
}

// ---- Everything below reads fallbacks from the global configuration, which
// each test fills from a file and empties again.

class globalConfigTest : public ::testing::Test {
protected:
    // g_config is shared by the whole test program, so it is emptied before a test, in case
    // something else filled it, and again afterwards for whoever comes next.
    void SetUp() override { g_config.clearAllOptions(); }
    void TearDown() override { g_config.clearAllOptions(); }

    void loadGlobal(const std::string &content)
    {
        // A failed ASSERT leaves only this helper; the calling test carries on with whatever was
        // loaded.
        ASSERT_TRUE(g_config.load(m_dir.writeFile("global.conf", content).string()));
    }
    std::unique_ptr<config> loadOther(const std::string &content)
    {
        auto other = std::make_unique<config>();
        // EXPECT and not ASSERT, because ASSERT needs a function returning void and this one
        // returns the object.
        EXPECT_TRUE(other->load(m_dir.writeFile("other.conf", content).string()));
        return other;
    }

    // The helpers write under different names, so a test can have the global file and the other
    // one side by side.
    testSupport::tempDir m_dir;
};

using optionSetting = globalConfigTest;

TEST_F(optionSetting, usesTheStreamNumberOnlyForTheStreamKeys)
{
    config c;
    // Upper and lower case in the key make no difference, and the number after the underscore
    // picks the stream.
    c.setOption("StreamAuthHash_5", "hash5");
    EXPECT_EQ(c._stream_authHash(5), utf8("hash5"));
    EXPECT_EQ(c._stream_authHash(1), utf8(""));

    // The suffix is dropped for a global option, so this sets the one admin password and is no
    // error.
    c.setOption("adminpassword_7", "secret");
    EXPECT_EQ(c.adminPassword(), utf8("secret"));

    // Per-stream keys outside the stream-index list are set at index 0.
    c.setOption("streamintrofile_3", "intro.mp3");
    EXPECT_EQ(c.stream_introFile(0), utf8("intro.mp3"));
    EXPECT_FALSE(c.stream_introFile_isSet(3));

    // The blanks around the key are cut off before the lookup.
    c.setOption(" streampassword ", "pw");   // no suffix: stream 1
    EXPECT_EQ(c.stream_password(1), utf8("pw"));
}

TEST_F(optionSetting, refusesUnknownKeysAndBadStreamNumbers)
{
    config c;
    try {
        c.setOption("Foo_2", "x");
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error &error) {
        // The message names the key as it was looked up, in lower case and without its suffix.
        EXPECT_EQ(std::string(error.what()), "Unknown option foo");
    }
    EXPECT_THROW(c.setOption("streamauthhash_-1", "x"), std::runtime_error);
    // Too large for a 32-bit stream number; it has to be refused and not wrapped to some other
    // stream.
    EXPECT_THROW(c.setOption("streamauthhash_99999999999", "x"), std::runtime_error);
    // The number is checked before anything is stored, so a refused call leaves no entry behind.
    EXPECT_TRUE(c.findOption("streamauthhash")->indices(c).empty());
}

TEST_F(optionSetting, anUnchangedValueChangesNothing)
{
    config c;
    c.setOption("streampassword_2", "");   // equal to the default text
    EXPECT_FALSE(c.stream_password_isSet(2));
    c.setOption("portbase", "8000");
    // Equality with the current text is found before storing, so there is neither a flag nor an
    // entry. Setting a per-stream option to its default therefore does not shield it from the
    // global fallback.
    EXPECT_EQ(c.findOption("streampassword")->count(c), 0u);
}

TEST_F(optionSetting, parksTheLogKeysInsteadOfApplyingThem)
{
    config c;
    c.setOption("log", "0");
    c.setOption("LogFile", "/tmp/other.log");
    c.setOption("screenlog", "1");   // equal to the current text: not parked
    EXPECT_TRUE(c.log());
    EXPECT_EQ(c.logFile(), utf8("/tmp/tw_serv.log"));
    // Keys are kept in lower case, and screenlog is absent because its text did not change.
    EXPECT_EQ(c.pendingValues(), (std::map<utf8, utf8>{{"log", "0"}, {"logfile", "/tmp/other.log"}}));
    c.clearAllOptions();
    // Clearing also drops what was parked, so old log settings can't come into force after a
    // reload.
    EXPECT_TRUE(c.pendingValues().empty());
}

using streamConfigs = globalConfigTest;

TEST_F(streamConfigs, noStreamIdLineGivesNoStreams)
{
    // Only a streamid line makes a stream; other per-stream options without one are ignored here,
    // and stream 1 is not added either.
    loadGlobal("streampassword_2=x\n");
    EXPECT_TRUE(g_config.getStreamConfigs().empty());
    EXPECT_TRUE(g_config.getRelayList().empty());
}

TEST_F(streamConfigs, streamOneIsConfiguredWheneverALowerNumberIsMissing)
{
    loadGlobal("password=gp\nadminpassword=ga\nstreamid_3=3\nstreampassword_3=p3\n");
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    // Streams 1 and 3: the missing stream 1 is filled in, the missing stream 2 is not.
    ASSERT_EQ(streams.size(), 2u);
    const config::streamConfig &first = streams.at(1);
    EXPECT_EQ(first.m_id, 1u);
    EXPECT_EQ(first.m_password, utf8("gp"));
    EXPECT_EQ(first.m_adminPassword, utf8("ga"));
    EXPECT_EQ(first.m_publicServer, utf8("default"));
    EXPECT_TRUE(first.m_allowRelay);
    const config::streamConfig &third = streams.at(3);
    EXPECT_EQ(third.m_password, utf8("p3"));
    // Each password falls back by itself: stream 3 has its own source password and still takes the
    // global admin password.
    EXPECT_EQ(third.m_adminPassword, utf8("ga"));
}

TEST_F(streamConfigs, applyTheFallbacksToTheGlobalOptions)
{
    loadGlobal("maxuser=32\nallowrelay=0\nallowpublicrelay=1\npublicserver=always\n"
               "streamid_1=1\nstreammaxuser_1=40\nstreamallowpublicrelay_1=0\n"
               "streamid_2=2\nstreammaxuser_2=20\nstreamallowrelay_2=1\nstreampublicserver_2=never\n"
               "streamid_3=3\nstreammaxuser_3=-1\nstreamauthhash_3=abc\nstreampath_3=/three\n"
               "streamrelayurl_3=http://up:8002/s\n");
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    ASSERT_EQ(streams.size(), 3u);

    // A limit above the global one is not cut down to it but becomes 0: 40 is more than 32, so
    // stream 1 reads 0, while the 20 of stream 2 is kept.
    EXPECT_EQ(streams.at(1).m_maxUsers, 0u);   // above maxuser
    EXPECT_EQ(streams.at(2).m_maxUsers, 20u);
    EXPECT_EQ(streams.at(3).m_maxUsers, 0u);   // -1 reads as 4294967295

    EXPECT_FALSE(streams.at(1).m_allowRelay);   // not given: the global 0
    EXPECT_TRUE(streams.at(2).m_allowRelay);    // given: kept against the global
    // A given 0 holds against the global 1. The flag decides here and not the value.
    EXPECT_FALSE(streams.at(1).m_allowPublicRelay);
    EXPECT_TRUE(streams.at(3).m_allowPublicRelay);

    EXPECT_EQ(streams.at(1).m_publicServer, utf8("always"));
    EXPECT_EQ(streams.at(2).m_publicServer, utf8("never"));

    const config::streamConfig &third = streams.at(3);
    EXPECT_EQ(third.m_authHash, utf8("abc"));
    EXPECT_EQ(third.m_urlPath, utf8("/three"));
    EXPECT_EQ(third.m_relayUrl.server(), utf8("up"));
    EXPECT_EQ(third.m_relayUrl.port(), 8002);
    EXPECT_EQ(third.m_relayUrl.path(), utf8("/s"));

    // Only streams with a relay URL are in this list, so streams 1 and 2 are left out. The record
    // must equal the one in the map, fallbacks included.
    const std::vector<config::streamConfig> relays = g_config.getRelayList();
    ASSERT_EQ(relays.size(), 1u);
    EXPECT_EQ(relays[0], third);
}

TEST_F(streamConfigs, ofAnotherObjectTakeTheirFallbacksFromTheRunningOne)
{
    loadGlobal("password=running\nmaxuser=10\n");
    const auto other = loadOther("password=ignored\nmaxuser=100\nstreamid_1=1\nstreammaxuser_1=50\n");
    const config::streamConfigMap streams = other->getStreamConfigs();
    ASSERT_EQ(streams.size(), 1u);
    // The other object's own global password plays no part, since fallbacks are read from
    // g_config. A configuration loaded for comparison thus sees the globals now in force.
    EXPECT_EQ(streams.at(1).m_password, utf8("running"));
    // 50 would fit the other object's maxuser of 100 but is above the running 10, so it becomes 0.
    EXPECT_EQ(streams.at(1).m_maxUsers, 0u);
}

TEST_F(streamConfigs, aHugeStreamIdCostsNoWalkOverTheNumbersBelowIt)
{
    loadGlobal("streamid_2000000000=2000000000\nstreamid_7=7\n");
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    // The two configured streams and the added stream 1. The work follows the stored entries; a
    // loop up to the highest number would take two billion steps.
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_EQ(streams.count(1), 1u);
    EXPECT_EQ(streams.count(7), 1u);
    EXPECT_EQ(streams.at(2000000000).m_id, 2000000000u);
}

TEST_F(streamConfigs, aBadRelayUrlFailsTheWholeList)
{
    loadGlobal("streamid_1=1\nstreamrelayurl_1=nohost\n");
    // One unreadable URL throws for the whole call, so the caller gets no partial list and has to
    // catch the error.
    EXPECT_THROW(g_config.getStreamConfigs(), std::runtime_error);
    EXPECT_THROW(g_config.getRelayList(), std::runtime_error);
}

TEST_F(streamConfigs, sourceTimeOutFallsBackToTheGlobalValue)
{
    loadGlobal("autodumpsourcetime=45\nstreamautodumpsourcetime_1=12\nstreamautodumpsourcetime_2=0\n");
    EXPECT_EQ(g_config.getAutoDumpSourceTime(0), 12);   // 0 is stream 1
    EXPECT_EQ(g_config.getAutoDumpSourceTime(1), 12);
    // Here 0 counts as not given, unlike the relay switches, where a given 0 is kept.
    EXPECT_EQ(g_config.getAutoDumpSourceTime(2), 45);   // set to 0
    EXPECT_EQ(g_config.getAutoDumpSourceTime(3), 45);   // never set
}

// ---- Credentials.

utf8 tokenOf(const std::string &password)
{
    // Builds the expected token without adminCredentialToken, so that an error there is not
    // repeated in the expectation.
    return base64Encode(utf8("admin:" + password));
}

// A configuration file and what setupPasswords makes of it. In both token maps key 0 stands for
// the global password and the other keys are stream numbers.
struct passwordRow {
    const char *name;
    std::string file;
    // 1 as soon as any stream is refused and not the number of refusals; 0 when none is.
    int result;
    std::vector<std::string> errors;
    credentialMap::tokenMap sources;
    credentialMap::tokenMap admins;
};

const std::string equalError = "[CONFIG] Stream 1 cannot have matching passwords for `adminpassword' and `password'.";
const std::string noneError = "[CONFIG] Stream 1 does not have any passwords specified.";

// A refused stream gets no token in either map, while the global tokens under 0 stay. In the row
// with only a stream password the single error comes from stream 1, which is filled in and has no
// password. Stream 2 is accepted, and p2 serves as its admin password as well, which does not
// count as a match because no admin password was given.
const std::vector<passwordRow> passwordRules = {
    {"globals only", "password=gp\nadminpassword=ga\nstreamid_1=1\n", 0, {},
     {{0, tokenOf("gp")}, {1, tokenOf("gp")}}, {{0, tokenOf("ga")}, {1, tokenOf("ga")}}},
    {"equal passwords set for the stream",
     "password=gp\nadminpassword=ga\nstreamid_1=1\nstreampassword_1=same\nstreamadminpassword_1=same\n", 1,
     {equalError}, {{0, tokenOf("gp")}}, {{0, tokenOf("ga")}}},
    {"equal through the globals", "password=x\nadminpassword=x\nstreamid_1=1\n", 1, {equalError},
     {{0, tokenOf("x")}}, {{0, tokenOf("x")}}},
    {"only a stream password: it is the admin password too", "streamid_2=2\nstreampassword_2=p2\n", 1,
     {noneError}, {{2, tokenOf("p2")}}, {{2, tokenOf("p2")}}},
    {"no passwords anywhere", "streamid_1=1\n", 1, {noneError}, {}, {}},
    {"only an admin password: no source token",
     "adminpassword=ga\nstreamid_1=1\n", 0, {}, {}, {{0, tokenOf("ga")}, {1, tokenOf("ga")}}},
    {"UTF-8 password", "password=gp\nadminpassword=ga\nstreamid_1=1\nstreampassword_1=\xC3\xA9t\xC3\xA9\n", 0,
     {}, {{0, tokenOf("gp")}, {1, tokenOf("\xC3\xA9t\xC3\xA9")}}, {{0, tokenOf("ga")}, {1, tokenOf("ga")}}},
};

using passwords = globalConfigTest;

TEST_F(passwords, buildTheTokensOfStreamsWithoutAnError)
{
    for (const passwordRow &row : passwordRules) {
        SCOPED_TRACE(row.name);
        // SetUp runs once for the test and not for each row, so the options of the row before must
        // be cleared here.
        g_config.clearAllOptions();
        loadGlobal(row.file);
        std::vector<utf8> errors;
        EXPECT_EQ(config::setupPasswords(g_config.getStreamConfigs(), errors), row.result);
        std::vector<std::string> texts;
        for (const utf8 &error : errors)
            texts.push_back(uniString::toStdString(error));
        EXPECT_EQ(texts, row.errors);
        // Whole maps are compared, so a token left over from an earlier row would fail the test as
        // well.
        EXPECT_EQ(passwordAuthMap.snapshot(), row.sources);
        EXPECT_EQ(adminPasswordAuthMap.snapshot(), row.admins);
    }
}

TEST_F(passwords, everyStreamIsVisitedAndTheMapsAreReplacedWhole)
{
    loadGlobal("password=gp\nadminpassword=ga\nstreamid_1=1\nstreamid_2=2\nstreampassword_2=ga\n"
               "streamid_3=3\nstreampassword_3=p3\n");
    std::vector<utf8> errors;
    // Stream 2's own password equals the admin password it takes from the globals, so the
    // comparison has to work on the values after the fallbacks.
    EXPECT_EQ(config::setupPasswords(g_config.getStreamConfigs(), errors), 1);
    EXPECT_EQ(errors, (std::vector<utf8>{
                          "[CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'."}));
    // Stream 3 comes after the refused stream and still gets its token, so an error does not end
    // the walk.
    EXPECT_EQ(passwordAuthMap.token(3), tokenOf("p3"));
    // Asking for a stream without a token gives an empty text.
    EXPECT_EQ(passwordAuthMap.token(2), utf8(""));
    EXPECT_FALSE(adminPasswordAuthMap.contains(2));

    // With no streams at all the tokens of 1 and 3 must go, and only the global one under 0 is
    // built again.
    EXPECT_EQ(config::setupPasswords(config::streamConfigMap()), 0);
    EXPECT_EQ(passwordAuthMap.snapshot(), (credentialMap::tokenMap{{0, tokenOf("gp")}}));
}

// Keeps the kind and text of every message the logger thread hands it.
class recordingSink : public Qel_logger::logger_element<Qel_logger::message> {
public:
    // Keeps a reference, so the journal has to outlive the logger that uses this sink.
    explicit recordingSink(std::vector<std::string> &journal) : m_journal(journal) {}
    void attach() override {}
    void detach() override {}
    // Runs on the logger's thread without a lock; the test may look at the journal only after
    // joining that thread.
    void log(const Qel_logger::message &msg) override
    {
        // The kind character comes first, so an error reads "E " followed by its text.
        m_journal.push_back(std::string(1, char(msg.kind())) + " " +
                            uniString::toStdString(msg.fields().at("msg")));
    }

private:
    std::vector<std::string> &m_journal;
};

TEST_F(passwords, refusalsAreLoggedAsErrors)
{
    loadGlobal("streamid_1=1\nstreamid_2=2\nstreampassword_2=p\nstreamadminpassword_2=p\n");
    // Declared before the logger, so it is destroyed after it and the sink never refers to a dead
    // vector.
    std::vector<std::string> journal;
    Tthread<Qel_logger::logger> logger;
    logger.addElement(new recordingSink(journal));
    logger.start();
    g_logger = &logger;
    // The form without an error list sends the refusals to the log.
    const int result = config::setupPasswords(g_config.getStreamConfigs());
    Qel_logger::post(Qel_logger::stopMessage());
    // Only after this is the journal complete and free to read from this thread.
    logger.join();
    // The logger is a local object, so the global pointer must be cleared before the test returns.
    g_logger = nullptr;
    // Two streams are refused here, and the result is still 1.
    EXPECT_EQ(result, 1);
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "E " + noneError,
                           "E [CONFIG] Stream 2 cannot have matching passwords for `adminpassword' and `password'."}));
}

TEST(credentialToken, isTheBasicCredentialOfTheUserAdmin)
{
    // Fixed texts check the encoding itself: the 12 bytes of admin:secret give 16 characters
    // without padding.
    EXPECT_EQ(adminCredentialToken("secret"), utf8("YWUkaM59x0YpbvG0"));
    // The letter is two bytes in UTF-8, so 8 bytes are encoded and one padding sign ends the
    // token.
    EXPECT_EQ(adminCredentialToken("\xC3\xA9"), utf8("YWRtaW46w6k="));
    // An empty password still gives a token that is not empty. Whether a password exists must
    // therefore be decided before the token is made.
    EXPECT_EQ(adminCredentialToken(""), utf8("YWRtaW46"));
}

} // namespace
