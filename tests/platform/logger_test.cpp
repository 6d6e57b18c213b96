#include "platform/logger.h"

#include "tests/platform/logTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

using namespace Qel_logger;
using logtest::recordingSink;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

uniString::utf8 u(const std::string &text) { return uniString::utf8(text); }

// "YYYY-MM-DD hh:mm:ss"
bool isTimestamp(const std::string &text)
{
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
    EXPECT_EQ(formatLogLine(message('I', {{u("msg"), u("hello")}}, u(ts))).size(), 32u);
}

// A quoted document is cut to the limit, never inside a UTF-8 sequence,
// and says how long it was.
TEST(LogLine, ExcerptsAreBoundedAtACharacter)
{
    EXPECT_EQ(excerpt(u("short"), 10), u("short"));
    EXPECT_EQ(excerpt(u(""), 10), u(""));
    EXPECT_EQ(excerpt(u("0123456789abc"), 10), u("0123456789... (13 bytes)"));
    EXPECT_EQ(excerpt(u("012345678\xc3\xa9z"), 10), u("012345678... (12 bytes)"));
    EXPECT_EQ(excerpt(nullptr, 0), u(""));
    const std::string big(2 * 1024 * 1024, 'x');
    EXPECT_LT(excerpt(u(big)).size(), excerptLimit + 32);
}

TEST(LogLine, BuildersSetKindTextAndLocalTimeOfBuilding)
{
    const struct {
        message (*build)(const uniString::utf8 &);
        int kind;
    } builders[] = {{debugMessage, 'D'}, {errorMessage, 'E'}, {warningMessage, 'W'},
                    {infoMessage, 'I'}};
    for (const auto &b : builders) {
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
    EXPECT_EQ(rotateMessage().kind(), 1);
    EXPECT_EQ(stopMessage().kind(), 0);
    EXPECT_THAT(rotateMessage().fields(), IsEmpty());
    EXPECT_THAT(stopMessage().fields(), IsEmpty());
}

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
    EXPECT_EQ(logger.queuedCount(), 1u);
}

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
    journal.clear();
    logger.start();
    logger.log(infoMessage(u("x")));
    logger.log(infoMessage(u("y")));
    stopAndJoin();
    EXPECT_THAT(journal, ElementsAre("s1 I x", "s1 E boom", "bad E boom", "s3 E boom", "s3 I x",
                                     "s1 I y", "bad I y", "s3 I y"));
}

TEST_F(LoggerThread, AfterTheThreadFailedPostsStopPilingUpAtTheLimit)
{
    logger.addElement(new recordingSink(journal, "s", "", "die"));
    journal.clear();
    logger.start();
    logger.log(infoMessage(u("die")));
    logger.join();   // the thread ends by itself
    for (size_t i = 0; i < Qel_logger::logger::idleQueueLimit + 100; ++i)
        logger.log(infoMessage(u("kept or dropped")));
    EXPECT_EQ(logger.queuedCount(), Qel_logger::logger::idleQueueLimit);
    logger.log(stopMessage());   // control messages always get through
    EXPECT_EQ(logger.queuedCount(), Qel_logger::logger::idleQueueLimit + 1);
}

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
    EXPECT_EQ(logger.queuedCount(), 0u);
}

TEST(LoggerTeardown, DetachesThenDeletesEverySinkInOrder)
{
    std::vector<std::string> journal;
    {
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
    logtest::capturedFd err(2);
    postError(u("no logger"));
    post(message('W', {{u("msg"), u("built")}}, u("2011-07-18 09:05:01")));
    post(stopMessage());   // control messages have no line
    const std::string text = err.text();
    const std::string first = "\tE\tmsg:no logger\n";
    const std::string second = "2011-07-18 09:05:01\tW\tmsg:built\n";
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
    post(stopMessage());
    logger.join();
    g_logger = nullptr;
    EXPECT_THAT(journal, ElementsAre("g attach", "g D d", "g I i", "g W w", "g E e"));
}

} // namespace
