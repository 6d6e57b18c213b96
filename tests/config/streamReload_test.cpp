// The reload of stream configurations: the running (global) object takes
// over what a freshly loaded one says about a stream.
#include "config/config.h"
#include "core/banList.h"
#include "core/ripList.h"
#include "core/w3cLog.h"
#include "tests/config/configTestFiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using uniString::utf8;
using lines = std::vector<std::string>;

// Fixture for tests on the process-wide g_config. Each test loads one text into it and a second
// into m_fresh, hands a stream record from m_fresh to g_config, then checks the returned bit mask,
// the log lines and the values now running. Because g_config, g_banList, g_ripList and the W3C
// logs outlive a test, set-up and tear-down have to leave them empty.
class streamReload : public ::testing::Test {
protected:
    void SetUp() override { g_config.clearAllOptions(); }
    void TearDown() override
    {
        // Streams 2 and 4 are the ones these tests give list entries or W3C logs. A test that
        // leaves such state under another id must add it here, or it leaks into later tests. With
        // the last argument true, remove takes the first entry of the scope whatever its address
        // and returns false once none is left, which ends the loops.
        for (std::uint32_t id : {2u, 4u}) {
            w3cLog::close(id);
            while (g_banList.remove(utf8(), 0, id, true)) {
            }
            while (g_ripList.remove(utf8(), id, true)) {
            }
        }
        g_config.clearAllOptions();
    }

    std::string file(const std::string &name) const { return (m_dir.path() / name).string(); }
    // The running configuration from one text, the new one from another.
    void load(const std::string &running, const std::string &fresh)
    {
        // A failed ASSERT leaves only this helper, not the calling test. The helper doesn't clear
        // g_config either: SetUp does so once, so a test that loads a second running text calls
        // clearAllOptions first.
        ASSERT_TRUE(g_config.load(m_dir.writeFile("running.conf", running).string()));
        m_fresh = std::make_unique<config>();
        ASSERT_TRUE(m_fresh->load(m_dir.writeFile("new.conf", fresh).string()));
    }
    // Returns a copy that a test may alter before passing it on. The id must exist in m_fresh,
    // since at() throws for an unknown key.
    config::streamConfig record(std::uint32_t id) const { return m_fresh->getStreamConfigs().at(id); }

    // Runs one update and returns its mask. The capture spans just this call, so m_log holds the
    // lines of the latest update and nothing from loading.
    unsigned update(std::uint32_t id)
    {
        capturedLog capture;
        const unsigned mask = g_config.updateStreamConfig(*m_fresh, record(id));
        m_log = capture.lines();
        return mask;
    }
    // The key is the option name without its stream suffix, "streampath" rather than
    // "streampath_2"; the index picks the stream. It must name an existing option, because the
    // result of findOption is dereferenced at once.
    std::string running(const char *key, std::uint32_t index) const
    {
        return uniString::toStdString(g_config.findOption(key)->toString(g_config, index));
    }

    testSupport::tempDir m_dir;
    std::unique_ptr<config> m_fresh;
    lines m_log;
};

// One reload case: two configuration texts, the mask the update must return, and one option to
// read back afterwards. The errors are the lines expected ahead of the closing summary line.
struct maskRow {
    const char *name;
    std::string running;   // both files start with streamid_2=2
    std::string fresh;
    unsigned mask;
    const char *key;       // the running value of stream 2 afterwards
    std::string value;
    lines errors;
};

// Both messages must be defined above the table that copies them, since objects in one source file
// are initialised in order of definition.
const std::string emptyPassword =
    "E [CONFIG] 'password' cannot be set to empty. Not applying this change to stream config# 2";
const std::string emptyAdminPassword =
    "E [CONFIG] 'adminpassword' cannot be set to empty. Not applying this change to stream config# 2";

