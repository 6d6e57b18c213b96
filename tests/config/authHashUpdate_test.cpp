// The authhash update of one stream in a configuration file and its
// includes: every other byte unchanged, a backup of each file, no loss.
#include "config/config.h"
#include "tests/config/configTestFiles.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

namespace {

using uniString::utf8;
using lines = std::vector<std::string>;

// Each test writes configuration files into its own temporary folder, runs the update on the top
// file and then compares what is left on disk, and in many cases the log, with the exact expected
// text. update() clears found before the call and replaces m_log after it, so callers may pass
// found without an initial value, and a log check sees only the latest call. One config object
// serves all updates within a test, so repeated calls must not depend on a fresh one.
class authHashUpdate : public ::testing::Test {
protected:
    std::string write(const std::string &name, const std::string &content) const
    {
        return m_dir.writeFile(name, content).string();
    }
    // Runs the update as the administration interface does (top level).
    bool update(const std::string &path, std::uint32_t id, const std::string &hash, bool keep, bool &found)
    {
        capturedLog capture;
        found = false;
        const bool updated = m_config.updateStreamAuthHash(id, utf8(path), utf8(hash), keep, found, true);
        m_log = capture.lines();
        return updated;
    }

    testSupport::tempDir m_dir;
    config m_config;
    lines m_log;
};

struct updateRow {
    const char *name;
    std::string before;
    std::uint32_t id;
    // With true the stream ends up with a hash line, rewritten where one exists and appended where
    // none does. With false its lines are taken out and nothing is added.
    bool keep;
    std::string after;
};

// Mixes both letter cases, a digit, '-' and '_', so it covers the whole permitted character set.
// It must stay above the table, because globals of one file are initialised in order and the rows
// build their text from it.
const std::string H = "New_hash-1";

// A rewritten line is normalised to lower case, an explicit number and no blanks, but keeps its
// own line end. The last line differs by case: a rewritten one without a line end gains "\n",
// while an appended one gets none, so "portbase=1" becomes "portbase=1\nstreamauthhash_2=" plus
// the hash. A removed line takes its line end with it.
const updateRow updates[] = {
    {"CRLF line of the stream", "# top\r\n\r\nstreamauthhash_2=old\r\nportbase=1\r\n", 2, true,
     "# top\r\n\r\nstreamauthhash_2=" + H + "\r\nportbase=1\r\n"},
    {"LF line of the stream", "streamid_2=2\nstreamauthhash_2=old\n; end\n", 2, true,
     "streamid_2=2\nstreamauthhash_2=" + H + "\n; end\n"},
    {"a last line ending in a carriage return keeps it", "portbase=1\nstreamauthhash_2=old\r", 2, true,
     "portbase=1\nstreamauthhash_2=" + H + "\r"},
    {"a carriage return inside a line belongs to it", "streamauthhash_2=old\rportbase=1\n", 2, true,
     "streamauthhash_2=" + H + "\n"},
    {"last line without a line end gets one", "portbase=1\nstreamauthhash_2=old", 2, true,
     "portbase=1\nstreamauthhash_2=" + H + "\n"},
    {"key without number is stream 1", "  StreamAuthHash = old \n", 1, true, "streamauthhash_1=" + H + "\n"},
    {"number with a leading zero, any case", "StreamAuthHash_02=old\n", 2, true, "streamauthhash_2=" + H + "\n"},
    {"every line of the stream", "streamauthhash_2=a\nstreamauthhash_3=b\nstreamauthhash_2=c\n", 2, true,
     "streamauthhash_2=" + H + "\nstreamauthhash_3=b\nstreamauthhash_2=" + H + "\n"},
    {"other streams, comments and odd lines untouched",
     "#streamauthhash_2=x\nstreamauthhash_22=x\nstreamauthhash_-2=x\nword\nrelayserver=h\n  \t\n", 2, true,
     "#streamauthhash_2=x\nstreamauthhash_22=x\nstreamauthhash_-2=x\nword\nrelayserver=h\n  \t\n"
     "streamauthhash_2=" + H},
    {"appended after a last line without line end", "portbase=1", 2, true,
     "portbase=1\nstreamauthhash_2=" + H},
    {"appended after a CRLF line", "portbase=1\r\n", 2, true, "portbase=1\r\nstreamauthhash_2=" + H},
    {"an empty file gets only the line", "", 2, true, "streamauthhash_2=" + H},
    {"removed without keep", "a=1\r\nstreamauthhash_2=old\r\nb=2", 2, false, "a=1\r\nb=2"},
    {"nothing appended without keep", "portbase=1", 2, false, "portbase=1"},
};

TEST_F(authHashUpdate, changesOnlyTheLinesOfTheStreamAndKeepsABackup)
{
    for (const updateRow &row : updates) {
        SCOPED_TRACE(row.name);
        // The rows share one file name, so from the second row on a backup of the previous row
        // already exists. The backup check below therefore also proves that an old backup is
        // replaced.
        const std::string path = write("t.conf", row.before);
        ::chmod(path.c_str(), 0640);
        bool found;
        ASSERT_TRUE(update(path, row.id, H, row.keep, found));
        EXPECT_TRUE(found || !row.keep);
        // An appended line counts as found too, so with keep the result is true even for the empty
        // file. Without keep it depends on the old line: true for the row that removes one, false
        // for plain "portbase=1".
        EXPECT_EQ(found, row.keep || row.before.find("streamauthhash_2=old") != std::string::npos);
        EXPECT_EQ(readTestFile(path), row.after);
        EXPECT_EQ(readTestFile(path + ".backup"), row.before);
        // The mode set above must survive on both files, whichever way the new text was put in
        // place.
        EXPECT_EQ(testFileMode(path), 0640u);
        EXPECT_EQ(testFileMode(path + ".backup"), 0640u);
        EXPECT_EQ(m_log, lines());
        // An exact folder listing also catches a temporary file left behind by the update.
        EXPECT_EQ(folderNames(m_dir.path()), lines({"t.conf", "t.conf.backup"}));
    }
}

TEST_F(authHashUpdate, aHashInAnIncludedFileIsChangedThere)
{
    // The include names its file through the "unique" text, as the reader
    // takes it, and with a backslash.
    const std::string included = "portbase=1\r\nstreamauthhash_3=old\r\n";
    write("inc/s-3.conf", included);
    // With "unique=s" the '$' stands for "s" and the backslash for a slash, so the pattern matches
    // inc/s-3.conf.
    const std::string top = "unique=s\ninclude=" + m_dir.path().string() + "/inc\\$-*.conf\nstreamid_3=3\n";
    const std::string path = write("main.conf", top);
    bool found;
    ASSERT_TRUE(update(path, 3, H, true, found));
    EXPECT_TRUE(found);
    // The hash was found in the include, so nothing is appended here although keep is true and
    // this file has no hash line. It is backed up all the same.
    EXPECT_EQ(readTestFile(path), top);
    EXPECT_EQ(readTestFile(path + ".backup"), top);
    const std::string includedPath = (m_dir.path() / "inc/s-3.conf").string();
    EXPECT_EQ(readTestFile(includedPath), "portbase=1\r\nstreamauthhash_3=" + H + "\r\n");
    EXPECT_EQ(readTestFile(includedPath + ".backup"), included);

    // What the reader then makes of it.
    ASSERT_TRUE(m_config.load(path));
    EXPECT_EQ(m_config._stream_authHash(3), utf8(H));
}

TEST_F(authHashUpdate, anIncludeCycleIsFollowedOnce)
{
    // a.conf includes b.conf, which includes a.conf again. The hash line comes after the include,
    // so it is changed only if the update carries on past the cycle.
    const std::string a = "include=" + (m_dir.path() / "b.conf").string() + "\nstreamauthhash_4=old\n";
    const std::string b = "include=" + (m_dir.path() / "a.conf").string() + "\n";
    const std::string path = write("a.conf", a);
    write("b.conf", b);
    bool found;
    ASSERT_TRUE(update(path, 4, H, true, found));
    EXPECT_EQ(m_log, lines({"W [CONFIG] Ignoring include of `" + path +
                            "' on line 1 - the file is already being updated"}));
    EXPECT_EQ(readTestFile(path), "include=" + (m_dir.path() / "b.conf").string() + "\nstreamauthhash_4=" + H + "\n");
    EXPECT_EQ(readTestFile(path + ".backup"), a);
    EXPECT_EQ(readTestFile((m_dir.path() / "b.conf.backup").string()), b);
}

TEST_F(authHashUpdate, aFileIncludedTwiceKeepsItsOriginalInTheBackup)
{
    const std::string inc = "streamauthhash_5=old\n";
    write("inc.conf", inc);
    // The second include is no cycle, since the first pass over the file is over by then. A backup
    // taken anew at that point would hold the new hash and lose the old text.
    const std::string line = "include=" + (m_dir.path() / "inc.conf").string() + "\n";
    const std::string path = write("main.conf", line + line);
    bool found;
    ASSERT_TRUE(update(path, 5, H, true, found));
    EXPECT_EQ(readTestFile((m_dir.path() / "inc.conf").string()), "streamauthhash_5=" + H + "\n");
    EXPECT_EQ(readTestFile((m_dir.path() / "inc.conf.backup").string()), inc);
}

TEST_F(authHashUpdate, anAuthHashThatCouldCarryOtherTextIsRefused)
{
    const std::string original = "streamauthhash_2=old\n";
    const std::string path = write("t.conf", original);
    // The first value would add a streamid_9 line of its own if it were written as it stands.
    // Others are empty, one character over the limit of 64, or contain a blank, '=', bytes outside
    // ASCII or a bare carriage return.
    for (const std::string &hostile : {std::string("abc\nstreamid_9=9"), std::string(""), std::string(65, 'a'),
                                       std::string("a b"), std::string("a=b"), std::string("caf\xC3\xA9"),
                                       std::string("a\rb")}) {
        SCOPED_TRACE(hostile);
        bool found;
        EXPECT_FALSE(update(path, 2, hostile, true, found));
        EXPECT_FALSE(found);
        EXPECT_EQ(m_log, lines({"E [CONFIG] Not writing the authhash of stream config# 2 - it must be 1 to 64 "
                                "letters, digits, '-' or '_'"}));
        EXPECT_EQ(readTestFile(path), original);
        // The refusal comes before any file is touched, so there is not even a backup.
        EXPECT_EQ(folderNames(m_dir.path()), lines({"t.conf"}));
    }
    bool found;
    // Exactly 64 characters is the longest value accepted, the counterpart of the 65 refused
    // above.
    EXPECT_TRUE(update(path, 2, std::string(64, 'z'), true, found));
    EXPECT_EQ(readTestFile(path), "streamauthhash_2=" + std::string(64, 'z') + "\n");
}

TEST_F(authHashUpdate, aFailedWriteLeavesTheFileWhole)
{
    const std::string original = "portbase=1\nstreamauthhash_2=old\n";
    const std::string path = write("t.conf", original);
    bool found;
    {
        // Room for the backup copy, not for the longer new text.
        fileSizeLimit limit(original.size() + 2);
        EXPECT_FALSE(update(path, 2, std::string(40, 'n'), true, found));
    }
    EXPECT_EQ(m_log, lines({"E [CONFIG] Could not write `" + path + "' - the file was left as it was"}));
    EXPECT_EQ(readTestFile(path), original);
    EXPECT_EQ(readTestFile(path + ".backup"), original);
    EXPECT_EQ(folderNames(m_dir.path()), lines({"t.conf", "t.conf.backup"}));
}

TEST_F(authHashUpdate, aFileThatCannotBeBackedUpIsLeftAlone)
{
    const std::string missing = (m_dir.path() / "missing.conf").string();
    bool found;
    // The backup comes first, so a missing file ends the update there. Nothing is created,
    // although keep would otherwise append a line.
    EXPECT_FALSE(update(missing, 2, H, true, found));
    EXPECT_EQ(m_log, lines({"E [CONFIG] Could not backup original file `" + missing + "'"}));
    EXPECT_EQ(folderNames(m_dir.path()), lines());

    // A backup name that is taken by a folder cannot be replaced.
    const std::string original = "streamauthhash_2=old\n";
    const std::string path = write("t.conf", original);
    // A folder in the place of the backup makes that step fail for a file that is itself readable,
    // and the original must then stay unchanged.
    std::filesystem::create_directory(path + ".backup");
    EXPECT_FALSE(update(path, 2, H, true, found));
    EXPECT_EQ(m_log, lines({"E [CONFIG] Could not backup original file `" + path + "'"}));
    EXPECT_EQ(readTestFile(path), original);
}

} // namespace
