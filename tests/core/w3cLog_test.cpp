/*
 * Checks the W3C access log from the text of a single line up to the files on disk. The first
 * tests call the pure formatting and naming functions; the fixture tests then open, write, rotate
 * and close real logs in a test folder. Open logs are process-wide state keyed by stream id, so a
 * line goes wherever its id leads at that moment, with id 0 as the fallback. The fixture writes
 * lines with fixed fields and reads them back as a list of titles, which shows both which file a
 * line reached and in what order.
 */
#include "core/w3cLog.h"

#include "tests/core/listTestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using uniString::utf8;

// std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2. The fields
// not set here stay zero.
std::tm timeOf(int year, int month, int day, int hour, int minute, int second)
{
    std::tm when{};
    when.tm_year = year - 1900;
    when.tm_mon = month - 1;
    when.tm_mday = day;
    when.tm_hour = hour;
    when.tm_min = minute;
    when.tm_sec = second;
    return when;
}

TEST(W3cLine, MatchesTheExampleLine)
{
    // Spaces separate the fields, so those inside the title become %20; the slash in the agent
    // becomes %2F.
    EXPECT_EQ(w3cLog::formatLine(utf8("10.1.2.3"), utf8("listener-pc"), utf8("Artist - Song"), utf8("Player/5.6"), 960,
                                 60, 128, timeOf(2024, 3, 5, 13, 5, 9)),
              "10.1.2.3 listener-pc 2024-03-05 13:05:09 /stream?title=Artist%20-%20Song 200 Player%2F5.6 960 60 128\n");
}

TEST(W3cLine, PercentEncodesTitleAndAgentAndNamesAMissingTitle)
{
    // Encoding works on single UTF-8 bytes: the two bytes C3 A9 become %C3%A9, while "~_.-" pass
    // unchanged. The large number is the highest 64-bit unsigned value and must not print as
    // negative, whereas -1 keeps its sign.
    EXPECT_EQ(w3cLog::formatLine(utf8("1.2.3.4"), utf8("h"), utf8("Caf\xC3\xA9 & \xE2\x99\xAA~_.-"),
                                 utf8("Mozilla/5.0 (X11; Linux)"), 18446744073709551615u, -1, 0,
                                 timeOf(2009, 12, 31, 23, 59, 58)),
              "1.2.3.4 h 2009-12-31 23:59:58 /stream?title=Caf%C3%A9%20%26%20%E2%99%AA~_.- 200 "
              "Mozilla%2F5.0%20%28X11%3B%20Linux%29 18446744073709551615 -1 0\n");
    // Only the title has a substitute. An empty agent leaves two spaces in a row after 200, so the
    // number of fields stays the same when a reader splits at single spaces.
    EXPECT_EQ(w3cLog::formatLine(utf8("1.2.3.4"), utf8("h"), utf8(""), utf8(""), 0, 0, 0, timeOf(2000, 1, 2, 3, 4, 5)),
              "1.2.3.4 h 2000-01-02 03:04:05 /stream?title=Unknown 200  0 0 0\n");
    // A raw line break in an agent cannot split the line.
    EXPECT_EQ(w3cLog::formatLine(utf8("1.2.3.4"), utf8("h"), utf8("t"), utf8("a\r\nb"), 0, 0, 0,
                                 timeOf(2000, 1, 2, 3, 4, 5)),
              "1.2.3.4 h 2000-01-02 03:04:05 /stream?title=t 200 a%0D%0Ab 0 0 0\n");
}

// The number goes before the last dot of the last component. Without a dot there, it goes at the
// end and a dot is added, so "access" gives "access_2.". Dots in folder names do not count, and a
// leading dot does: ".w3c" gives "_1.w3c".
TEST(W3cLog, NumberedFileNamesUseTheLastPathComponent)
{
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"tw_w3c.log", 2, "tw_w3c_2.log"},
        {"access", 2, "access_2."},
        {"/var/log.d/access", 1, "/var/log.d/access_1."},
        {"/var/log.d/w3c.log", 3, "/var/log.d/w3c_3.log"},
        {"a.d/b.tar.gz", 5, "a.d/b.tar_5.gz"},
        {"logs/.w3c", 1, "logs/_1.w3c"},
    };
    for (const auto &[name, n, expected] : cases)
        EXPECT_EQ(toStdString(w3cLog::numberedFileName(utf8(name), n)), expected) << name;
}

// The log state is process-wide: every test closes what it opened.
class W3cFiles : public ::testing::Test {
protected:
    // Covers ids 0 to 9 only. A test that opens a higher id would leave its log open for the next
    // test.
    void TearDown() override
    {
        for (uint32_t id = 0; id < 10; ++id)
            w3cLog::close(id);
    }