// A dropped setting normally falls back to the running global, not the new one: with
// autodumpsourcetime=7 running and 9 in the new file, stream 2 ends at 7. An emptied stream
// password is the exception and takes the new global, "ng". With no global to take, it is refused,
// the old value stays and no bit is set. A bit can also be set where the value reads the same, as
// in the dropped relaying row.
const maskRow masks[] = {
    {"nothing changed", "streampath_2=/a\nriponly=1\n", "streampath_2=/a\n", 0, "streampath", "/a", {}},
    {"authhash", "streamauthhash_2=a\n", "streamauthhash_2=b\n", 0x1, "streamauthhash", "b", {}},
    {"URL path", "", "streampath_2=/p\n", 0x2, "streampath", "/p", {}},
    {"relay URL", "", "streamrelayurl_2=http://h:1/x\n", 0x4, "streamrelayurl", "http://h:1/x", {}},
    {"listener limit", "", "streammaxuser_2=20\n", 0x8, "streammaxuser", "20", {}},
    {"listener limit above the running maxuser", "streammaxuser_2=20\n", "streammaxuser_2=40\nmaxuser=50\n", 0x8,
     "streammaxuser", "0", {}},
    {"public server given", "", "streampublicserver_2=always\n", 0x40, "streampublicserver", "always", {}},
    {"public server dropped takes the global without a bit", "publicserver=never\nstreampublicserver_2=always\n",
     "", 0, "streampublicserver", "never", {}},
    {"relaying given", "", "streamallowrelay_2=0\n", 0x80, "streamallowrelay", "0", {}},
    {"relaying dropped takes the same global value, still a change", "allowrelay=0\nstreamallowrelay_2=0\n",
     "allowrelay=1\n", 0x80, "streamallowrelay", "0", {}},
    {"public relaying", "", "streamallowpublicrelay_2=0\n", 0x100, "streamallowpublicrelay", "0", {}},
    {"reserved-only given", "", "streamriponly_2=1\n", 0x200, "streamriponly", "1", {}},
    {"reserved-only dropped", "streamriponly_2=1\n", "", 0x200, "streamriponly", "0", {}},
    {"source time-out", "", "streamautodumpsourcetime_2=5\n", 0x400, "streamautodumpsourcetime", "5", {}},
    {"source time-out dropped takes the running global", "autodumpsourcetime=7\nstreamautodumpsourcetime_2=5\n",
     "autodumpsourcetime=9\n", 0x400, "streamautodumpsourcetime", "7", {}},
    {"dump users", "", "streamautodumpusers_2=1\n", 0x800, "streamautodumpusers", "1", {}},
    {"listener time", "", "streamlistenertime_2=60\n", 0x1000, "streamlistenertime", "60", {}},
    {"song history", "", "streamsonghistory_2=3\n", 0x2000, "streamsonghistory", "3", {}},
    {"cipher key", "", "streamhvancipherkey_2=k\n", 0x4000, "streamhvancipherkey", "k", {}},
    {"password", "streampassword_2=p\n", "streampassword_2=q\n", 0x10, "streampassword", "q", {}},
    {"empty password takes the new global", "password=gp\nstreampassword_2=p\n",
     "password=ng\nstreampassword_2=\n", 0x10, "streampassword", "ng", {}},
    {"empty password without a global is refused", "streampassword_2=p\n", "streampassword_2=\n", 0,
     "streampassword", "p", {emptyPassword}},
    {"password dropped", "streampassword_2=p\n", "", 0x10, "streampassword", "", {}},
    {"admin password", "", "streamadminpassword_2=a\n", 0x20, "streamadminpassword", "a", {}},
    {"empty admin password is refused", "streamadminpassword_2=a\n", "streamadminpassword_2=\n", 0,
     "streamadminpassword", "a", {emptyAdminPassword}},
    {"admin password dropped", "streamadminpassword_2=a\n", "", 0x20, "streamadminpassword", "", {}},
    {"intro file", "", "streamintrofile_2=i.mp3\n", 0x8000, "streamintrofile", "i.mp3", {}},
    {"backup file dropped takes the global", "backupfile=g.mp3\nstreambackupfile_2=b.mp3\n", "", 0x10000,
     "streambackupfile", "g.mp3", {}},
    {"several at once", "streampath_2=/a\n", "streampath_2=/b\nstreamsonghistory_2=1\nstreamallowrelay_2=0\n",
     0x2 | 0x80 | 0x2000, "streamsonghistory", "1", {}},
};

TEST_F(streamReload, anUpdateReportsEachChangedSettingByItsBit)
{
    for (const maskRow &row : masks) {
        SCOPED_TRACE(row.name);
        // SetUp runs once for the whole table, so each row has to clear what the previous one left
        // in g_config.
        g_config.clearAllOptions();
        load("streamid_2=2\n" + row.running, "streamid_2=2\n" + row.fresh);
        EXPECT_EQ(update(2), row.mask);
        // Errors come first, then exactly one summary line. A refused password yields mask 0, so
        // its error is followed by "No updates required". The mask is printed in decimal: 0x2 |
        // 0x80 | 0x2000 appears as 8322.
        lines expected = row.errors;
        expected.push_back(row.mask == 0 ? "I [CONFIG] No updates required for stream config# 2"
                                         : "I [CONFIG] Updates applied to stream config# 2 [code: " +
                                               std::to_string(row.mask) + "]");
        EXPECT_EQ(m_log, expected);
        EXPECT_EQ(running(row.key, 2), row.value);
    }
}

