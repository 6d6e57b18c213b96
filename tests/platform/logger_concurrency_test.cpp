/*
 * Stops and restarts a logger while four threads keep posting numbered lines to it. Once the
 * posters have ended, a last stop and join drain the queue, and the journal of the first sink is
 * parsed to check that the numbers of each poster count up from 0 without a gap.
 */
#include "platform/logger.h"

#include "tests/platform/logTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace Qel_logger;

namespace {

// Posters on several threads while the main thread re-targets the logger
// twice (stop, join, add a sink, start): every post arrives, each poster's in
// the order it posted, and the stopped windows lose nothing.
TEST(LoggerConcurrency, PostersRacingRestartsLoseNothingAndKeepTheirOrder)
{
    constexpr int posters = 4;
    constexpr int perPoster = 2000;
    // Even if all 8000 posts piled up while the logger is stopped, their number would stay below
    // the queue's limit.
    static_assert(posters * perPoster < static_cast<int>(logger::queueLimit));

    std::vector<std::string> journal, later;
    Tthread<Qel_logger::logger> log;
    log.addElement(new logtest::recordingSink(journal, "s"));
    log.start();

    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p)
        threads.emplace_back([&, p] {
            ++started;
            for (int i = 0; i < perPoster; ++i)
                log.log(infoMessage(uniString::utf8(std::to_string(p) + ":" + std::to_string(i))));
        });
    while (started.load() < posters)
        std::this_thread::yield();
    for (int round = 0; round < 2; ++round) {
        log.log(stopMessage());
        log.join();
        log.addElement(new logtest::recordingSink(later, "n" + std::to_string(round)));
        log.start();
    }
    for (auto &t : threads)
        t.join();
    // Queued behind every poster's lines, so all of them are written before the thread ends.
    log.log(stopMessage());
    log.join();

    std::map<int, int> next;
    int lines = 0;
    for (const std::string &entry : journal) {
        if (entry.rfind("s I ", 0) != 0)
            continue;
        const std::string text = entry.substr(4);
        const int p = std::stoi(text.substr(0, text.find(':')));
        const int i = std::stoi(text.substr(text.find(':') + 1));
        ASSERT_EQ(i, next[p]) << "poster " << p;
        ++next[p];
        ++lines;
    }
    // The order check cannot notice lines missing at a poster's end; the total does.
    EXPECT_EQ(lines, posters * perPoster);
}

} // namespace