    // The address, host and three numbers written here are the ones titlesIn expects, so both must
    // change together.
    static void logTitle(uint32_t streamId, const std::string &title, const std::string &agent = "Player/1.0")
    {
        w3cLog::log(streamId, utf8("10.0.0.1"), utf8("host"), utf8(title), utf8(agent), 100, 10, 80);
    }

    // "YYYY-MM-DD hh:mm:ss" from 2000 on.
    static bool isStamp(const std::string &text)
    {
        // In this pattern d stands for any digit and every other character for itself. The fixed
        // "20" limits the years to 2000 through 2099.
        const std::string shape = "20dd-dd-dd dd:dd:dd";
        // Equal lengths let the loop below index both strings with one counter.
        if (text.size() != shape.size())
            return false;
        // std::isdigit is undefined for negative values, which a plain char may hold, hence the
        // cast.
        for (size_t i = 0; i < shape.size(); ++i)
            if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
                return false;
        return true;
    }

    // The titles of the lines of a file, each line checked for its form:
    // "10.0.0.1 host <stamp> /stream?title=<title> 200 <agent> 100 10 80".
    static std::vector<std::string> titlesIn(const std::string &file)
    {
        const std::string head = "10.0.0.1 host ";
        const std::string path = " /stream?title=";
        const std::string tail = " 100 10 80";
        std::vector<std::string> titles;
        std::istringstream in(readTestFile(file));
        std::string line;
        while (std::getline(in, line)) {
            // The head, the 19 characters of the stamp and the path put the title at offset 14 +
            // 19 + 15 = 48.
            const size_t titleAt = head.size() + 19 + path.size();
            // Spaces within a title are percent-encoded, so the first " 200 " from here on is the
            // status field and not part of the title.
            const size_t status = line.find(" 200 ", titleAt);
            // The order of these checks matters. A matching head proves the line long enough for
            // substr, and a valid stamp does the same for the path comparison; either call would
            // throw on a shorter line. The size is checked before the tail length is subtracted,
            // as the unsigned result would wrap.
            const bool wellFormed = line.compare(0, head.size(), head) == 0 &&
                                    isStamp(line.substr(head.size(), 19)) &&
                                    line.compare(head.size() + 19, path.size(), path) == 0 &&
                                    status != std::string::npos && line.size() > tail.size() &&
                                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
            EXPECT_TRUE(wellFormed) << line;
            // A malformed line is added whole, so it also shows up in the caller's comparison
            // instead of vanishing from the list.
            titles.push_back(wellFormed ? line.substr(titleAt, status - titleAt) : line);
        }
        return titles;
    }

    // GoogleTest builds a new fixture object for each test, so each has its own folder object,
    // which still exists while TearDown closes the logs.
    listTestFolder m_folder;
};

TEST_F(W3cFiles, OpenStartsAfreshOnlyWhenNotOpenAndMakesNewFilesMode0640)
{
    const std::string fresh = m_folder.path("fresh.log");
    w3cLog::open(utf8(fresh), 2);
    EXPECT_EQ(testFileMode(fresh), 0640u);

    // What an earlier run wrote moves to the backups, as a rotation would.
    const std::string name = m_folder.path("w3c.log");
    // Opening shifts the chain by one: the older run goes from _1 to _2, the old line from the
    // current file to _1, and the log starts empty.
    writeTestFile(m_folder.path("w3c_1.log"), "older run\n");
    writeTestFile(name, "old line\n");
    EXPECT_EQ(w3cLog::open(utf8(name), 1), w3cLog::openResult::opened);
    EXPECT_EQ(readTestFile(name), "");
    EXPECT_EQ(readTestFile(m_folder.path("w3c_1.log")), "old line\n");
    EXPECT_EQ(readTestFile(m_folder.path("w3c_2.log")), "older run\n");
    logTitle(1, "a");
    // The same stream and name are open already, so nothing is rotated and "a" is still there when
    // "b" is added.
    EXPECT_EQ(w3cLog::open(utf8(name), 1), w3cLog::openResult::alreadyOpen);
    logTitle(1, "b");
    EXPECT_EQ(titlesIn(name), (std::vector<std::string>{"a", "b"}));
    w3cLog::close(1);
    // Stream 1 is closed and no server-wide log is open, so this line is dropped.
    logTitle(1, "c");
    EXPECT_EQ(titlesIn(name), (std::vector<std::string>{"a", "b"}));
}

