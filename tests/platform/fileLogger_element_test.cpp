/*
 * Drives the file sink on real files in a temporary directory, with a fake clock in place of the
 * time, and compares the file contents byte for byte. A sink claims its log file when it starts,
 * moves the previous log to backup 1, and rotates again on request or when a line arrives after
 * the interval. The tests cover the two ways this can be refused or fail: another holder of the
 * name, after which logging goes on in the old file, and a failed reopen, after which each line
 * throws until a rotation succeeds.
 */
#include "platform/fileLogger_element.h"

#include "tests/platform/logTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qel_logger;
using logtest::readFile;

namespace {

const char *const writeError = "virtual void Qel_logger::fileLogger_element::log(const "
                               "Qel_logger::message&) Error writing to log file ";

// Time in milliseconds as the sinks see it. It moves only when a test sets it, and a test that
// depends on the interval sets it before making its sink.
int64_t g_fakeNow = 0;
int64_t fakeClock() { return g_fakeNow; }

// The time is part of the message, so the written line does not depend on any clock.
message line(const std::string &text)
{
    return message('I', {{uniString::utf8("msg"), uniString::utf8(text)}},
                   uniString::utf8("2011-07-18 09:05:01"));
}

std::string expectedLine(const std::string &text) { return "2011-07-18 09:05:01\tI\tmsg:" + text + "\n"; }

bool exists(const std::string &path) { return std::filesystem::exists(path); }

mode_t modeOf(const std::string &path)
{
    // Gives 0 for a file that cannot be examined, which no expected mode here equals.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FileSink : public ::testing::Test {
protected:
    // The default interval is one day (24 * 60 * 60 * 1000 ms), so with a clock that stands still
    // only explicit rotations happen.
    std::unique_ptr<fileLogger_element> makeSink(int intervalMs = 86400000, int backups = 5)
    {
        return std::make_unique<fileLogger_element>(uniString::utf8("tw_vive2"),
                                                    uniString::utf8(logPath), intervalMs,
                                                    backups, &fakeClock);
    }
    std::string backup(int n) const { return dir.file("server_" + std::to_string(n) + ".log"); }

    // Must stay declared before logPath, whose initialiser uses it.
    logtest::tempDir dir;
    std::string logPath = dir.file("server.log");
};

TEST_F(FileSink, WritesOneExactLinePerMessage)
{
    auto sink = makeSink();
    sink->log(line("hello"));
    sink->log(line(""));
    EXPECT_EQ(readFile(logPath), expectedLine("hello") + expectedLine(""));
}

TEST_F(FileSink, NewFileGetsMode0660WhateverTheUmaskAndTheUmaskStays)
{
    for (const mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        std::filesystem::remove(logPath);
        const mode_t before = ::umask(mask);
        makeSink();
        // umask() can only be read by setting it, so this one call both restores the old mask and
        // returns the one the sink left behind.
        const mode_t after = ::umask(before);
        EXPECT_EQ(after, mask);
        EXPECT_EQ(modeOf(logPath), 0660u) << std::oct << mask;
    }
}

TEST_F(FileSink, StartingMovesThePreviousLogToBackupOneAndStartsEmpty)
{
    // The temporary sink is destroyed at the end of this statement and gives up its claim;
    // otherwise the second start would be refused.
    makeSink()->log(line("first run"));
    auto second = makeSink();
    EXPECT_EQ(readFile(backup(1)), expectedLine("first run"));
    EXPECT_EQ(readFile(logPath), "");
}

TEST_F(FileSink, AFileAnotherSinkWritesIsRefusedAndLeftAsItIs)
{
    auto running = makeSink();
    running->log(line("before"));
    // Tries a start and returns the error text, or "opened". A sink that does open is destroyed at
    // once, so it does not keep the claim.
    const auto refused = [this] {
        try {
            makeSink();
            return std::string("opened");
        } catch (const std::runtime_error &e) {
            return std::string(e.what());
        }
    };
    EXPECT_NE(refused().find("is in use by another running server"), std::string::npos) << refused();
    EXPECT_FALSE(exists(backup(2))) << "nothing rotated";
    running->log(line("after"));
    EXPECT_EQ(readFile(logPath), expectedLine("before") + expectedLine("after"));

    // The claim moves with the rotation to the new file.
    running->rotate();
    EXPECT_NE(refused().find("is in use"), std::string::npos);
    running.reset();
    EXPECT_EQ(refused(), "opened");
}

// Another running server holds the log's name (it took it while this one
// rotated, or an operator moved the files under a running server): no
// rotation touches its files, and this sink goes on writing the file it
// holds, saying so, whether the rotation was asked for or was due.
TEST_F(FileSink, ANameAnotherServerHoldsIsNotRotatedAndTheLogGoesOnWhereItIs)
{
    g_fakeNow = 0;
    auto sink = makeSink(1000, 5);
    std::filesystem::remove(backup(1));   // the start's own rotation
    sink->log(line("before"));
    const std::string moved = dir.file("moved.log");
    // The sink's open descriptor follows the renamed file, so its lines go to the moved file while
    // the name becomes free for another one.
    std::filesystem::rename(logPath, moved);
    testSupport::writeFile(logPath, "other server\n");
    const int other = ::open(logPath.c_str(), O_WRONLY);
    // The lock belongs to this separate open of the file, so it shuts out the sink even though
    // both are in the same process.
    ASSERT_EQ(::flock(other, LOCK_EX), 0);

    const std::string refusal = "logger could not rotate file " + logPath + ": it is in use by another running server";
    try {
        sink->rotate();
        ADD_FAILURE() << "rotated";
    } catch (const std::runtime_error &e) {
        // rfind with position 0 tests for a prefix, so the message may continue after the refusal.
        EXPECT_EQ(std::string(e.what()).rfind(refusal, 0), 0u) << e.what();
    }
    sink->log(line("asked"));
    // 5000 ms have passed with an interval of 1000, so the next line makes a rotation due.
    g_fakeNow = 5000;
    try {
        sink->log(line("due"));
        ADD_FAILURE() << "rotated";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()).rfind(refusal, 0), 0u) << e.what();
    }
    EXPECT_EQ(readFile(logPath), "other server\n");
    EXPECT_FALSE(exists(backup(1)));
    // The line "due" is there although its log() call threw: the failed rotation is reported, but
    // the line is not lost.
    EXPECT_EQ(readFile(moved), expectedLine("before") + expectedLine("asked") + expectedLine("due"));
    ::close(other);
}

