/*
 * Checks which descriptor a log line goes to and what happens when that descriptor fails or is
 * full. The tests swap descriptor 1 or 2 of the whole process for a capture, a read-only
 * descriptor or a small pipe, log through the sink, and compare the exact bytes. Since the test
 * framework prints to the same descriptors, buffered output is flushed before a swap by hand, and
 * the real descriptor is put back before the results are checked.
 */
#include "platform/consoleLogger_element.h"

#include "tests/platform/logTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace Qel_logger;

namespace {

message sample(int kind)
{
    return message(kind, {{uniString::utf8("msg"), uniString::utf8("hello")}},
                   uniString::utf8("2011-07-18 09:05:01"));
}

TEST(ConsoleSink, ErrorsGoToStandardErrorAndTheRestToStandardOutput)
{
    const struct {
        int kind;
        bool toErr;
    } cases[] = {{'E', true}, {'D', false}, {'W', false}, {'I', false}};
    for (const auto &c : cases) {
        consoleLogger_element sink(uniString::utf8("tw_vive2"), 0);
        logtest::capturedFd out(1);
        logtest::capturedFd err(2);
        sink.log(sample(c.kind));
        const std::string line = std::string("2011-07-18 09:05:01\t") +
                                 static_cast<char>(c.kind) + "\tmsg:hello\n";
        const std::string errText = err.text();
        const std::string outText = out.text();
        EXPECT_EQ(c.toErr ? errText : outText, line) << static_cast<char>(c.kind);
        EXPECT_EQ(c.toErr ? outText : errText, "") << static_cast<char>(c.kind);
    }
}

TEST(ConsoleSink, AFailedWriteRaisesTheWriteIssueText)
{
    consoleLogger_element sink(uniString::utf8("tw_vive2"), 0);
    // Text still buffered in stdout would otherwise be flushed later into the replaced descriptor
    // and be lost.
    std::fflush(stdout);
    const int saved = ::dup(1);
    // The device would accept any write, so it is the read-only mode that makes the sink's write
    // fail.
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ASSERT_NE(readOnly, -1);
    ::dup2(readOnly, 1);
    // Stays empty if log() does not throw, so the comparison after the restore catches that case
    // too.
    std::string text;
    try {
        sink.log(sample('I'));
    } catch (const std::runtime_error &e) {
        text = e.what();
    }
    ::dup2(saved, 1);
    ::close(saved);
    ::close(readOnly);
    EXPECT_EQ(text, "virtual void Qel_logger::consoleLogger_element::log(const "
                    "Qel_logger::message&) Error writing to console - write issue");
}

// Standard output (or error) as a pipe of two pages that nobody reads for a
// while; the test process's own output is restored before any check.
class unreadConsole {
public:
    explicit unreadConsole(int fd) : m_fd(fd)
    {
        // Flushes all open output streams, so that earlier output does not end up in the pipe and
        // get counted as log lines.
        std::fflush(nullptr);
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe failed");
        // The read end is made non-blocking for drain(); the write end keeps its default blocking
        // mode, so a sink that simply writes would hang once the pipe is full.
        m_read = ends[0];
        ::fcntl(m_read, F_SETPIPE_SZ, 8192);
        ::fcntl(m_read, F_SETFL, O_NONBLOCK);
        m_saved = ::dup(fd);
        ::dup2(ends[1], fd);
        ::close(ends[1]);
    }
    ~unreadConsole()
    {
        restore();
        ::close(m_read);
    }
    // Everything waiting in the pipe.
    std::string drain()
    {
        std::string text;
        char buffer[4096];
        ssize_t got;
        // Ends when the pipe is empty: read() then returns -1 because the read end is
        // non-blocking, or 0 if no writer is left.
        while ((got = ::read(m_read, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(got));
        return text;
    }
    // Runs twice in a normal test, once before the checks and once from the destructor; m_saved at
    // -1 turns the second call into a no-op.
    void restore()
    {
        if (m_saved == -1)
            return;
        ::dup2(m_saved, m_fd);
        ::close(m_saved);
        m_saved = -1;
    }

private:
    int m_fd;
    int m_read = -1;
    int m_saved = -1;
};

size_t linesIn(const std::string &text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A console that does not take lines never holds the logger up: the lines
// it cannot take are dropped and counted, and once it takes lines again
// the first says how many it missed.
TEST(ConsoleSink, AConsoleNobodyReadsDropsLinesAndLaterSaysHowMany)
{
    for (const int kind : {'I', 'E'}) {
        const int fd = kind == 'E' ? 2 : 1;
        unreadConsole console(fd);
        consoleLogger_element sink(uniString::utf8("tw_vive2"), 0);
        // One line is 32 bytes: 19 for the time, 3 for the kind and its two tabs, 9 for
        // "msg:hello" and 1 for the newline. So 8192 bytes hold 256 lines, and at least 144 of the
        // 400 must be dropped.
        constexpr size_t posted = 400;   // about 13 KB: more than the pipe holds
        // Run apart, so that a sink that waits on the pipe fails the test
        // instead of hanging it.
        std::atomic<bool> finished{false};
        std::thread writer([&] {
            for (size_t i = 0; i < posted; ++i)
                sink.logNoThrow(sample(kind));
            finished = true;
        });
        // Waits at most 1000 times 10 ms, about ten seconds, without reading anything from the
        // pipe.
        for (int waited = 0; waited < 1000 && !finished; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const bool waitedOnThePipe = !finished;
        std::string first;
        while (!finished)
            first += console.drain();   // lets a waiting sink go on
        writer.join();
        first += console.drain();
        // Has to be read before the next log() call, which reports the count and sets it back to
        // 0.
        const size_t dropped = fd == 1 ? sink.droppedOut() : sink.droppedErr();
        sink.log(message(kind, {{uniString::utf8("msg"), uniString::utf8("after")}},
                         uniString::utf8("2011-07-18 09:05:02")));
        const std::string later = console.drain();
        console.restore();

        EXPECT_FALSE(waitedOnThePipe) << static_cast<char>(kind);
        // A line cut in half or dropped without being counted would break this sum.
        EXPECT_EQ(linesIn(first) + dropped, posted) << static_cast<char>(kind);
        EXPECT_GT(dropped, 0u);
        const std::string notice = "\tW\tmsg:<***>\t" + std::to_string(dropped) +
                                   " log line(s) were not shown here: the console did not take them (the log file has "
                                   "them)\n";
        ASSERT_EQ(linesIn(later), 2u) << later;
        // Skips the 19 characters of the notice's time, which the test does not fix.
        EXPECT_EQ(later.substr(19, notice.size()), notice) << later;
        EXPECT_EQ(later.substr(later.find('\n') + 1),
                  std::string("2011-07-18 09:05:02\t") + static_cast<char>(kind) + "\tmsg:after\n");
        EXPECT_EQ(fd == 1 ? sink.droppedOut() : sink.droppedErr(), 0u);
    }
}

} // namespace