TEST_F(W3cFiles, AFileAnotherServerHoldsIsLeftAsItIs)
{
    const std::string name = m_folder.path("w3c.log");
    writeTestFile(name, "running server's line\n");
    // A flock lock belongs to the open file description, not the process. This separate descriptor
    // therefore conflicts with the logger's just as another server's would.
    const int other = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    capturedLog log;
    EXPECT_EQ(w3cLog::open(utf8(name), 1), w3cLog::openResult::inUse);
    // The failed open left stream 1 without a log, so the line goes nowhere and adds no second
    // message to the count below.
    logTitle(1, "lost");
    EXPECT_EQ(readTestFile(name), "running server's line\n");
    // No backup appears, so a refused open has not started to shift files.
    EXPECT_FALSE(testFileExists(m_folder.path("w3c_1.log")));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find("E [W3C] Could not open file " + name + ": it is in use"), std::string::npos)
        << log.lines()[0];
    ::close(other);
}

TEST_F(W3cFiles, StreamsThatNameOneFileShareIt)
{
    const std::string name = m_folder.path("w3c.log");
    EXPECT_EQ(w3cLog::open(utf8(name), 0), w3cLog::openResult::opened);
    logTitle(0, "a");
    // A second stream opening the file gets "opened", since alreadyOpen is about the stream
    // itself. The file is not rotated for it: "a" is still there at the end.
    EXPECT_EQ(w3cLog::open(utf8(name), 3), w3cLog::openResult::opened);
    logTitle(3, "b");
    // Closing stream 0 gives up only its own share. It also removes the server-wide fallback, so
    // "c" can reach the file only through stream 3.
    w3cLog::close(0);
    logTitle(3, "c");
    EXPECT_EQ(titlesIn(name), (std::vector<std::string>{"a", "b", "c"}));
}