TEST_F(streamReload, aDroppedPasswordIsEmptiedButKeepsItsSetMark)
{
    load("password=gp\nstreamid_2=2\nstreampassword_2=p\nstreamadminpassword_2=a\n", "streamid_2=2\n");
    // 0x30 is the password bit 0x10 together with the admin password bit 0x20.
    EXPECT_EQ(update(2), 0x30u);
    // Dropping empties the value but the option still counts as set, so isSet alone doesn't tell
    // whether a stream has its own password.
    EXPECT_TRUE(g_config.stream_password_isSet(2));
    EXPECT_TRUE(g_config.stream_adminPassword_isSet(2));
    // The stream now falls back to the running global password.
    EXPECT_EQ(g_config.getStreamConfigs().at(2).m_password, utf8("gp"));
}

// The two paths differ, so the same record with id 2 would report 0x2. With id 0, update, add and
// remove must all leave the settings alone and log nothing.
TEST_F(streamReload, aRecordOfStreamZeroChangesNothing)
{
    load("streamid_2=2\nstreampath_2=/a\n", "streamid_2=2\nstreampath_2=/b\n");
    config::streamConfig zero = record(2);
    zero.m_id = 0;
    // Taken before the three calls and compared after them, so a change made by any one of them
    // shows up.
    const auto before = effectiveSettings(g_config);
    capturedLog capture;
    EXPECT_EQ(g_config.updateStreamConfig(*m_fresh, zero), 0u);
    g_config.addStreamConfig(*m_fresh, zero);
    g_config.removeStreamConfig(zero);
    EXPECT_EQ(capture.lines(), lines());
    EXPECT_EQ(effectiveSettings(g_config), before);
}

TEST_F(streamReload, aNewBanFileIsLoadedAndADroppedOneTakesTheStreamsEntries)
{
    testSupport::writeFile(file("two.ban"), "10.0.0.9;255;new\n");
    load("streamid_2=2\n", "streamid_2=2\nstreambanfile_2=" + file("two.ban") + "\n");
    EXPECT_EQ(update(2), 0x20000u);
    // The ban file is read during the update, so its line comes before the summary. 131072 is
    // 0x20000 in decimal.
    EXPECT_EQ(m_log, lines({"I [BAN] Banned 1 IP (2)", "I [CONFIG] Updates applied to stream config# 2 [code: 131072]"}));
    EXPECT_TRUE(g_banList.isBanned("10.0.0.9", 2));

    // Dropped: every entry of the stream goes (as after a restart without
    // the file); other streams keep theirs.
    g_banList.add("10.0.0.1", 255, "a", 2);
    // Stream 2 now holds three entries, one from the file and two added by hand. The drop must
    // take all three, while the entry of stream 4 survives.
    g_banList.add("10.0.0.2", 255, "b", 2);
    g_banList.add("10.0.0.3", 255, "c", 4);
    g_config.clearAllOptions();
    load("streamid_2=2\nstreambanfile_2=" + file("two.ban") + "\n", "streamid_2=2\n");
    EXPECT_EQ(update(2), 0x20000u);
    EXPECT_TRUE(g_banList.getEntries(2).empty());
    EXPECT_EQ(g_banList.getEntries(4).size(), 1u);
    EXPECT_EQ(running("streambanfile", 2), "");
}

TEST_F(streamReload, aReservedIpFileIsLoadedOrItsEntriesDropped)
{
    testSupport::writeFile(file("two.rip"), "10.0.0.8\n");
    load("streamid_2=2\n", "streamid_2=2\nstreamripfile_2=" + file("two.rip") + "\n");
    EXPECT_EQ(update(2), 0x40000u);
    EXPECT_EQ(m_log, lines({"I [RIP] Reserved 1 IP (2)", "I [CONFIG] Updates applied to stream config# 2 [code: 262144]"}));
    EXPECT_TRUE(g_ripList.isReserved("10.0.0.8", 2));

    // Added by hand, so it isn't in the file, yet it must go with the rest. The running object
    // already names the file after the first update, so only m_fresh is replaced, by one without
    // the setting. Gaining and losing the file report the same bit.
    g_ripList.add("10.0.0.7", 2);
    m_fresh = std::make_unique<config>();
    ASSERT_TRUE(m_fresh->load(m_dir.writeFile("new.conf", "streamid_2=2\n").string()));
    EXPECT_EQ(update(2), 0x40000u);
    EXPECT_TRUE(g_ripList.getEntries(2).empty());
}

