// Writing the running configuration back into its file.
#include "config/config.h"
#include "tests/config/configTestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

using uniString::utf8;
using lines = std::vector<std::string>;

// Every option once, sorted by key; dstip and include never appear, the
// per-stream options only with the indices that were set.
const std::string smallFileRewritten = "adaptivebuffersize=1\n"
                                       "admincssfile=v2\n"
                                       "adminpassword=ad\n"
                                       "allowpublicrelay=1\n"
                                       "allowrelay=1\n"
                                       "authhashkey=tw2DirectoryKey1\n"
                                       "autodumpsourcetime=30\n"
                                       "autodumpusers=0\n"
                                       "backupfile=\n"
                                       "banfile=tw_serv.ban\n"
                                       "bufferhardlimit=16777216\n"
                                       "buffertype=0\n"
                                       "configrewrite=0\n"
                                       "cpucount=0\n"
                                       "destip=\n"
                                       "faviconfile=\n"
                                       "faviconfilemimetype=image/x-icon\n"
                                       "fixedbuffersize=1048576\n"
                                       "flashpolicyfile=crossdomain.xml\n"
                                       "hidestats=0\n"
                                       "httpstyledebug=0\n"
                                       "hvan2sourcedebug=0\n"
                                       "hvancipherkey=plumbo\n"
                                       "introfile=\n"
                                       "listenertime=0\n"
                                       "log=1\n"
                                       "logclients=1\n"
                                       "logfile=/tmp/tw_serv.log\n"
                                       "maxheaderlinecount=100\n"
                                       "maxheaderlinesize=2048\n"
                                       "maxhttpredirects=5\n"
                                       "maxspecialfilesize=30000000\n"
                                       "maxuser=32\n"
                                       "metainterval=8192\n"
                                       "microserverdebug=0\n"
                                       "namelookups=0\n"
                                       "password=pw\n"
                                       "portbase=9000\n"
                                       "publicserver=default\n"
                                       "relayconnectretries=3\n"
                                       "relaydebug=0\n"
                                       "relayhvandebug=0\n"
                                       "relayreconnecttime=30\n"
                                       "relaytarnwelldebug=0\n"
                                       "requirestreamconfigs=0\n"
                                       "ripfile=tw_serv.rip\n"
                                       "riponly=0\n"
                                       "robotstxtfile=\n"
                                       "rtmpaudiofile=tw_rtmp.aac\n"
                                       "rtmpclientdebug=0\n"
                                       "savebanlistonexit=1\n"
                                       "saveriplistonexit=1\n"
                                       "screenlog=1\n"
                                       "songhistory=10\n"
                                       "specialfiletmpdir=/tmp/\n"
                                       "srcip=\n"
                                       "statsdebug=0\n"
                                       "streamdatadebug=0\n"
                                       "streamid_2=2\n"
                                       "streampath_2=/two\n"
                                       "tarnwell1clientdebug=0\n"
                                       "tarnwell2clientdebug=0\n"
                                       "tarnwellsourcedebug=0\n"
                                       "threadrunnerdebug=0\n"
                                       "titleformat=\n"
                                       "unique=$\n"
                                       "urlformat=\n"
                                       "w3cenable=1\n"
                                       "w3clog=tw_w3c.log\n"
                                       "webclientdebug=0\n"
                                       "yp1debug=0\n"
                                       "yp2=1\n"
                                       "yp2debug=0\n"
                                       "ypaddr=yp.directory.invalid\n"
                                       "ypmaxretries=10\n"
                                       "ypminreportinterval=10\n"
                                       "yport=80\n"
                                       "yppath=/yp2\n"
                                       "ypport=80\n"
                                       "ypreportinterval=300\n"
                                       "yprestartwait=60\n"
                                       "yptimeout=60\n";

// All tests here work on the global g_config, because the rewrite is compared with what that one
// object holds. Tests of this class must therefore not run at the same time in one process.
class configRewrite : public ::testing::Test {
protected:
    // Loading adds to existing options, so anything left by an earlier test would turn up in the
    // rewritten file. Clearing again afterwards protects tests outside this class.
    void SetUp() override { g_config.clearAllOptions(); }
    void TearDown() override { g_config.clearAllOptions(); }

