// The configuration file format and reader: line rules, the line splitter fed
// in every way, whole files with their effects and messages, include files.
#include "config/config.h"
#include "config/configLine.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using uniString::utf8;
using lines = std::vector<std::string>;

// ---- One line taken apart.

struct lineRow {
    // The raw line as parseConfigLine gets it. It may hold line ends, or lack them, since both
    // forms must parse the same way.
    const char *input;
    configLine::kind what;
    // The key as parsed: lower case, trimmed of blanks, and cut at the underscore that starts the
    // stream number. StreamAuthHash_5_7 therefore becomes streamauthhash.
    const char *key;
    // A key without an underscore has index 1. One with an underscore but no number after it, such
    // as streamid_ or streamid_x, has index 0.
    std::uint32_t index;
    // False for a number below 0 or above 2147483647. Such a line is still an entry, so whoever
    // uses the result has to check this flag before the index.
    bool validIndex;
    const char *value;
};

constexpr auto blank = configLine::kind::blank;
constexpr auto invalid = configLine::kind::invalidStatement;
constexpr auto entry = configLine::kind::entry;

// The rows come in groups: separators and blanks, comments and empty lines, the byte order mark,
// then stream numbers. The first = or carriage return ends the key, so a=b=c gives the value b=c
// and key\r=value gives =value. A byte order mark before a key is dropped, but before a comment it
// leaves an invalid statement. The number is read up to the first character that cannot belong to
// it: 3abc gives 3 and 5_7 gives 5.
const lineRow lineRules[] = {
    {"PortBase = 9000\n", entry, "portbase", 1, true, "9000"},
    {" \t portbase=1", entry, "portbase", 1, true, "1"},
    {"key=\t value \t\r\n\r", entry, "key", 1, true, "value"},
    {"key=", entry, "key", 1, true, ""},
    {"a=b=c", entry, "a", 1, true, "b=c"},
    {"=value", entry, "", 1, true, "value"},
    {"key\rvalue", entry, "key", 1, true, "value"},
    {"key\r=value", entry, "key", 1, true, "=value"},
    {"# comment=1", blank, "", 1, true, ""},
    {"  ; comment", blank, "", 1, true, ""},
    {"[main]", blank, "", 1, true, ""},
    {"", blank, "", 1, true, ""},
    {"\r\n\n\r", blank, "", 1, true, ""},
    {" \t ", blank, "", 1, true, ""},
    {"word", invalid, "", 1, true, ""},
    {"word\n", invalid, "", 1, true, ""},
    {"\xEF\xBB\xBFportbase=7", entry, "portbase", 1, true, "7"},
    {"\xEF\xBB\xBF# comment", invalid, "", 1, true, ""},
    {"\xEF\xBB\xBF=x", entry, "", 1, true, "x"},
    {"\xEF\xBB=x", entry, "\xEF\xBB", 1, true, "x"},   // not a whole mark
    {"streamid_ 3=3", entry, "streamid", 3, true, "3"},
    {"streamid _3 =3", entry, "streamid", 3, true, "3"},
    {"StreamAuthHash_5_7=x", entry, "streamauthhash", 5, true, "x"},
    {"streamid_02=1", entry, "streamid", 2, true, "1"},
    {"streamid_3abc=1", entry, "streamid", 3, true, "1"},
    {"streamid_x=1", entry, "streamid", 0, true, "1"},
    {"streamid_=1", entry, "streamid", 0, true, "1"},
    {"streamid_ =1", entry, "streamid", 0, true, "1"},
    {"streamid_0=1", entry, "streamid", 0, true, "1"},
    {"streamid_2147483647=1", entry, "streamid", 2147483647, true, "1"},
    {"streamid_+4=1", entry, "streamid", 4, true, "1"},
    {"streamid_-0=1", entry, "streamid", 0, true, "1"},
    {"streamid_-1=1", entry, "streamid", 1, false, "1"},
    {"streamid_2147483648=1", entry, "streamid", 1, false, "1"},
    {"streamid_99999999999=1", entry, "streamid", 1, false, "1"},
    {"_5=1", entry, "5", 0, true, "1"},
};

