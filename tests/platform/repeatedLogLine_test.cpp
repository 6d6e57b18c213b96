/*
 * Checks how repeated log lines are condensed: the first occurrences are logged whole, later ones
 * are counted and reported once per interval. A hand-moved clock supplies the times, while a real
 * logger thread writes to a recording journal. The line object must be destroyed before the
 * journal is read, because its end posts the count still open.
 */
#include "platform/repeatedLogLine.h"

#include "platform/logger.h"
#include "tests/platform/logTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Qel_logger::repeatedLogLine;

namespace {

time_t g_now = 1000;
time_t fakeNow() { return g_now; }

// The lines posted while it lives, as "<kind> <text>".
class postedLines {
public:
    postedLines()
    {
        m_logger.addElement(new logtest::recordingSink(m_journal, "s"));
        // Drops whatever adding the sink recorded, so only later entries are compared.
        m_journal.clear();
        m_logger.start();
        g_logger = &m_logger;
    }
    ~postedLines() { stop(); }

    std::vector<std::string> lines()
    {
        // Joining the logger thread first makes the journal complete and leaves no writer while it
        // is read.
        stop();
        std::vector<std::string> out;
        // Two characters precede the kind in each entry.
        for (const std::string &entry : m_journal)
            out.push_back(entry.substr(2));
        return out;
    }

private:
    void stop()
    {
        // A null g_logger marks the logger as already stopped, so the destructor does nothing
        // after lines().
        if (g_logger == nullptr)
            return;
        m_logger.log(Qel_logger::stopMessage());
        m_logger.join();
        g_logger = nullptr;
    }

    std::vector<std::string> m_journal;
    Tthread<Qel_logger::logger> m_logger;
};

// Occurrences at given times, and the lines they give.
TEST(RepeatedLogLine, LogsTheFirstThenACountAtMostOncePerInterval)
{
    const struct {
        const char *what;
        std::vector<time_t> times;   // occurrences; the line ends at the last time
        std::vector<std::string> expected;
    } cases[] = {
        {"once", {0}, {"E [X] Bad [0]"}},
        {"a burst, counted at the end", {0, 0, 1, 4}, {"E [X] Bad [0]", "E [X] Bad repeated 3 times in the last 4 s"}},
        {"a flood over ten seconds",
         {0, 1, 2, 5, 6, 9, 10},
         {"E [X] Bad [0]", "E [X] Bad repeated 3 times in the last 5 s", "E [X] Bad repeated 3 times in the last 5 s"}},
        {"again after a quiet interval",
         {0, 7, 8},
         {"E [X] Bad [0]", "E [X] Bad [7]", "E [X] Bad repeated 1 times in the last 1 s"}},
        {"the clock going back ends the interval",
         {100, 101, 50},
         {"E [X] Bad [100]", "E [X] Bad repeated 2 times in the last 0 s"}},
    };
    for (const auto &c : cases) {
        postedLines log;
        {
            // In the flood case 0 is logged whole, 1, 2 and 5 are counted and reported at 5, and
            // 6, 9 and 10 are reported at 10.
            repeatedLogLine line('E', 5, &fakeNow);
            for (const time_t at : c.times) {
                g_now = at;
                line.post(uniString::utf8("[X] Bad"), uniString::utf8(" [" + std::to_string(at) + "]"));
            }
        }
        EXPECT_EQ(log.lines(), c.expected) << c.what;
    }
}

// A line a sound peer gives a few at a time (metadata at a song change) is
// logged whole up to the allowance; a flood is counted all the same.
TEST(RepeatedLogLine, AnAllowanceOfWholeLinesPerIntervalComesBeforeTheCount)
{
    postedLines log;
    {
        repeatedLogLine line('I', 5, &fakeNow, 3);
        // With an allowance of 3, the entries 0, 0 and 1 are whole, and 2, 3 and 5 give the first
        // count. The three at 6 wait until 20, giving 4 in 15 s. Nothing is pending at 30, so that
        // one is whole again.
        for (const time_t at : {0, 0, 1, 2, 3, 5, 6, 6, 6, 20, 30}) {
            g_now = at;
            line.post(uniString::utf8("[X] Got"), uniString::utf8(" [" + std::to_string(at) + "]"));
        }
    }
    const std::vector<std::string> expected = {"I [X] Got [0]", "I [X] Got [0]", "I [X] Got [1]",
                                               "I [X] Got repeated 3 times in the last 5 s",
                                               "I [X] Got repeated 4 times in the last 15 s", "I [X] Got [30]"};
    EXPECT_EQ(log.lines(), expected);
}

} // namespace