    std::string write(const std::string &name, const std::string &content) const
    {
        return m_dir.writeFile(name, content).string();
    }
    // Loads the file into the global object and rewrites it; the log of the
    // rewrite goes to log.
    bool loadAndRewrite(const std::string &path, lines &log)
    {
        // The result is ignored on purpose of the callers that pass a missing file: load records
        // the name even when it fails, and the rewrite then works on that name.
        g_config.load(path);
        return rewrite(log);
    }
    bool rewrite(lines &log)
    {
        // Has to exist before the rewrite starts, or the first message would be lost. Its lines
        // are copied out before it goes out of scope, and they replace the former content of log,
        // so one variable can serve several rewrites.
        capturedLog capture;
        const bool written = g_config.rewriteConfigurationFile();
        log = capture.lines();
        return written;
    }
    // The written file read back into the global object.
    void reload(const std::string &path)
    {
        // Without this, a setting the rewrite had dropped would still be there from before and the
        // comparison would pass wrongly.
        g_config.clearAllOptions();
        // ASSERT leaves only this helper. The calling test goes on after a failed load, with a
        // failure already recorded.
        ASSERT_TRUE(g_config.load(path));
    }

    testSupport::tempDir m_dir;
};

TEST_F(configRewrite, writesEveryOptionSortedOnePerLine)
{
    // The keys are out of order and a comment comes first; the result must be sorted and without
    // the comment.
    const std::string path =
        write("small.conf", "# note\npassword=pw\nadminpassword=ad\nportbase=9000\nstreamid_2=2\nstreampath_2=/two\n");
    lines log;
    EXPECT_TRUE(loadAndRewrite(path, log));
    EXPECT_EQ(log, lines({"I [CONFIG] Rewriting config file"}));
    // Compares the whole text, so a new option, a changed default or a renamed key means the
    // expected listing has to change as well.
    EXPECT_EQ(readTestFile(path), smallFileRewritten);
    // The folder may hold nothing but the file itself, so no helper file of the rewrite is left
    // behind.
    EXPECT_EQ(folderNames(m_dir.path()), lines({"small.conf"}));
}

TEST_F(configRewrite, aLoadRewriteLoadKeepsEverySettingOfEveryStream)
{
    write("inc/a.conf", "streamid_9=9\nstreamauthhash_9=h9\nsonghistory=3\n");
    // The lines are picked for what a rewrite could spoil: values changed while reading (yes and
    // no, $, backslashes), legacy relay keys that end up in another option, an alias, values from
    // an included file, a fraction, and the stream indices 0 and 2000000000.
    const std::string path = write("main.conf", "# comment\n"
                                                "[section]\n"
                                                "password=pw\n"
                                                "adminpassword=ad\n"
                                                "PortBase = 9100\n"
                                                "riponly=yes\n"
                                                "allowrelay=no\n"
                                                "unique=srv\n"
                                                "logfile=" + (m_dir.path() / "$-x.log").string() + "\n"
                                                "banfile=lists\\main.ban\n"
                                                "relayserver=relay.example\n"
                                                "relayport=8002\n"
                                                "streamid_1=1\n"
                                                "streamid_3=3\n"
                                                "streamid_7=7\n"
                                                "streampassword_3=p3\n"
                                                "streamadminpassword_3=a3\n"
                                                "streampath_3=/three\n"
                                                "streamallowrelay_7=1\n"
                                                "streammaxuser_7=40\n"
                                                "streamriponly_3=0\n"
                                                "streamw3clog_7=s$.log\n"
                                                "include=" + (m_dir.path() / "inc/*.conf").string() + "\n"
                                                "yport=81\n"
                                                "destip=127.0.0.1\n"
                                                "streamsonghistory_2000000000=4\n"
                                                "streamauthhash_0=zero\n"
                                                "adaptivebuffersize=2.5\n");
    ASSERT_TRUE(g_config.load(path));
    // Taken before the rewrite, as the reference for the reloaded object. Values are compared as
    // they take effect, not as they were spelled in the file.
    const auto before = effectiveSettings(g_config);
    const config::streamConfigMap streamsBefore = g_config.getStreamConfigs();
    // Streams 1, 3 and 7 come from the main file and 9 from the included one. Indices 0 and
    // 2000000000 have other per-stream options but no streamid, so they do not count as streams.
    ASSERT_EQ(streamsBefore.size(), 4u);
    // Confirms that relayserver and relayport were joined into the address of stream 1 before the
    // rewrite, so the comparison below really covers it.
    ASSERT_EQ(before.at("streamrelayurl_1"), "http://relay.example:8002");

    lines log;
    ASSERT_TRUE(rewrite(log));
    reload(path);
    EXPECT_EQ(effectiveSettings(g_config), before);
    EXPECT_EQ(g_config.getStreamConfigs(), streamsBefore);
    // Each line the rewrite produced must be accepted on reading; a key written in a form the
    // reader refuses would leave a message here.
    EXPECT_EQ(g_config.deferredLogMessages(), std::vector<utf8>());
}