TEST(configLine, takesALineApart)
{
    for (const lineRow &row : lineRules) {
        SCOPED_TRACE(row.input);
        const configLine line = parseConfigLine(row.input);
        // ASSERT leaves the whole test at the first wrong kind, because comparing keys and values
        // would mean nothing after that.
        ASSERT_EQ(line.what, row.what);
        // Blank and invalid lines are judged by their kind alone; the other columns of those rows
        // are fillers.
        if (row.what != entry)
            continue;
        EXPECT_EQ(line.key.key, utf8(row.key));
        EXPECT_EQ(line.key.validIndex, row.validIndex);
        // The index of a refused number is not part of the contract, so the 1 in those rows is
        // never compared.
        if (row.validIndex) {
            EXPECT_EQ(line.key.index, row.index);
        }
        EXPECT_EQ(line.value, utf8(row.value));
    }
}

// ---- The line splitter, fed whole, byte by byte and split at every offset.

lines splitWith(const std::string &input, const std::vector<size_t> &chunkEnds)
{
    // One splitter serves all chunks, because a line may begin in one chunk and end in a later
    // one. The chunk ends are offsets into the input and must not decrease, or count would wrap
    // around.
    configLineSplitter splitter;
    lines result;
    size_t start = 0;
    for (size_t end : chunkEnds) {
        const unsigned char *data = reinterpret_cast<const unsigned char *>(input.data()) + start;
        size_t count = end - start;
        // One chunk can hold several lines, so take is called until it has no further line to
        // give. The loop relies on take moving data and count past the bytes it has used; the
        // unfinished rest stays in the splitter for the next chunk.
        while (splitter.take(data, count) == configLineSplitter::result::lineReady)
            result.push_back(uniString::toStdString(splitter.line()));
        start = end;
    }
    // A last line without a line feed comes out only here, so finish has to follow the last chunk.
    // When nothing is pending it reports no line, which keeps "a=1\n" at one line.
    if (splitter.finish() == configLineSplitter::result::lineReady)
        result.push_back(uniString::toStdString(splitter.line()));
    return result;
}

// Checks that the lines depend on the bytes alone and not on how they were divided among the calls
// to take.
TEST(configLineSplitter, cutsAtLineFeedsAndEvery4095BytesHoweverTheInputArrives)
{
    const std::string longLine(5000, 'x');
    const std::string input = "a=1\r\n\nb=2\n" + longLine + "\n" + std::string(4095, 'y') + "\nlast";
    // The 5000 x are cut after 4095, which leaves 905 and their line feed as a second piece. The
    // 4095 y fill a piece exactly, so their line feed arrives as a line of its own.
    const lines expected = {"a=1\r\n", "\n", "b=2\n", std::string(4095, 'x'), std::string(905, 'x') + "\n",
                            std::string(4095, 'y'), "\n", "last"};

    EXPECT_EQ(splitWith(input, {input.size()}), expected);

    // The ends run from 1 to the input size, so each chunk holds a single byte and the 4095 limit
    // is reached across many calls.
    std::vector<size_t> everyByte;
    for (size_t i = 1; i <= input.size(); ++i)
        everyByte.push_back(i);
    EXPECT_EQ(splitWith(input, everyByte), expected);

    // The input has 9111 bytes, which makes 9112 cuts. The first and the last cut produce an empty
    // chunk, so take must cope with a count of 0. ASSERT stops at the first bad offset instead of
    // reporting thousands.
    for (size_t cut = 0; cut <= input.size(); ++cut)
        ASSERT_EQ(splitWith(input, {cut, input.size()}), expected) << "cut at " << cut;
}

TEST(configLineSplitter, emptyInputAndATrailingLineFeedGiveNoExtraLine)
{
    // The single end 0 still calls take once, with no bytes, before finish.
    EXPECT_EQ(splitWith("", {0}), lines());
    EXPECT_EQ(splitWith("a=1\n", {4}), lines({"a=1\n"}));
}

// ---- Whole files.

