// The console chooser, driven through its input stream in a private working
// directory.
#include "config/config.h"
#include "platform/fileUtil.h"
#include "platform/signalThread.h"
#include "tests/config/configTestFiles.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using lines = std::vector<std::string>;

// The leading letter and blank belong to each captured line, which is why an empty message appears
// as "I ".
const lines header = {
    "I ",
    "I [CONFIG] Choose one of the detected config file(s) to load or",
    "I [CONFIG] enter `x' to close this instance of the Velno:",
    "I [CONFIG] Note: Press `Enter' after choosing the config file.",
};
// Expected once for each rejected word, not once for each typed line.
const std::string invalidOption =
    "I [CONFIG] You have entered an invalid option. Please enter a number matching the config file required.";

// Each test fills a private folder that is also the working directory, because the chooser looks
// for *.conf there. choose() feeds it typed text and hands back the log and, on request, the input
// left unread. The expected log is built by listing() from the names makeFiles() returned, with
// plus() adding the answers that follow the menu.
class configChooser : public ::testing::Test {
protected:
    // The flag is global, so it is reset on both sides of a test. A value left true would silence
    // the chooser in the tests that follow.
    void SetUp() override { g_daemonMode = false; }
    void TearDown() override { g_daemonMode = false; }

    // Makes the .conf files, each setting portbase to its number in the
    // order given, and returns the names as the chooser lists them.
    std::vector<std::string> makeFiles(int count)
    {
        for (int i = 0; i < count; ++i)
            m_dir.writeFile("f" + std::to_string(i) + ".conf", "portbase=" + std::to_string(9000 + i) + "\n");
        m_dir.writeFile("other.txt", "portbase=1\n");
        // The order comes from the pattern expansion and need not be the order of creation, so
        // tests go by these names rather than by file number. other.txt does not match and must
        // not be listed.
        return expandFilePattern("./*.conf");
    }
    // The listing the chooser prints for these names.
    static lines listing(const std::vector<std::string> &names)
    {
        lines expected = header;
        if (names.size() > 10)
            expected.push_back("I [CONFIG]       Only the first 10 config files detected will be shown.");
        expected.push_back("I ");
        // Options run from 0 to 9, one digit each. substr(2) drops the leading "./", so
        // "./f0.conf" is shown as "f0.conf".
        for (size_t i = 0; i < names.size() && i < 10; ++i)
            expected.push_back("I [CONFIG]  [" + std::to_string(i) + "]  :  " + names[i].substr(2));
        expected.push_back("I ");
        return expected;
    }
    // Takes the first list by value, so the caller's list stays unchanged.
    static lines plus(lines first, const lines &more)
    {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    }

    // Runs the chooser on a fresh object with the typed text.
    bool choose(const std::string &typed, lines &log, std::string *unread = nullptr)
    {
        std::istringstream input(typed);
        bool chosen;
        {
            capturedLog capture;
            chosen = m_config.promptForConfigFile(input);
            log = capture.lines();
        }
        // The stream buffer iterator keeps white space, so the rest can be compared exactly,
        // including blanks and line ends.
        if (unread) {
            input.clear();
            *unread = std::string(std::istreambuf_iterator<char>(input), {});
        }
        return chosen;
    }

    testSupport::tempDir m_dir;
    // Must be declared after m_dir, whose path it needs, and is destroyed before it.
    workingDirectory m_cwd{m_dir.path()};
    config m_config;
};

TEST_F(configChooser, withoutAnyConfFileItAborts)
{
    m_dir.writeFile("notes.txt", "portbase=1\n");
    lines log;
    EXPECT_FALSE(choose("0\n", log));
    EXPECT_EQ(log, lines({"E [CONFIG] Aborting as no config files (*.conf) could be found."}));
}

TEST_F(configChooser, inDaemonModeNothingIsPrintedOrRead)
{
    makeFiles(2);
    g_daemonMode = true;
    lines log;
    std::string unread;
    EXPECT_FALSE(choose("0\n", log, &unread));
    EXPECT_EQ(log, lines());
    // The whole input must still be there, which shows that the prompt was skipped and not merely
    // left unprinted.
    EXPECT_EQ(unread, "0\n");
    EXPECT_EQ(m_config.confFile(), uniString::utf8());
}