TEST_F(configRewrite, writesPerStreamLinesOnlyForTheIndicesThatWereSet)
{
    // Stream 2 has an ID but no relay or rip settings of its own, and index 3 has a path but no
    // ID.
    const std::string path = write("m.conf", "riponly=1\nallowrelay=0\nstreamid_2=2\nstreampath_3=/p3\n");
    g_config.load(path);
    // Setting and resetting leaves index 5 without a value, so the rewrite must not write a line
    // for it, not even an empty one.
    g_config.stream_password_set(5, "gone");
    g_config.stream_password_reset(5);

    lines log;
    ASSERT_TRUE(rewrite(log));
    const std::string text = readTestFile(path);
    // The text searched for spans neighbouring lines. Any further per-stream line sorted between
    // them, such as streamid_3 or streampath_2, would break the match.
    EXPECT_NE(text.find("\nstreamid_2=2\nstreampath_3=/p3\ntarnwell1clientdebug"), std::string::npos);
    EXPECT_EQ(text.find("streamriponly"), std::string::npos);
    EXPECT_EQ(text.find("streampassword"), std::string::npos);

    // Stream 2 still follows the global switches after the next start.
    reload(path);
    // Had the rewrite written streamriponly_2 with the global value, stream 2 would now hold its
    // own copy and ignore later changes of riponly.
    EXPECT_FALSE(g_config.stream_ripOnly_isSet(2));
    EXPECT_FALSE(g_config.getStreamConfigs().at(2).m_allowRelay);
}