class configFileTest : public ::testing::Test {
protected:
    // Returns the full path, which tests paste into include lines. An included file therefore has
    // to be written before the text that names it is put together.
    std::string write(const std::string &name, const std::string &content)
    {
        return m_dir.writeFile(name, content).string();
    }
    // A fresh object loaded from the content; the load must succeed.
    std::unique_ptr<config> loadText(const std::string &content)
    {
        // Loading adds to what an object already holds, so each text needs a new one to start from
        // the defaults. The file is main.conf each time; a second call in the same test overwrites
        // it after the first object has read it.
        auto loaded = std::make_unique<config>();
        EXPECT_TRUE(loaded->load(write("main.conf", content)));
        return loaded;
    }
    // Copies the messages in the order they were recorded, so that a comparison checks wording,
    // order and number at once.
    static std::vector<std::string> messages(const config &c)
    {
        std::vector<std::string> texts;
        for (const utf8 &message : c.deferredLogMessages())
            texts.push_back(uniString::toStdString(message));
        return texts;
    }

    // The framework builds a new fixture for each test, so files of one test cannot be matched by
    // an include pattern of another.
    testSupport::tempDir m_dir;
};

struct fileRow {
    const char *name;
    std::string content;
    // Looked up with findOption, which also knows the older spellings: the alias row sets yport
    // and reads ypport.
    const char *key;
    // The stream number handed to toString. Rows about options that are not per stream use 1.
    std::uint32_t index;
    // The option as text after the load. Where the line is refused this is the default, for
    // example 8000 for portbase.
    std::string expected;
    // The complete list of messages; an empty one demands that the load stayed silent.
    lines messages;
};

// Has to stand above fileRules, which copies it: objects in one source file are initialised in the
// order of their definitions.
const std::string longValue(5000, 'a');

