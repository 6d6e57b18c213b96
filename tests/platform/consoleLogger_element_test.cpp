#include "platform/consoleLogger_element.h"

#include "tests/platform/logTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>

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
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int readOnly = ::open("/dev/null", O_RDONLY);
    ASSERT_NE(readOnly, -1);
    ::dup2(readOnly, 1);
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

} // namespace