TEST_F(configRewrite, writesTheParkedLogValueAndTheAdminPasswordAsTheFileGaveIt)
{
    // Each row loads a small file, may change the admin password afterwards as a running program
    // would, and names the line the rewrite must contain.
    struct row {
        const char *name;
        std::string file;
        const char *adminSet;   // setOption("adminpassword", ...) after the load; null: none
        // Includes the line feed, so that an empty value cannot be matched by a longer one.
        const char *adminLine;
    };
    // In the first row the admin password is set to the same text as the password, and the line
    // stays empty. Writing pw there would turn the copy into a fixed setting that no longer
    // follows password. The last row differs from the password and must be written.
    const row rows[] = {
        {"copied from password at start-up", "password=pw\n", "pw", "adminpassword=\n"},
        {"given by the file", "password=pw\nadminpassword=ad\n", nullptr, "adminpassword=ad\n"},
        {"set to a value of its own", "password=pw\n", "other", "adminpassword=other\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // SetUp runs once per test and not once per row, so each row has to clear the object
        // itself.
        g_config.clearAllOptions();
        const std::string path = write("a.conf", r.file);
        g_config.load(path);
        if (r.adminSet)
            g_config.setOption("adminpassword", r.adminSet);
        // No logfile is named, so the 0 is stored but logging stays on, as the next check shows.
        // The rewrite must write the stored 0 and not the 1 in effect.
        g_config.setOption("log", "0");
        ASSERT_TRUE(g_config.log());

        lines log;
        ASSERT_TRUE(rewrite(log));
        const std::string text = readTestFile(path);
        // The leading line feed ties the match to the start of a line; otherwise the end of a
        // longer key, such as streamadminpassword, could match.
        EXPECT_NE(text.find(std::string("\n") + r.adminLine), std::string::npos);
        EXPECT_NE(text.find("\nlog=0\n"), std::string::npos);
    }
}

TEST_F(configRewrite, aValueWithALineBreakIsLeftOut)
{
    const std::string path = write("a.conf", "streamid_2=2\n");
    g_config.load(path);
    // Written as it is, this value would take two lines, and the second would create stream 9 on
    // the next start.
    g_config.setOption("streamauthhash_2", "abc\nstreamid_9=9");
    // A carriage return counts as a line break here as well.
    g_config.setOption("titleformat", "t\rx");

    lines log;
    ASSERT_TRUE(rewrite(log));
    // Leaving out a value does not make the rewrite fail: it returns true, and one error names
    // each option left out, in the sorted order of the file.
    EXPECT_EQ(log, lines({"I [CONFIG] Rewriting config file",
                          "E [CONFIG] Not rewriting `streamauthhash_2' - its value holds a line break",
                          "E [CONFIG] Not rewriting `titleformat' - its value holds a line break"}));
    reload(path);
    EXPECT_EQ(g_config.getStreamConfigs().count(9), 0u);
    // The option left out is missing from the file, so it reads back as its empty default.
    EXPECT_EQ(g_config.titleFormat(), utf8());
}

TEST_F(configRewrite, keepsTheModeOfTheFileAndMakesANewOnePrivate)
{
    // The file holds no password, so its mode of 0640 can be kept; a password would narrow it to
    // 0600.
    const std::string shared = write("shared.conf", "portbase=1\n");
    ::chmod(shared.c_str(), 0640);
    lines log;
    ASSERT_TRUE(loadAndRewrite(shared, log));
    EXPECT_EQ(testFileMode(shared), 0640u);

    // Removes the values of the first file, since the next load fails and would leave them in
    // place.
    g_config.clearAllOptions();
    const std::string missing = (m_dir.path() / "missing.conf").string();
    // The load finds nothing, but the rewrite creates the file under the recorded name, holding
    // the defaults. With no earlier mode to copy, only the owner gets access.
    ASSERT_TRUE(loadAndRewrite(missing, log));
    EXPECT_EQ(testFileMode(missing), 0600u);
}

// The rewrite moves the values of included files into the main file: it
// may be no more readable than any file it now holds values of, and only
// its owner may read a password.
TEST_F(configRewrite, isNeverMoreReadableThanTheFilesItsValuesCameFrom)
{
    // Describes a main file, an optional included file and the mode the main file must have after
    // the rewrite.
    struct modeCase {
        const char *what;
        mode_t mainMode;
        std::string main;
        mode_t includedMode;   // 0: no included file
        std::string included;
        mode_t expected;
    };
    // The result keeps the permission bits that both files share: 0664 and 0646 have 0644 in
    // common. A password or admin password narrows this to 0600 even if the main file was open to
    // others, as in the third and fourth rows.
    const modeCase cases[] = {
        {"passwords from a private include", 0644, "include=inc.conf\nportbase=1\n", 0600, "password=pw\n", 0600},
        {"the intersection of the modes", 0664, "include=inc.conf\n", 0646, "portbase=2\n", 0644},
        {"a password in the main file", 0644, "password=pw\n", 0, "", 0600},
        {"an admin password", 0660, "adminpassword=ad\n", 0, "", 0600},
        {"nothing secret", 0644, "portbase=3\n", 0, "", 0644},
    };
    for (const modeCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Otherwise a password from an earlier row would still be set and force 0600 on the last
        // row.
        g_config.clearAllOptions();
        std::string mainText = c.main;
        if (c.includedMode != 0) {
            const std::string included = write("inc.conf", c.included);
            ::chmod(included.c_str(), c.includedMode);
            // Puts the real path, known only at run time, in place of the 8 characters of
            // inc.conf.
            mainText.replace(mainText.find("inc.conf"), 8, included);
        }
        const std::string main = write("main.conf", mainText);
        ::chmod(main.c_str(), c.mainMode);
        lines log;
        ASSERT_TRUE(loadAndRewrite(main, log));
        EXPECT_EQ(testFileMode(main), c.expected);
        // The values now stand in the main file itself. An include line left there would read them
        // a second time on the next start.
        EXPECT_EQ(readTestFile(main).find("include="), std::string::npos);
        // Rows without an included file find nothing to remove here, which is not an error.
        std::filesystem::remove(m_dir.path() / "inc.conf");
    }
}

TEST_F(configRewrite, writesThroughASymbolicLink)
{
    const std::string target = write("real/real.conf", "portbase=1\n");
    const std::string link = (m_dir.path() / "link.conf").string();
    std::filesystem::create_symlink(target, link);
    lines log;
    ASSERT_TRUE(loadAndRewrite(link, log));
    // Replacing the file under the name of the link would turn the link into a plain file and
    // leave the target with its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // The original text began with portbase, so a line feed before it shows that the target
    // received the full listing.
    EXPECT_NE(readTestFile(target).find("\nportbase=1\n"), std::string::npos);
}

TEST_F(configRewrite, aFailedWriteLeavesTheFileWhole)
{
    const std::string original = "portbase=1\n";
    const std::string path = write("a.conf", original);
    g_config.load(path);
    lines log;
    {
        // The full listing is far longer than 100 bytes, so writing fails partway. The inner block
        // ends the limit before the checks below.
        fileSizeLimit limit(100);
        EXPECT_FALSE(rewrite(log));
    }
    EXPECT_EQ(log, lines({"I [CONFIG] Rewriting config file",
                          "E [CONFIG] Could not write `" + path + "' - the file was left as it was"}));
    // The old content must survive in full, so the new text may not be written over the file
    // before it is complete.
    EXPECT_EQ(readTestFile(path), original);
    // The partly written copy has to be removed too.
    EXPECT_EQ(folderNames(m_dir.path()), lines({"a.conf"}));
}

TEST_F(configRewrite, aFolderThatCannotTakeTheNewFileIsReported)
{
    // The folder does not exist, so neither the load nor the rewrite can open anything there. The
    // rewrite reports this with a message of its own, different from the one for a write that
    // fails midway.
    const std::string path = (m_dir.path() / "no-such-folder" / "a.conf").string();
    lines log;
    EXPECT_FALSE(loadAndRewrite(path, log));
    EXPECT_EQ(log, lines({"I [CONFIG] Rewriting config file",
                          "E [CONFIG] Could not open `" + path + "' for rewriting"}));
}

} // namespace