const std::vector<fileRow> fileRules = {
    {"spaces around key and value", "PortBase = 9000\n", "portbase", 1, "9000", {}},
    {"comment after a value stays in it", "portbase = 9001 ; note\n", "portbase", 1, "9001", {}},
    {"a later line replaces an earlier one", "portbase=1\nportbase=2\n", "portbase", 1, "2", {}},
    {"CRLF line ends", "portbase=5\r\nmaxuser=6\r\n", "maxuser", 1, "6", {}},
    {"carriage return as separator", "portbase\r9002\n", "portbase", 1, "9002", {}},
    {"byte order mark before a key", "\xEF\xBB\xBFportbase=7\n", "portbase", 1, "7", {}},
    {"byte order mark before a comment", "\xEF\xBB\xBF# note\n", "portbase", 1, "8000",
     {"[CONFIG] Invalid statement on line 1"}},
    {"word without separator", "word\n", "portbase", 1, "8000", {"[CONFIG] Invalid statement on line 1"}},
    {"line starting with =", "=x\n", "portbase", 1, "8000", {"[CONFIG] Invalid item on line 1"}},
    {"unknown key, lines counted with comments", "# one\n\nfoo=1\n", "portbase", 1, "8000",
     {"[CONFIG] Invalid item on line 3"}},
    {"stream number with a blank", "streamid_ 3=3\n", "streamid", 3, "3", {}},
    {"stream number with letters reads as 0", "streamid_x=4\n", "streamid", 0, "4", {}},
    {"negative stream number", "streamid_-1=5\n", "streamid", 1, "1", {"[CONFIG] Invalid item on line 1"}},
    {"stream number past the ID range", "streamid_99999999999=5\n", "streamid", 1, "1",
     {"[CONFIG] Invalid item on line 1"}},
    {"huge stream number in range", "streampath_2000000000=/far\n", "streampath", 2000000000, "/far", {}},
    {"single option ignores a suffix", "PORTBASE_7=1234\n", "portbase", 1, "1234", {}},
    {"bad suffix refused on a single option too", "portbase_-3=5\n", "portbase", 1, "8000",
     {"[CONFIG] Invalid item on line 1"}},
    {"per-stream key without suffix is stream 1", "streamsonghistory=5\n", "streamsonghistory", 1, "5", {}},
    {"alias key", "yport=81\n", "ypport", 1, "81", {}},
    {"stream path / ignored", "streampath_2=/\n", "streampath", 2, "", {}},
    {"other stream path kept", "streampath_2=/live\n", "streampath", 2, "/live", {}},
    {"yes for w3cenable", "w3cenable=YES\n", "w3cenable", 1, "1", {}},
    {"no for allowrelay", "allowrelay=No\n", "allowrelay", 1, "0", {}},
    {"no for allowpublicrelay", "allowpublicrelay=no\n", "allowpublicrelay", 1, "0", {}},
    {"yes for riponly", "riponly=yes\n", "riponly", 1, "1", {}},
    {"yes elsewhere reads as 0", "streamallowrelay_2=yes\n", "streamallowrelay", 2, "0", {}},
    {"log=yes switches logging off", "logfile=/tmp/x.log\nlog=yes\n", "log", 1, "0", {}},
    {"log=0 without logfile stays on", "log=0\n", "log", 1, "1", {}},
    {"logfile NONE", "logfile=NONE\n", "log", 1, "0", {}},
    {"logfile /dev/null", "logfile=/DEV/null\n", "log", 1, "0", {}},
    {"logfile empty", "logfile=\n", "log", 1, "0", {}},
    {"logfile named, log=0 kept", "log=0\nlogfile=/tmp/a.log\n", "log", 1, "0", {}},
    {"logfile named, log on", "logfile=/tmp/a.log\n", "log", 1, "1", {}},
    {"unique replaces $", "unique=abc\nlogfile=/tmp/$.log\n", "logfile", 1, "/tmp/abc.log", {}},
    {"$ kept without unique", "logfile=/tmp/$.log\n", "logfile", 1, "/tmp/$.log", {}},
    {"unique $$", "unique=$$\nbanfile=a$b\n", "banfile", 1, "a$$b", {}},
    {"unique stored as an option", "unique=$$\n", "unique", 1, "$$", {}},
    {"unique only from its line on", "ripfile=$1\nunique=z\n", "ripfile", 1, "$1", {}},
    {"unique in a per-stream file key", "unique=x\nstreamw3clog_4=w$.log\n", "streamw3clog", 4, "wx.log", {}},
    {"backslashes in a file key", "banfile=lists\\a.ban\n", "banfile", 1, "lists/a.ban", {}},
    {"other keys keep $ and backslashes", "unique=q\npassword=a\\b$\n", "password", 1, "a\\b$", {}},
    {"legacy relay server and port", "relayserver=example.com\nrelayport=8000\n", "streamrelayurl", 1,
     "http://example.com:8000", {}},
    {"legacy relay server alone", "relayserver=example.com\n", "streamrelayurl", 1, "http://example.com:80", {}},
    {"legacy relay with prefixes given", "relayport=:81\nrelayserver=http://h\n", "streamrelayurl", 1,
     "http://h:81", {}},
    {"legacy relay replaces streamrelayurl 1", "relayserver=b\nstreamrelayurl=http://a/\n", "streamrelayurl",
     1, "http://b:80", {}},
    {"legacy relay port alone does nothing", "relayport=9\n", "streamrelayurl", 1, "", {}},
    {"empty legacy relay server does nothing", "relayserver=\n", "streamrelayurl", 1, "", {}},
    {"a long line is read in pieces", "password=" + longValue + "\nportbase=9\nfoo\n", "password", 1,
     std::string(4095 - 9, 'a'), {"[CONFIG] Invalid statement on line 2", "[CONFIG] Invalid statement on line 4"}},
};

TEST_F(configFileTest, appliesTheLineRules)
{
    for (const fileRow &row : fileRules) {
        SCOPED_TRACE(row.name);
        const auto c = loadText(row.content);
        const config::optionEntry *option = c->findOption(row.key);
        // Stops before the pointer is used, should a row name a key that is not an option.
        ASSERT_NE(option, nullptr);
        EXPECT_EQ(uniString::toStdString(option->toString(*c, row.index)), row.expected);
        EXPECT_EQ(messages(*c), row.messages);
    }
}