TEST_F(FileSink, UnopenableFileRaisesTheOpenTextAndSymlinksAreRefused)
{
    const std::string missing = dir.file("no/such/dir.log");
    try {
        fileLogger_element sink(uniString::utf8("tw_vive2"), uniString::utf8(missing), 1000, 5);
        FAIL() << "opened " << missing;
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "logger could not open file " + missing);
    }
    // The link points to a file that does not exist, so an open that followed it would create the
    // target.
    const std::string target = dir.file("target");
    std::filesystem::create_symlink(target, logPath);
    EXPECT_THROW(makeSink(), std::runtime_error);
    EXPECT_FALSE(exists(target));
}

TEST_F(FileSink, RotationKeepsFiveNumberedBackupsAndDropsTheOldest)
{
    auto sink = makeSink();
    for (int i = 1; i <= 7; ++i) {
        sink->log(line("line " + std::to_string(i)));
        sink->rotate();
    }
    EXPECT_EQ(readFile(logPath), "");
    for (int n = 1; n <= 5; ++n)
        EXPECT_EQ(readFile(backup(n)), expectedLine("line " + std::to_string(8 - n))) << n;
    EXPECT_FALSE(exists(backup(6)));
}

TEST(FileSinkNames, BackupNamesSplitAtTheLastDotOfThePath)
{
    // The number goes before the last dot of the whole path, even when that dot is in a directory
    // name; a path without a dot gets one appended after the number.
    const struct {
        const char *file;
        int n;
        const char *backup;
    } cases[] = {
        {"/tmp/tw_serv.log", 1, "/tmp/tw_serv_1.log"},
        {"/tmp/tw_serv.log", 5, "/tmp/tw_serv_5.log"},
        {"server", 1, "server_1."},
        {"/var/log.d/server", 1, "/var/log_1.d/server"},
        {"a.b.c", 3, "a.b_3.c"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fileLogger_element::backupName(uniString::utf8(c.file), c.n), c.backup) << c.file;
}

TEST_F(FileSink, RotatesOnTheFirstLineAfterTheIntervalOrAfterTheClockWentBack)
{
    // With an interval of 1000 the comparison is strict: a step of 1000 keeps the file and 1001
    // rotates it. The boundary case goes from 100 below 2^31 to 100 above it, where a signed
    // 32-bit time would turn negative and look like a clock that went back.
    const struct {
        const char *what;
        int64_t start;
        int64_t step;
        bool rotates;
    } cases[] = {
        {"exactly the interval", 5000, 1000, false},
        {"just over the interval", 5000, 1001, true},
        {"clock went back", 5000, -1, true},
        {"across the 32-bit boundary", (int64_t(1) << 31) - 100, 200, false},
        {"at today's wall clock", int64_t(1700000000000), 999, false},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(backup(1));
        g_fakeNow = c.start;
        auto sink = makeSink(1000, 5);
        std::filesystem::remove(backup(1));   // the start's own rotation
        sink->log(line("before"));
        g_fakeNow = c.start + c.step;
        sink->log(line("after"));
        EXPECT_EQ(exists(backup(1)), c.rotates) << c.what;
        // Rotation comes before the write, so the line that triggers it is the first one in the
        // new file.
        EXPECT_EQ(readFile(logPath),
                  c.rotates ? expectedLine("after") : expectedLine("before") + expectedLine("after"))
            << c.what;
    }
}

TEST_F(FileSink, FailedReopenRaisesTheWriteErrorUntilARotationOpensTheFileAgain)
{
    const std::string sub = dir.file("logs");
    std::filesystem::create_directory(sub);
    // The log gets a directory of its own, so that it can be deleted while the temporary directory
    // stays.
    logPath = sub + "/server.log";
    auto sink = makeSink();
    sink->log(line("kept"));
    std::filesystem::remove_all(sub);
    sink->rotate();   // the reopen fails: the directory is gone
    // Tried twice to show that the sink does not reopen the file by itself after the first error.
    for (int i = 0; i < 2; ++i) {
        try {
            sink->log(line("lost"));
            FAIL() << "wrote without a file";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), writeError + logPath);
        }
    }
    std::filesystem::create_directory(sub);
    sink->rotate();
    sink->log(line("back"));
    EXPECT_EQ(readFile(logPath), expectedLine("back"));
    EXPECT_EQ(modeOf(logPath), 0660u);
}

} // namespace
