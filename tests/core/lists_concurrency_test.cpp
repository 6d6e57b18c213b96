// The lists and the W3C log under calls from several threads at once, as
// runner threads, the main thread and the reload make them.
#include "core/banList.h"
#include "core/ripList.h"
#include "core/w3cLog.h"

#include "tests/core/listTestFiles.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using uniString::utf8;

constexpr int threadCount = 4;
constexpr int rounds = 200;

// Thread and round make each address unique, so no thread touches another's entries: thread 2 in
// round 0 gets 10.0.2.1. Rounds end at 199, so the last number stays at 200 or below.
std::string addressOf(int thread, int round) { return "10.0." + std::to_string(thread) + "." + std::to_string(round + 1); }

TEST(ListsConcurrency, AddTestSaveAndRemoveFromManyThreads)
{
    listTestFolder folder;
    capturedLog log;
    banList bans;
    ripList reserved;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            const std::string file = folder.path("list" + std::to_string(t));
            for (int r = 0; r < rounds; ++r) {
                const utf8 address(addressOf(t, r));
                bans.add(address, 255, utf8(""), 0);
                reserved.add(address, 1);
                EXPECT_TRUE(bans.isBanned(address, 0));
                EXPECT_TRUE(reserved.isReserved(address, 1));
                // Rounds 0, 50, 100 and 150 save while other threads change the lists. The ban
                // file is read back under 100 + t, so those entries stay out of the final count
                // for 0.
                if (r % 50 == 0) {
                    EXPECT_TRUE(bans.save(utf8(file + ".ban"), 0));
                    EXPECT_TRUE(reserved.save(utf8(file + ".rip"), 1));
                    EXPECT_TRUE(bans.load(utf8(file + ".ban"), static_cast<uint32_t>(100 + t)));
                }
                // Odd rounds take their address out again, so each thread leaves 100 of its 200
                // entries and the four together leave 400.
                if (r % 2 == 1) {
                    EXPECT_TRUE(bans.remove(address, 255, 0, false));
                    EXPECT_TRUE(reserved.remove(address, 1, false));
                }
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(bans.getEntries(0).size(), size_t{threadCount * rounds / 2});
    EXPECT_EQ(reserved.getEntries(1).size(), size_t{threadCount * rounds / 2});
}

TEST(ListsConcurrency, W3cLinesNeverInterleave)
{
    listTestFolder folder;
    const std::string name = folder.path("w3c.log");
    w3cLog::open(utf8(name), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&name, t] {
            // Length and letter belong together: thread 0 writes 100 times 'a', thread 3 writes
            // 103 times 'd'. A mixed or cut title therefore no longer fits its own first letter.
            const std::string title(100 + t, static_cast<char>('a' + t));
            for (int r = 0; r < rounds; ++r) {
                w3cLog::log(static_cast<uint32_t>(t), utf8("10.0.0.1"), utf8("host"), utf8(title), utf8("agent"), 1, 1,
                            8);
                if (t == 0 && r % 50 == 0)
                    w3cLog::rotate(utf8(name), 0);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    w3cLog::close(0);

    size_t lines = 0;
    // Rotation spreads the lines over the current file (n = 0) and the numbered ones, so only the
    // sum over them can reach 800.
    for (int n = 0; n <= w3cLog::keptFiles; ++n) {
        const std::string file = n == 0 ? name : toStdString(w3cLog::numberedFileName(utf8(name), n));
        std::istringstream in(readTestFile(file));
        std::string line;
        while (std::getline(in, line)) {
            ++lines;
            const size_t at = line.find("title=");
            ASSERT_NE(at, std::string::npos) << line;
            const char letter = line[at + 6];
            const std::string title(100 + (letter - 'a'), letter);
            // The space after the title is compared too, so a run that is too long fails as well
            // as a short one.
            EXPECT_EQ(line.compare(at + 6, title.size() + 1, title + " "), 0) << line;
        }
    }
    EXPECT_EQ(lines, size_t{threadCount * rounds});
}

} // namespace