TEST_F(configFileTest, aLongLineShiftsTheLineNumbersAfterIt)
{
    const auto c = loadText(std::string(5000, 'x') + "\nfoo=1\n");
    EXPECT_EQ(messages(*c), lines({"[CONFIG] Invalid statement on line 1", "[CONFIG] Invalid statement on line 2",
                                   "[CONFIG] Invalid item on line 3"}));
}

TEST_F(configFileTest, commentsOnlyLoadWithLoggingOn)
{
    const auto c = loadText("# just\n; comments\n[main]\n\n");
    EXPECT_TRUE(c->log());
    EXPECT_TRUE(messages(*c).empty());
    EXPECT_TRUE(c->getConsoleLogging());
    EXPECT_EQ(c->getFileLog(), utf8("/tmp/tw_serv.log"));
}

TEST_F(configFileTest, logSwitchesDecideTheFileAndTheConsole)
{
    // Without a log file the console falls silent too, although screenlog was not touched. The
    // second half shows the reverse does not hold: screenlog=0 leaves the file log in place.
    const auto off = loadText("logfile=none\n");
    EXPECT_EQ(off->getFileLog(), utf8(""));
    EXPECT_FALSE(off->getConsoleLogging());

    const auto quiet = loadText("logfile=/tmp/q.log\nscreenlog=0\n");
    EXPECT_EQ(quiet->getFileLog(), utf8("/tmp/q.log"));
    EXPECT_FALSE(quiet->getConsoleLogging());
}

TEST_F(configFileTest, aMissingFileIsReportedAndStillRecorded)
{
    config c;
    const std::string missing = (m_dir.path() / "none.conf").string();
    EXPECT_FALSE(c.load(missing));
    // The name is kept although the load failed, so a later rewrite knows which file to create.
    EXPECT_EQ(c.confFile(), utf8(missing));
    // The remark about the prompt belongs to the file given to load; a failed include is reported
    // without it.
    EXPECT_EQ(messages(c), lines({"[CONFIG] Could not find `" + missing +
                                  "' - will now prompt for a config file to load"}));
    EXPECT_FALSE(config::fileExists(missing));
    EXPECT_TRUE(c.log());
}

TEST_F(configFileTest, includedFilesAreReadInPlace)
{
    const std::string inner = write("inner.conf", "portbase=9100\nmaxuser=7\nfoo=1\n");
    // The include stands between two settings of its own keys, which shows that the included lines
    // take effect at that point and not before or after the outer file.
    const auto c = loadText("portbase=1\ninclude=" + inner + "\nmaxuser=8\n");
    EXPECT_EQ(c->portBase(), 9100);   // the include came after portbase=1
    EXPECT_EQ(c->maxUser(), 8u);      // and before maxuser=8
    // Line numbers count within the included file; include keeps no value.
    EXPECT_EQ(messages(*c), lines({"[CONFIG] Invalid item on line 3"}));
    EXPECT_EQ(c->findOption("include")->toString(*c, 1), utf8(""));
}

TEST_F(configFileTest, anIncludePatternReadsEveryMatchAndSubstitutesDollar)
{
    write("parts/a.part", "streampath_1=/a\n");
    write("parts/b.part", "streampath_2=/b\n");
    // The $ becomes parts before the pattern is matched, so the folder searched is the one both
    // files were written to.
    const auto c = loadText("unique=parts\ninclude=" + m_dir.path().string() + "/$/*.part\n");
    EXPECT_EQ(c->_stream_path(1), utf8("/a"));
    EXPECT_EQ(c->_stream_path(2), utf8("/b"));
    EXPECT_TRUE(messages(*c).empty());
}

TEST_F(configFileTest, anIncludedFileStartsWithItsOwnSubstitute)
{
    // banfile comes before the inner unique, so its $ has nothing to be replaced with. Were the
    // outer value passed down, the result would be out.ban.
    const std::string inner = write("inner.conf", "banfile=$.ban\nunique=in\n");
    const auto c = loadText("unique=out\ninclude=" + inner + "\nripfile=$.rip\n");
    EXPECT_EQ(c->banFile(), utf8("$.ban"));
    EXPECT_EQ(c->ripFile(), utf8("out.rip"));   // the included unique ends with its file
}

