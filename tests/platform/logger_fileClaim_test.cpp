// Starting a new log file under a name while the current one is held: the
// backups shift only when the name is still this server's, and a new file
// that another server holds is never written.
#include "platform/logger_fileClaim.h"

#include "platform/errnoText.h"
#include "tests/platform/logTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>

using namespace Qel_logger;
using logtest::readFile;

namespace {

uniString::utf8 numbered(const uniString::utf8 &name, int n)
{
    return name + "." + std::to_string(n);
}

int openPlain(const uniString::utf8 &name)
{
    return ::open(name.charData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
}

int openRefused(const uniString::utf8 &)
{
    errno = EACCES;
    return -1;
}

// Another server that takes the name right after the shift: it creates and
// claims the file before this one opens it.
int g_otherServer = -1;
int openAfterAnotherServer(const uniString::utf8 &name)
{
    g_otherServer = openPlain(name);
    ::flock(g_otherServer, LOCK_EX);
    return openPlain(name);
}

class NewFile : public ::testing::Test {
protected:
    NewFile()
    {
        held = openPlain(uniString::utf8(name));
        claimFile(held);
        if (::write(held, "old\n", 4) != 4)
            ADD_FAILURE() << "cannot write the held file";
    }
    ~NewFile() override
    {
        ::close(held);
        if (g_otherServer >= 0)
            ::close(g_otherServer);
        g_otherServer = -1;
    }

    // Whether the held file still takes lines, wherever it is now.
    void expectHeldStillWrites(const std::string &where)
    {
        ASSERT_EQ(::write(held, "more\n", 5), 5);
        EXPECT_EQ(readFile(where), "old\nmore\n");
    }

    newFile start(int (*open)(const uniString::utf8 &))
    {
        return startNewFile(uniString::utf8(name), held, 3, &numbered, open);
    }

    logtest::tempDir dir;
    std::string name = dir.file("log");
    int held = -1;
};

TEST_F(NewFile, StartsAClaimedFileAndShiftsTheHeldOneToBackupOne)
{
    const newFile fresh = start(&openPlain);
    ASSERT_EQ(fresh.result, newFile::outcome::started);
    EXPECT_EQ(readFile(name), "");
    expectHeldStillWrites(name + ".1");
    const int probe = ::open(name.c_str(), O_RDONLY);
    EXPECT_EQ(claimFile(probe), fileClaim::inUse) << "the new file is not claimed";
    ::close(probe);
    ::close(fresh.fd);
}

TEST_F(NewFile, ANewFileThatCannotBeOpenedIsReportedWithItsReason)
{
    const newFile fresh = start(&openRefused);
    EXPECT_EQ(fresh.result, newFile::outcome::openFailed);
    EXPECT_EQ(fresh.fd, -1);
    EXPECT_EQ(fresh.errorText, errnoText(EACCES));
    expectHeldStillWrites(name + ".1");
}

TEST_F(NewFile, ANewFileAnotherServerClaimedFirstIsLeftToIt)
{
    const newFile fresh = start(&openAfterAnotherServer);
    EXPECT_EQ(fresh.result, newFile::outcome::lostClaim);
    EXPECT_EQ(fresh.fd, -1);
    EXPECT_NE(fresh.errorText.find("goes on writing " + name + ".1"), std::string::npos) << fresh.errorText;
    EXPECT_EQ(readFile(name), "");
    expectHeldStillWrites(name + ".1");
}

TEST_F(NewFile, ANameAnotherServerHoldsIsNotShifted)
{
    const std::string moved = dir.file("moved");
    std::filesystem::rename(name, moved);
    testSupport::writeFile(name, "other server\n");
    g_otherServer = ::open(name.c_str(), O_WRONLY);
    ASSERT_EQ(::flock(g_otherServer, LOCK_EX), 0);
    const newFile fresh = start(&openPlain);
    EXPECT_EQ(fresh.result, newFile::outcome::takenOver);
    EXPECT_EQ(fresh.errorText, inUseReason);
    EXPECT_EQ(readFile(name), "other server\n");
    EXPECT_FALSE(std::filesystem::exists(name + ".1"));
    expectHeldStillWrites(moved);

    // A file merely put there, claimed by nobody, is rotated as usual.
    ::close(g_otherServer);
    g_otherServer = -1;
    const newFile again = start(&openPlain);
    EXPECT_EQ(again.result, newFile::outcome::started);
    EXPECT_EQ(readFile(name + ".1"), "other server\n");
    ::close(again.fd);
}

} // namespace
