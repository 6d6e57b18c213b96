/*
 * Checks how log lines are built and how the logger thread hands them to its sinks. The thread
 * tests share one pattern: add sinks, start, post, stop, join, and only then compare the journal.
 * The sinks write that journal on the logger thread without a lock, so reading it before the join
 * would be a race. HeldLogger blocks the thread inside a sink, which lets a test fill the queue to
 * an exact count. The last tests cover destruction and the free post functions, which use
 * g_logger, or standard error when it is null.
 */
#include "platform/logger.h"

#include "tests/platform/logTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <condition_variable>
#include <ctime>
#include <mutex>

using namespace Qel_logger;
using logtest::recordingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

uniString::utf8 u(const std::string &text) { return uniString::utf8(text); }

// "YYYY-MM-DD hh:mm:ss"
bool isTimestamp(const std::string &text)
{
    // A 'd' in the shape accepts any digit; every other character must match itself.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

struct lineCase {
    const char *what;
    int kind;
    fieldMap fields;
    std::string expected;
};

TEST(LogLine, FormatsTimeKindAndFieldsInKeyOrder)
{
    const std::string ts = "2011-07-18 09:05:01";
    // In the unsigned byte case "z" is 0x7a and the other key starts with 0xc3. Compared as signed
    // chars, 0xc3 would be negative and sort first.
    const lineCase cases[] = {
        {"the plain case", 'I', {{u("msg"), u("hello")}}, ts + "\tI\tmsg:hello\n"},
        {"empty text keeps the field", 'E', {{u("msg"), u("")}}, ts + "\tE\tmsg:\n"},
        {"no fields", 'W', {}, ts + "\tW\n"},
        {"keys sorted, empty key skipped", 'D',
         {{u("b"), u("2")}, {u(""), u("hidden")}, {u("a"), u("1")}}, ts + "\tD\ta:1\tb:2\n"},
        {"keys compare as unsigned bytes", 'I',
         {{u("\xc3\xa9"), u("e")}, {u("z"), u("last?")}}, ts + "\tI\tz:last?\t\xc3\xa9:e\n"},
        // A peer's text quoted in a message can neither end the line nor
        // start a forged one.
        {"control bytes but the tab escaped", 'I', {{u("msg"), u("a\tb\nc\r\x01\x7f\xc3\xa9")}},
         ts + "\tI\tmsg:a\tb%0Ac%0D%01%7F\xc3\xa9\n"},
        {"forged line", 'E', {{u("msg"), u("x\n2011-07-18 09:05:02\tI\tmsg:fake")}},
         ts + "\tE\tmsg:x%0A2011-07-18 09:05:02\tI\tmsg:fake\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatLogLine(message(c.kind, c.fields, u(ts))), c.expected) << c.what;
    // The 32 bytes are 19 for the timestamp, 3 for tab, kind and tab, 9 for "msg:hello" and 1 for
    // the line feed.
    EXPECT_EQ(formatLogLine(message('I', {{u("msg"), u("hello")}}, u(ts))).size(), 32u);
}

// A quoted document is cut to the limit, never inside a UTF-8 sequence,
// and says how long it was.
TEST(LogLine, ExcerptsAreBoundedAtACharacter)
{
    EXPECT_EQ(excerpt(u("short"), 10), u("short"));
    EXPECT_EQ(excerpt(u(""), 10), u(""));
    EXPECT_EQ(excerpt(u("0123456789abc"), 10), u("0123456789... (13 bytes)"));
    // The two-byte character fills bytes 10 and 11, so a cut at 10 would split it. The excerpt
    // falls back to 9 bytes, yet the note gives the full length, 9 + 2 + 1 = 12.
    EXPECT_EQ(excerpt(u("012345678\xc3\xa9z"), 10), u("012345678... (12 bytes)"));
    EXPECT_EQ(excerpt(nullptr, 0), u(""));
    const std::string big(2 * 1024 * 1024, 'x');
    // The allowance of 32 covers the note at the end: "... (2097152 bytes)" takes 19 bytes.
    EXPECT_LT(excerpt(u(big)).size(), excerptLimit + 32);
}

// Quoted peer text is cut to the limit as it will be shown, escapes
// included; the server's own message texts are kept whole.
TEST(LogLine, QuotedTextIsCutToTheLimitOnceEscaped)
{
    // The limit of 10 applies to the escaped text, but the note counts the original bytes. Four
    // line feeds would show as 12 characters; three escapes take 9 and a fourth would not fit, so
    // the result is three escapes and "(4 bytes)".
    const struct {
        const char *what;
        std::string text;
        std::string shown;
    } cases[] = {
        {"short and clean", "abc", "abc"},
        {"exactly the limit", std::string(10, 'y'), std::string(10, 'y')},
        {"one byte over", std::string(11, 'y'), std::string(10, 'y') + "... (11 bytes)"},
        {"escapes take their width", "\n\n\n\n", "%0A%0A%0A... (4 bytes)"},
        {"never inside a UTF-8 sequence", "012345678\xc3\xa9z", "012345678... (12 bytes)"},
        {"short but escaped", "a\rb", "a%0Db"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(logSafe(u(c.text), true, 10), u(c.shown)) << c.what;
    // Without a third argument the limit is excerptLimit, which this block exceeds.
    const std::string block(4080, 'm');
    EXPECT_EQ(logSafe(u(block), true), u(std::string(excerptLimit, 'm') + "... (4080 bytes)"));
    const std::string whole = std::string(3000, 'w') + "\n";
    EXPECT_EQ(formatLogLine(message('I', {{u("msg"), u(whole)}}, u("2011-07-18 09:05:01"))),
              "2011-07-18 09:05:01\tI\tmsg:" + std::string(3000, 'w') + "%0A\n");
}

TEST(LogLine, BuildersSetKindTextAndLocalTimeOfBuilding)
{
    const struct {
        message (*build)(const uniString::utf8 &);
        int kind;
    } builders[] = {{debugMessage, 'D'}, {errorMessage, 'E'}, {warningMessage, 'W'},
                    {infoMessage, 'I'}};
    for (const auto &b : builders) {
        // The clock may move on to the next second during the build, so a single reading could
        // differ from the stamp.
        const time_t before = time(nullptr);
        const message msg = b.build(u("text"));
        const time_t after = time(nullptr);
        EXPECT_EQ(msg.kind(), b.kind);
        EXPECT_EQ(msg.fields(), (fieldMap{{u("msg"), u("text")}}));
        // The stamp is one of the local times between the two readings.
        bool matched = false;
        for (time_t t = before; t <= after && !matched; ++t) {
            struct tm local {};
            localtime_r(&t, &local);
            char expected[64];
            strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
            matched = uniString::toStdString(msg.timestamp()) == expected;
        }
        EXPECT_TRUE(matched) << uniString::toStdString(msg.timestamp());
    }
    // Control messages use the kinds 1 and 0 instead of a letter and carry no fields.
    EXPECT_EQ(rotateMessage().kind(), 1);
    EXPECT_EQ(stopMessage().kind(), 0);
    EXPECT_THAT(rotateMessage().fields(), IsEmpty());
    EXPECT_THAT(stopMessage().fields(), IsEmpty());
}

// The journal is declared before the logger and so is destroyed after it. That order matters,
// because the sinks still write "detach" and "deleted" to the journal while the logger is being
// destroyed.
class LoggerThread : public ::testing::Test {
protected:
    // Posts the stop message and waits until the thread has ended.
    void stopAndJoin()
    {
        logger.log(stopMessage());
        logger.join();
    }

    std::vector<std::string> journal;
    Tthread<Qel_logger::logger> logger;
};

TEST_F(LoggerThread, WritesInOrderRotatesBetweenAndStopsAtTheStopMessage)
{
    logger.addElement(new recordingSink(journal, "s1"));
    logger.addElement(new recordingSink(journal, "s2"));
    logger.start();
    logger.log(infoMessage(u("A")));
    logger.log(rotateMessage());
    logger.log(errorMessage(u("B")));
    logger.log(stopMessage());
    logger.log(infoMessage(u("after stop")));
    logger.join();
    EXPECT_THAT(journal, ElementsAre("s1 attach", "s2 attach", "s1 I A", "s2 I A", "s1 rotate",
                                     "s2 rotate", "s1 E B", "s2 E B"));
    // The line posted behind the stop message was never taken from the queue, so it is the one
    // still counted.
    EXPECT_EQ(logger.queuedCount(), 1u);
}

// "between" is posted while no thread runs and waits in the queue. The sink added after it still
// receives it, because messages are handed out only once the logger has started again.
TEST_F(LoggerThread, RestartAfterStopWritesWhatWasPostedMeanwhileToAllSinks)
{
    logger.addElement(new recordingSink(journal, "old"));
    logger.start();
    stopAndJoin();
    logger.log(infoMessage(u("between")));
    logger.addElement(new recordingSink(journal, "new"));
    logger.start();
    logger.log(infoMessage(u("later")));
    stopAndJoin();
    EXPECT_THAT(journal, ElementsAre("old attach", "new attach", "old I between", "new I between",
                                     "old I later", "new I later"));
}

TEST_F(LoggerThread, FailingSinkReportsToEverySinkAndTheLineStillReachesTheRest)
{
    logger.addElement(new recordingSink(journal, "s1"));
    logger.addElement(new recordingSink(journal, "bad", "x"));
    logger.addElement(new recordingSink(journal, "s3"));
    // addElement has already noted the attach calls; clearing them leaves only what the thread
    // does.
    journal.clear();
    logger.start();
    logger.log(infoMessage(u("x")));
    logger.log(infoMessage(u("y")));
    stopAndJoin();
    EXPECT_THAT(journal, ElementsAre("s1 I x", "s1 E boom", "bad E boom", "s3 E boom", "s3 I x",
                                     "s1 I y", "bad I y", "s3 I y"));
}

// In the first logger s1 rotates and "bad" throws, so both sinks get the error and "done" is not
// written. In the second, both sinks rotate before either gets "done" as an ordinary information
// line.
TEST_F(LoggerThread, ARotationWithATextReportsItOnlyWhenEverySinkRotated)
{
    logger.addElement(new recordingSink(journal, "s1"));
    logger.addElement(new recordingSink(journal, "bad", "rotate"));
    journal.clear();
    logger.start();
    logger.log(rotateMessage(u("done")));
    stopAndJoin();
    EXPECT_THAT(journal, ElementsAre("s1 rotate", "s1 E boom", "bad E boom"));

    std::vector<std::string> good;
    Tthread<Qel_logger::logger> other;
    other.addElement(new recordingSink(good, "a"));
    other.addElement(new recordingSink(good, "b"));
    good.clear();
    other.start();
    other.log(rotateMessage(u("done")));
    other.log(stopMessage());
    other.join();
    EXPECT_THAT(good, ElementsAre("a rotate", "b rotate", "a I done", "b I done"));
}

// A sink that holds the logger thread in its first line until released,
// as a console nobody reads would.
class heldSink : public Qel_logger::logger_element<message> {
public:
    explicit heldSink(std::vector<std::string> &journal) : m_journal(journal) {}
    void attach() override {}
    void detach() override {}
    void log(const message &msg) override
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_entered = true;
        m_changed.notify_all();
        // Waiting gives up the lock, so release can take it from the test's thread. m_released
        // stays true afterwards, so later lines pass without a stop.
        m_changed.wait(hold, [this] { return m_released; });
        m_journal.push_back(std::string(1, static_cast<char>(msg.kind())) + " " +
                            uniString::toStdString(msg.fields().begin()->second));
    }
    // Returns once the thread is inside log, also when it got there before this call, since the
    // flag is checked before waiting. The line "first" has then left the queue, and a test starts
    // with an empty one.
    void waitUntilHeld()
    {
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [this] { return m_entered; });
    }
    // Has to be called before joining the logger; until then the thread stays in log and the join
    // would not return.
    void release()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::vector<std::string> &m_journal;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_entered = false, m_released = false;
};

// A running logger whose thread is held in its sink by the line "first".
class HeldLogger : public LoggerThread {
protected:
    void SetUp() override
    {
        sink = new heldSink(journal);
        logger.addElement(sink);
        logger.start();
        logger.log(infoMessage(u("first")));
        sink->waitUntilHeld();
    }

    heldSink *sink = nullptr;   // owned by the logger
};

// While the thread is held in a sink, posters never wait and the queue
// stops at its bound: ordinary lines first, warnings and errors a little
// later, control messages never. The sinks learn how many were dropped.
TEST_F(HeldLogger, ABacklogIsBoundedAndItsDropsAreReported)
{
    const size_t limit = Qel_logger::logger::queueLimit;
    // The last 50 of these lines find the queue full and are dropped.
    for (size_t i = 0; i < limit + 50; ++i)
        logger.log(infoMessage(u("i")));
    EXPECT_EQ(logger.queuedCount(), limit);
    // Errors are still taken above the limit that stopped the ordinary lines, so all ten are
    // queued and the drop count stays at 50.
    for (int i = 0; i < 10; ++i)
        logger.log(errorMessage(u("e")));
    EXPECT_EQ(logger.queuedCount(), limit + 10);
    EXPECT_EQ(logger.droppedCount(), 50u);
    logger.log(stopMessage());
    sink->release();
    logger.join();
    // The count comes as soon as the thread is free again, backlog or not.
    ASSERT_EQ(journal.size(), 1 + 1 + limit + 10);
    // Entry 0 is the held line and entry 1 the drop report. The ordinary lines fill entries 2 to
    // limit + 1, and the ten errors follow from limit + 2 on.
    EXPECT_EQ(journal[0], "I first");
    EXPECT_EQ(journal[1], "W <***>\t50 log message(s) dropped: they came faster than the log could write them");
    EXPECT_EQ(journal[limit + 1], "I i");
    EXPECT_EQ(journal[limit + 2], "E e");
    EXPECT_EQ(journal.back(), "E e");
    // Reporting the drops sets the count back to zero.
    EXPECT_EQ(logger.droppedCount(), 0u);
}

TEST_F(HeldLogger, LongMessagesAreBoundedByTheirBytes)
{
    const std::string big(64 * 1024, 'b');
    // 400 texts of 64 KiB make 25 MiB, so here the byte limit stops the queue, not the number of
    // messages.
    for (int i = 0; i < 400; ++i)
        logger.log(debugMessage(u(big)));
    const size_t kept = logger.queuedCount();
    // A queued message may be charged for more than its text. The lower bound allows up to 1024
    // extra bytes for each, while the upper bound counts the text alone.
    EXPECT_GT(kept, Qel_logger::logger::queueByteLimit / (big.size() + 1024));
    EXPECT_LE(kept * big.size(), Qel_logger::logger::queueByteLimit);
    EXPECT_EQ(logger.droppedCount(), 400 - kept);
    sink->release();
    stopAndJoin();
    // The held line, the kept lines and one drop report.
    EXPECT_EQ(journal.size(), 1 + kept + 1);
}

// The sink throws an int, which is not a std::exception; instead of being reported like "boom" it
// ends the thread. Nobody empties the queue after that, so of limit + 100 posts the last 100 are
// dropped.
TEST_F(LoggerThread, AfterTheThreadFailedPostsStopPilingUpAtTheLimit)
{
    logger.addElement(new recordingSink(journal, "s", "", "die"));
    journal.clear();
    logger.start();
    logger.log(infoMessage(u("die")));
    logger.join();   // the thread ends by itself
    for (size_t i = 0; i < Qel_logger::logger::queueLimit + 100; ++i)
        logger.log(infoMessage(u("kept or dropped")));
    EXPECT_EQ(logger.queuedCount(), Qel_logger::logger::queueLimit);
    EXPECT_EQ(logger.droppedCount(), 100u);
    logger.log(stopMessage());   // control messages always get through
    EXPECT_EQ(logger.queuedCount(), Qel_logger::logger::queueLimit + 1);
}

// The line that ended the thread is not delivered again, so the restart cannot fail on it a second
// time. "kept" was posted while no thread ran and is written before "new".
TEST_F(LoggerThread, RestartAfterAFailureWritesTheKeptPostsAndNewOnes)
{
    logger.addElement(new recordingSink(journal, "s", "", "die"));
    journal.clear();
    logger.start();
    logger.log(infoMessage(u("die")));
    logger.join();
    logger.log(infoMessage(u("kept")));
    logger.start();
    logger.log(infoMessage(u("new")));
    stopAndJoin();
    EXPECT_THAT(journal, ElementsAre("s I kept", "s I new"));
}

TEST_F(LoggerThread, WithoutSinksMessagesAreTakenAndDropped)
{
    logger.start();
    logger.log(infoMessage(u("nobody")));
    logger.log(rotateMessage());
    stopAndJoin();
    // A count of zero shows that the thread empties the queue even with no sink to write to.
    EXPECT_EQ(logger.queuedCount(), 0u);
}

TEST(LoggerTeardown, DetachesThenDeletesEverySinkInOrder)
{
    std::vector<std::string> journal;
    {
        // The inner block ends the logger's life before the journal is checked. There is no stop
        // or join here: the destructor has to finish the queue, then detach both sinks, and only
        // then delete them.
        Tthread<Qel_logger::logger> logger;
        logger.addElement(new recordingSink(journal, "a"));
        logger.addElement(new recordingSink(journal, "b"));
        logger.start();
        logger.log(infoMessage(u("queued")));
        // Destroyed while running: the queued line is written first.
    }
    EXPECT_THAT(journal, ElementsAre("a attach", "b attach", "a I queued", "b I queued",
                                     "a detach", "b detach", "a deleted", "b deleted"));
}

TEST(LoggerPost, WithoutALoggerTheLineGoesToStandardError)
{
    ASSERT_EQ(g_logger, nullptr);
    // Redirects descriptor 2 until text() is called, which restores it, so messages from failing
    // checks below reach the real standard error.
    logtest::capturedFd err(2);
    postError(u("no logger"));
    post(message('W', {{u("msg"), u("built")}}, u("2011-07-18 09:05:01")));
    post(stopMessage());   // control messages have no line
    const std::string text = err.text();
    const std::string first = "\tE\tmsg:no logger\n";
    const std::string second = "2011-07-18 09:05:01\tW\tmsg:built\n";
    // The first line is stamped with the current time, so its 19 characters are checked for shape
    // only. The second brings its own fixed stamp and is compared in full.
    ASSERT_EQ(text.size(), 19 + first.size() + second.size()) << text;
    EXPECT_TRUE(isTimestamp(text.substr(0, 19))) << text;
    EXPECT_EQ(text.substr(19), first + second);
}

TEST(LoggerPost, GoesToTheGlobalLoggerWhenThereIsOne)
{
    std::vector<std::string> journal;
    Tthread<Qel_logger::logger> logger;
    logger.addElement(new recordingSink(journal, "g"));
    logger.start();
    g_logger = &logger;
    postDebug(u("d"));
    postInfo(u("i"));
    postWarning(u("w"));
    postError(u("e"));
    // With a global logger set, post passes the stop message on to it, which lets the join below
    // return.
    post(stopMessage());
    logger.join();
    // The logger is local to this test, so the global pointer must be cleared before it is
    // destroyed. Other tests also rely on it being null.
    g_logger = nullptr;
    EXPECT_THAT(journal, ElementsAre("g attach", "g D d", "g I i", "g W w", "g E e"));
}

} // namespace