TEST_F(configFileTest, anIncludeThatCannotBeOpenedIsReportedWithoutThePromptRemark)
{
    // A link to nothing matches the pattern but cannot be opened.
    const std::filesystem::path dangling = m_dir.path() / "dangling.conf";
    std::filesystem::create_symlink(m_dir.path() / "gone.conf", dangling);
    // A pattern without a match is no error, so the single message expected below must come from
    // the link.
    const std::string nothing = (m_dir.path() / "nothing*.conf").string();
    const auto c = loadText("include=" + nothing + "\ninclude=" + dangling.string() + "\nportbase=9\n");
    EXPECT_EQ(messages(*c), lines({"[CONFIG] Could not find `" + dangling.string() + "'"}));
    // Reading goes on after a failed include.
    EXPECT_EQ(c->portBase(), 9);
}

TEST_F(configFileTest, anIncludeCycleIsRefusedOnce)
{
    // The two files name each other, so this path is put together before its file exists;
    // second.conf can then be written first.
    const std::string first = (m_dir.path() / "first.conf").string();
    const std::string second = write("second.conf", "maxuser=5\ninclude=" + first + "\n");
    write("first.conf", "portbase=1\ninclude=" + second + "\n");
    config c;
    EXPECT_TRUE(c.load(first));
    EXPECT_EQ(c.portBase(), 1);
    EXPECT_EQ(c.maxUser(), 5u);
    EXPECT_EQ(messages(c), lines({"[CONFIG] Ignoring include of `" + first +
                                  "' on line 2 - the file is already being read"}));
}

TEST_F(configFileTest, aFileIncludingItselfIsReadOnce)
{
    const std::string self = (m_dir.path() / "self.conf").string();
    write("self.conf", "include=" + self + "\nportbase=3\n");
    config c;
    EXPECT_TRUE(c.load(self));
    // portbase stands after the refused include, so the rest of the file must still have been
    // read.
    EXPECT_EQ(c.portBase(), 3);
    EXPECT_EQ(messages(c).size(), 1u);
}

TEST_F(configFileTest, aSecondLoadAddsToTheFirst)
{
    config c;
    EXPECT_TRUE(c.load(write("one.conf", "portbase=1\nfoo=1\n")));
    // No clearing in between: options and messages of both files add up, while confFile names the
    // latest one.
    EXPECT_TRUE(c.load(write("two.conf", "maxuser=2\nbar=1\n")));
    EXPECT_EQ(c.portBase(), 1);
    EXPECT_EQ(c.maxUser(), 2u);
    EXPECT_EQ(messages(c).size(), 2u);
    EXPECT_EQ(c.confFile(), utf8((m_dir.path() / "two.conf").string()));

    // Drops the messages along with the options; portbase goes back to its default of 8000.
    c.clearAllOptions();
    EXPECT_TRUE(messages(c).empty());
    EXPECT_EQ(c.portBase(), 8000);
}

TEST_F(configFileTest, theCommandLineNamesTheFileAndHandsBackTheRest)
{
    config c;
    // Without arguments nothing is loaded and no file name is recorded.
    EXPECT_TRUE(c.loadFromCommandLine(std::vector<utf8>()).empty());
    EXPECT_EQ(c.confFile(), utf8(""));

    const std::string file = write("cmd.conf", "portbase=4242\n");
    // The first argument is taken as the file and loaded at once; the others come back in their
    // order.
    const std::vector<utf8> rest = c.loadFromCommandLine({utf8(file), utf8("a"), utf8("b")});
    EXPECT_EQ(rest, (std::vector<utf8>{"a", "b"}));
    EXPECT_EQ(c.confFile(), utf8(file));
    EXPECT_EQ(c.portBase(), 4242);
    EXPECT_TRUE(config::fileExists(file));
}

} // namespace