TEST_F(streamReload, aChangedW3cLogIsReopenedAndADroppedOneClosed)
{
    const std::string oldLog = file("old.log");
    const std::string newLog = file("new.log");
    load("streamid_2=2\nstreamw3clog_2=" + oldLog + "\n", "streamid_2=2\nstreamw3clog_2=" + newLog + "\n");
    // Opens the old log under stream 2 so that the update has an open log to replace.
    w3cLog::open(oldLog, 2);
    EXPECT_EQ(update(2), 0x80000u);
    EXPECT_EQ(m_log, lines({"I [CONFIG] Updates applied to stream config# 2 [code: 524288]"}));
    w3cLog::log(2, "127.0.0.1", "h", "t", "agent", 8, 1, 64);
    EXPECT_NE(readTestFile(newLog), "");
    const std::string oldText = readTestFile(oldLog);

    m_fresh = std::make_unique<config>();
    ASSERT_TRUE(m_fresh->load(m_dir.writeFile("new.conf", "streamid_2=2\n").string()));
    // Both texts are read before the second log call, so equality afterwards proves that the call
    // wrote to neither file once the setting was dropped.
    const std::string newText = readTestFile(newLog);
    EXPECT_EQ(update(2), 0x80000u);
    w3cLog::log(2, "127.0.0.1", "h", "t", "agent", 8, 1, 64);
    EXPECT_EQ(readTestFile(newLog), newText);
    EXPECT_EQ(readTestFile(oldLog), oldText);
}

TEST_F(streamReload, removingAStreamResetsItsValuesInPlace)
{
    // The test never creates two.ban itself, so the text read from it at the end must have been
    // written by the removal.
    load("savebanlistonexit=1\n"
         "streamid_1=1\nstreamid_2=2\nstreamid_3=3\n"
         "streampassword_2=p2\nstreamadminpassword_2=a2\nstreampath_2=/two\nstreambanfile_2=" +
             file("two.ban") + "\n"
             "streampassword_3=p3\nstreamadminpassword_3=a3\nstreampath_3=/three\n",
         "streamid_1=1\nstreamid_3=3\n");
    const config::streamConfig three = g_config.getStreamConfigs().at(3);
    g_banList.add("10.0.0.1", 255, "kept", 2);

    capturedLog capture;
    g_config.removeStreamConfig(g_config.getStreamConfigs().at(2));
    EXPECT_EQ(capture.lines(), lines({"I [CONFIG] Removed stream config# 2"}));

    const config::streamConfigMap after = g_config.getStreamConfigs();
    EXPECT_EQ(after.count(2), 0u);
    // Stream 3 keeps its id and its whole record: removing stream 2 doesn't shift later streams
    // down.
    EXPECT_EQ(after.at(3), three);
    EXPECT_FALSE(g_config.stream_password_isSet(2));
    EXPECT_EQ(running("streampath", 2), "");
    // Saved on the way out, and still in the list.
    EXPECT_EQ(readTestFile(file("two.ban")), "10.0.0.1;255;kept\n");
    EXPECT_EQ(g_banList.getEntries(2).size(), 1u);
}

// After an add the stream's record equals the fresh one, but not every option behind it is marked
// as set: the intro file is not. The W3C log exists although nothing has been logged, so adding
// the stream opened it.
TEST_F(streamReload, addingAStreamTakesTheRecordAndTheW3cLogOnly)
{
    const std::string log4 = file("four.log");
    load("streamid_1=1\n", "streamid_1=1\nstreamid_4=4\nstreampassword_4=p4\nstreampath_4=/four\n"
                           "streamintrofile_4=i.mp3\nstreamallowrelay_4=0\nstreamw3clog_4=" + log4 + "\n");
    capturedLog capture;
    g_config.addStreamConfig(*m_fresh, record(4));
    EXPECT_EQ(capture.lines(), lines({"I [CONFIG] Added stream config# 4"}));

    EXPECT_EQ(g_config.getStreamConfigs().at(4), record(4));
    EXPECT_EQ(running("streamid", 4), "4");
    EXPECT_FALSE(g_config.stream_introFile_isSet(4));
    EXPECT_TRUE(std::filesystem::exists(log4));

    // An update right after has nothing left to do but the W3C log name.
    m_log.clear();
    // 0x8000 is the intro file, which the add left unset, and 0x80000 the W3C log. Password, path
    // and relaying raise no bit because the add already stored them.
    EXPECT_EQ(update(4), 0x8000u | 0x80000u);
}

} // namespace