// A file several streams write is one log: a rotation gives it one new
// file and one backup, and every stream writes on into the new file.
TEST_F(W3cFiles, AFileStreamsShareRotatesOnceForAllOfThem)
{
    const std::string name = m_folder.path("shared.log");
    const std::string first = toStdString(w3cLog::numberedFileName(utf8(name), 1));
    const std::string second = toStdString(w3cLog::numberedFileName(utf8(name), 2));
    ASSERT_EQ(w3cLog::open(utf8(name), 1), w3cLog::openResult::opened);
    ASSERT_EQ(w3cLog::open(utf8(name), 2), w3cLog::openResult::opened);
    logTitle(1, "a1");
    logTitle(2, "a2");
    // As the administration rotates: every stream that names the file.
    EXPECT_TRUE(w3cLog::rotate({{utf8(name), 1}, {utf8(name), 2}, {utf8(m_folder.path("other.log")), 3}}));
    // The rotation list also named stream 3, which has no open log; that did not make the call
    // fail.
    logTitle(1, "b1");
    logTitle(2, "b2");
    EXPECT_EQ(titlesIn(first), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(titlesIn(name), (std::vector<std::string>{"b1", "b2"}));
    // A second rotation for stream 2 would have pushed a1 and a2 on to this name.
    EXPECT_FALSE(testFileExists(second));

    // Rotating one of them moves the other along.
    EXPECT_TRUE(w3cLog::rotate(utf8(name), 2));
    // Only stream 2 was named in the last rotation, yet stream 1 must write into the new file and
    // not into the backup.
    logTitle(1, "c1");
    EXPECT_EQ(titlesIn(name), std::vector<std::string>{"c1"});
    EXPECT_EQ(titlesIn(first), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(titlesIn(second), (std::vector<std::string>{"a1", "a2"}));
}

// Another running server holds the name by the time of the rotation: its
// file stays as it is, the rotation says it failed, and the stream goes on
// writing the file it holds.
TEST_F(W3cFiles, ARotationDoesNotTakeANameAnotherServerHolds)
{
    const std::string name = m_folder.path("w3c.log");
    const std::string moved = m_folder.path("moved.log");
    w3cLog::open(utf8(name), 1);
    logTitle(1, "before");
    // Renaming changes the name, not the open file, so the logger goes on writing to what is now
    // moved.log. That frees the name for a file held by someone else.
    std::filesystem::rename(name, moved);
    writeTestFile(name, "running server's line\n");
    const int other = ::open(name.c_str(), O_WRONLY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    capturedLog log;
    EXPECT_FALSE(w3cLog::rotate(utf8(name), 1));
    logTitle(1, "after");
    EXPECT_EQ(readTestFile(name), "running server's line\n");
    // The held file was not renamed to a backup either, so the lock is respected before any file
    // moves.
    EXPECT_FALSE(testFileExists(m_folder.path("w3c_1.log")));
    EXPECT_EQ(titlesIn(moved), (std::vector<std::string>{"before", "after"}));
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 can match only at the start, so this tests the beginning of the
    // message and leaves its end open.
    EXPECT_EQ(log.lines()[0].rfind("E [W3C] Could not rotate file " + name + ": it is in use", 0), 0u)
        << log.lines()[0];
    ::close(other);
}

TEST_F(W3cFiles, AStreamWithoutItsOwnLogWritesIntoTheServerWideOne)
{
    const std::string global = m_folder.path("global.log");
    const std::string own = m_folder.path("own.log");
    w3cLog::open(utf8(global), 0);
    w3cLog::open(utf8(own), 2);
    // The stream's own log comes first and stream 0's is the fallback. A line goes to one of them,
    // not both: "to-own" is missing from the global file.
    logTitle(2, "to-own");
    logTitle(3, "to-global");
    logTitle(0, "global");
    EXPECT_EQ(titlesIn(own), std::vector<std::string>{"to-own"});
    EXPECT_EQ(titlesIn(global), (std::vector<std::string>{"to-global", "global"}));

    // Without the server-wide log, stream 3 has nowhere to write, and the global file keeps its
    // two lines.
    w3cLog::close(0);
    logTitle(3, "nowhere");
    EXPECT_EQ(titlesIn(global).size(), 2u);
}

// The agent is compared without regard to case but as a whole. The last one only adds " 2" to a
// skipped name, and its line is kept.
TEST_F(W3cFiles, MetadataPullersAndTheDirectoryTesterAreNotLogged)
{
    const std::string name = m_folder.path("w3c.log");
    w3cLog::open(utf8(name), 0);
    logTitle(0, "skipped", "Tarnwell Metadata Puller");
    logTitle(0, "skipped", "HALVANE METADATA PULLER");
    logTitle(0, "skipped", "tarnwell directory Tester");
    logTitle(0, "kept", "tarnwell metadata puller 2");
    EXPECT_EQ(titlesIn(name), std::vector<std::string>{"kept"});
}

TEST_F(W3cFiles, AFileThatCannotBeOpenedLeavesTheStreamWithout)
{
    capturedLog log;
    w3cLog::open(utf8(m_folder.path("missing folder/w3c.log")), 4);
    logTitle(4, "lost");   // neither its own file nor a server-wide one: no message either
    // The whole list is compared, so a message from the dropped line would fail here as well.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"E [W3C] Could not open file " + m_folder.path("missing folder/w3c.log")});
    // The distance between the iterators is the number of entries. Zero means that the failed open
    // created neither the missing folder nor a file elsewhere.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder.root()),
                            std::filesystem::directory_iterator()),
              0);
}

TEST_F(W3cFiles, RotationKeepsFiveOldFilesInADottedFolder)
{
    // The only dot in this path is in the folder name, so the backups are called "w3c_1." to
    // "w3c_5." and must stay inside the folder.
    std::filesystem::create_directory(m_folder.path("logs.d"));
    const std::string name = m_folder.path("logs.d/w3c");
    w3cLog::open(utf8(name), 5);
    for (int generation = 0; generation < 7; ++generation) {
        logTitle(5, "gen" + std::to_string(generation));
        // The last round writes without rotating, which leaves gen6 in the current file.
        if (generation < 6)
            w3cLog::rotate(utf8(name), 5);
    }
    // Six rotations: gen5 went to _1 at the last, gen1 to _5; gen0 was dropped.
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(titlesIn(toStdString(w3cLog::numberedFileName(utf8(name), n))),
                  std::vector<std::string>{"gen" + std::to_string(6 - n)})
            << n;
    EXPECT_EQ(titlesIn(name), std::vector<std::string>{"gen6"});
    EXPECT_FALSE(testFileExists(m_folder.path("logs.d/w3c_6.")));
    // Six entries are the current file and its five backups.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder.path("logs.d")),
                            std::filesystem::directory_iterator()),
              6);
    // The root holds just logs.d. A name cut at the folder's dot would have led outside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_folder.root()),
                            std::filesystem::directory_iterator()),
              1);
}

// Rotation depends on what the stream has open, not on what is on disk: an existing file of that
// name is neither emptied nor moved.
TEST_F(W3cFiles, RotatingALogThatIsNotOpenDoesNothing)
{
    const std::string name = m_folder.path("w3c.log");
    writeTestFile(name, "kept\n");
    w3cLog::rotate(utf8(name), 6);
    EXPECT_EQ(readTestFile(name), "kept\n");
    EXPECT_FALSE(testFileExists(m_folder.path("w3c_1.log")));
}

} // namespace