TEST_F(configChooser, xAbortsAndAWordStartingWithXToo)
{
    const auto names = makeFiles(1);
    for (const char *typed : {"x\n", "xyz\n"}) {
        SCOPED_TRACE(typed);
        lines log;
        EXPECT_FALSE(choose(typed, log));
        EXPECT_EQ(log, plus(listing(names), {"E [CONFIG] Aborting at user request."}));
        EXPECT_EQ(m_config.confFile(), uniString::utf8());
    }
}

TEST_F(configChooser, aNumberLoadsTheListedFileUnderItsListedName)
{
    const auto names = makeFiles(1);
    lines log;
    std::string unread;
    EXPECT_TRUE(choose("0 rest of the line\nmore\n", log, &unread));
    EXPECT_EQ(log, listing(names));
    // The name is kept with its "./", although the menu shows it without.
    EXPECT_EQ(m_config.confFile(), uniString::utf8(names[0]));
    EXPECT_EQ(m_config.portBase(), 9000);
    // Only the word "0" is consumed; the blank after it and everything beyond stay in the stream.
    EXPECT_EQ(unread, " rest of the line\nmore\n");
}

TEST_F(configChooser, invalidWordsAreAnsweredUntilAValidOne)
{
    const auto names = makeFiles(3);
    lines log;
    // 5 is past the list, X is not x, - is no digit; 1abc counts as 1.
    EXPECT_TRUE(choose("5 X -\n1abc\n", log));
    // Three rejected words give three answers, and the menu is not printed again between them.
    EXPECT_EQ(log, plus(listing(names), {invalidOption, invalidOption, invalidOption}));
    EXPECT_EQ(m_config.confFile(), uniString::utf8(names[1]));
    // In "./f1.conf" the digit is at index 3, so the expected port follows from whichever file is
    // listed second.
    EXPECT_EQ(m_config.portBase(), 9000 + (names[1][3] - '0'));
}

TEST_F(configChooser, onlyTheFirstTenFilesAreListedAndOnlyTheFirstDigitCounts)
{
    const auto names = makeFiles(12);
    ASSERT_EQ(names.size(), 12u);
    lines log;
    // "11" is read as option 1. It does not reach the twelfth file, which is not on the menu.
    EXPECT_TRUE(choose("11\n", log));
    EXPECT_EQ(log, listing(names));
    EXPECT_EQ(m_config.confFile(), uniString::utf8(names[1]));
}

TEST_F(configChooser, theEndOfInputGivesUpQuietly)
{
    const auto names = makeFiles(2);
    // With two files the valid options are 0 and 1, so "7" is answered once before the input runs
    // out. Unlike an "x", the end of input adds no abort line.
    for (const char *typed : {"", "  \n", "7\n"}) {
        SCOPED_TRACE(typed);
        lines log;
        EXPECT_FALSE(choose(typed, log));
        const lines answers = std::string(typed) == "7\n" ? lines{invalidOption} : lines{};
        EXPECT_EQ(log, plus(listing(names), answers));
    }
}

TEST_F(configChooser, aChosenFileThatCannotBeReadGivesFalse)
{
    // The link's own name matches the pattern and is listed, but its target does not exist, so the
    // load fails after the choice.
    std::filesystem::create_symlink(m_dir.path() / "missing", m_dir.path() / "dangling.conf");
    lines log;
    EXPECT_FALSE(choose("0\n", log));
    EXPECT_EQ(log, listing({"./dangling.conf"}));
    EXPECT_EQ(m_config.confFile(), uniString::utf8("./dangling.conf"));
    // The failure is kept as a deferred message and does not show up in the captured log. The
    // chosen name stays set despite the false result.
    EXPECT_EQ(m_config.deferredLogMessages(),
              std::vector<uniString::utf8>(
                  {"[CONFIG] Could not find `./dangling.conf' - will now prompt for a config file to load"}));
}

} // namespace
