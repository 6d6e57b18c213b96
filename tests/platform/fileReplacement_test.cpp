// Replacing a file whole: the new file is owner-only until it takes the
// target's place, a failure leaves the target as it was, and the copies that
// a kill in the middle of a save leaves behind carry a name that start-up
// finds. The kill test runs real saves in a child process and kills it.
#include "platform/fileReplacement.h"

#include "config/configFileWriter.h"
#include "core/listFile.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using testSupport::readFile;
using testSupport::tempDir;

namespace {

mode_t modeOf(const fs::path &file)
{
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::vector<fs::path> leftovers(const fs::path &folder, const std::string &target)
{
    std::vector<fs::path> found;
    for (const auto &item : fs::directory_iterator(folder))
        if (item.path().filename().string() != target)
            found.push_back(item.path());
    return found;
}

TEST(FileReplacement, TheNewFileIsOwnerOnlyUntilItTakesItsMode)
{
    tempDir dir;
    const fs::path target = dir.writeFile("list.ban", "old\n");
    ::chmod(target.c_str(), 0644);
    fileReplacement replacement(target.string());
    ASSERT_TRUE(replacement.isOpen());
    ASSERT_TRUE(replacement.write("new\n", 4));
    const std::vector<fs::path> pending = leftovers(dir.path(), "list.ban");
    ASSERT_EQ(pending.size(), 1u);
    const std::string name = pending[0].filename().string();
    EXPECT_EQ(name.rfind(std::string("list.ban") + replacementMarker, 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("list.ban").size() + std::string(replacementMarker).size() + 6);
    EXPECT_EQ(modeOf(pending[0]), 0600u);
    EXPECT_EQ(readFile(target), "old\n") << "the target changed before the commit";

    ASSERT_TRUE(replacement.commit(0644));
    EXPECT_EQ(readFile(target), "new\n");
    EXPECT_EQ(modeOf(target), 0644u);
    EXPECT_TRUE(leftovers(dir.path(), "list.ban").empty());
}

TEST(FileReplacement, AnAbandonedReplacementLeavesNothing)
{
    tempDir dir;
    const fs::path target = dir.writeFile("a.conf", "old");
    {
        fileReplacement replacement(target.string());
        replacement.write("partial", 7);
    }
    EXPECT_EQ(readFile(target), "old");
    EXPECT_TRUE(leftovers(dir.path(), "a.conf").empty());
}

TEST(FileReplacement, StaleCopiesOfTheFileAndOfItsLinkTargetAreRemoved)
{
    tempDir dir;
    const fs::path real = dir.writeFile("real/main.conf", "x");
    const fs::path link = dir.path() / "main.conf";
    fs::create_symlink(real, link);
    const std::string marker = replacementMarker;
    dir.writeFile("main.conf" + marker + "Ab3dE9", "stale");
    dir.writeFile("real/main.conf" + marker + "zzzzzz", "stale");
    // Not ours: other names, another length, a folder of that name.
    dir.writeFile("main.conf" + marker + "toolong7", "keep");
    dir.writeFile("main.conf.XXXXXX", "keep");
    dir.writeFile("main.conf.backup", "keep");
    fs::create_directory(dir.path() / ("real/main.conf" + marker + "folder"));

    EXPECT_EQ(removeStaleReplacements(link.string()), 2u);
    EXPECT_FALSE(fs::exists(dir.path() / ("main.conf" + marker + "Ab3dE9")));
    EXPECT_FALSE(fs::exists(dir.path() / ("real/main.conf" + marker + "zzzzzz")));
    EXPECT_TRUE(fs::exists(dir.path() / ("main.conf" + marker + "toolong7")));
    EXPECT_TRUE(fs::exists(dir.path() / "main.conf.XXXXXX"));
    EXPECT_TRUE(fs::exists(dir.path() / "main.conf.backup"));
    EXPECT_TRUE(fs::is_directory(dir.path() / ("real/main.conf" + marker + "folder")));
    EXPECT_EQ(removeStaleReplacements(""), 0u);
}

// ---- Kills during saves.

struct saver {
    const char *name;
    std::function<void(const std::string &target, const std::string &content)> save;
};

const saver savers[] = {
    {"configuration", [](const std::string &target, const std::string &content) {
         configFileWriter out(target, 0644);
         out.write(content.data(), content.size());
         out.commit();
     }},
    {"list file", [](const std::string &target, const std::string &content) {
         saveListFile(uniString::utf8(target), content, "open failed", "write failed");
     }},
};

// A child saves the file again and again (each save a large file, so that
// kills land in the middle of writes); it is killed at random moments. What
// a kill leaves: the target whole (one of the two contents), and at most a
// copy that start-up recognises and that nobody else may read unless it is
// complete.
TEST(FileReplacement, KillsDuringSavesLeaveOnlyPrivateRecognisableCopies)
{
    const std::string first(256 * 1024, 'a');
    const std::string second(512 * 1024, 'b');
    std::mt19937 random(12345);
    for (const saver &s : savers) {
        SCOPED_TRACE(s.name);
        tempDir dir;
        const fs::path target = dir.writeFile("main.conf", first);
        ::chmod(target.c_str(), 0644);
        size_t leftBehind = 0;
        for (int round = 0; round < 25; ++round) {
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                for (int i = 0;; ++i)
                    s.save(target.string(), i % 2 ? first : second);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(2000 + random() % 20000));
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);

            const std::string now = readFile(target);
            EXPECT_TRUE(now == first || now == second) << "a target of " << now.size() << " bytes";
            EXPECT_EQ(modeOf(target), 0644u);
            for (const fs::path &copy : leftovers(dir.path(), "main.conf")) {
                ++leftBehind;
                EXPECT_EQ(copy.filename().string().rfind(std::string("main.conf") + replacementMarker, 0), 0u)
                    << copy;
                // Owner-only while it is written; its final mode only once
                // it is complete, just before the rename.
                if (modeOf(copy) != 0600u) {
                    EXPECT_EQ(modeOf(copy), 0644u) << copy;
                    const std::string text = readFile(copy);
                    EXPECT_TRUE(text == first || text == second) << "an incomplete copy of " << text.size()
                                                                 << " bytes at its final mode";
                }
            }
            removeStaleReplacements(target.string());
            EXPECT_TRUE(leftovers(dir.path(), "main.conf").empty());
        }
        RecordProperty(std::string(s.name) + " copies left", static_cast<int>(leftBehind));
    }
}

} // namespace
