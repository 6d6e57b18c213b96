// The service frame on the real binary: the command line, the configured log
// file with its first and last lines, and the configuration reader's
// messages once the logger runs.

#include "tests/support/testSupport.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// Fixture whose tests mostly run a server from start to stop through runAndStop and then examine
// the returned log and the console output kept in out and err.
class Service : public ::testing::Test {
protected:
    Service() : config(dir.path()) { config.set("screenlog", "0"); }

    // Runs the server on the configuration until the log shows it started,
    // stops it with SIGTERM and returns the log's lines as "<kind> <text>".
    std::vector<std::string> runAndStop(const std::filesystem::path &log)
    {
        // Takes the log path as a parameter because the name in the configuration can differ from
        // the file the server opens, as with the "$" substitute.
        serverProcess server({config.write().string()}, dir.path());
        EXPECT_TRUE(waitForFileText(log, "<***>\tLogger startup", 10s)) << server.stderrText();
        // The start-up line can appear before SIGTERM is blocked; a signal sent in between would
        // kill the server without its shutdown lines.
        EXPECT_TRUE(server.waitForSignalBlocked(SIGTERM, 10s));
        const auto status = server.stop(SIGTERM);
        EXPECT_TRUE(status && status->exitedWith(0)) << server.stderrText();
        // Copied after the exit, when the output is complete, and before the local server object
        // goes away.
        out = server.stdoutText();
        err = server.stderrText();
        return logTexts(readFile(log));
    }

    tempDir dir;
    serverConfig config;
    std::string out, err;
};

} // namespace

TEST_F(Service, LogStartsWithStartupAndVersionAndEndsWithShutdown)
{
    const auto lines = runAndStop(config.logFile());
    // Stops the test here if the log is too short, as the index accesses below would otherwise
    // read past the end.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "I <***>\tLogger startup");
    EXPECT_EQ(lines[1], "I <***>\tversion 2.0.0.27");
    EXPECT_EQ(lines.back(), "I <***>\tLogger shutdown");
    EXPECT_EQ(out, "") << "screenlog=0 keeps the console quiet";
    EXPECT_EQ(err, "");
}

TEST_F(Service, ConsoleLoggingCopiesTheLogToStandardOutput)
{
    config.set("screenlog", "1");
    runAndStop(config.logFile());
    EXPECT_NE(out.find("\tI\tmsg:<***>\tLogger startup\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\tI\tmsg:<***>\tLogger shutdown\n"), std::string::npos) << out;
}

TEST_F(Service, FurtherArgumentsAreRefusedBeforeTheLogStarts)
{
    // The first argument is a valid configuration, so only the two extra ones can be the cause;
    // the message names just those, each followed by a space.
    serverProcess server({config.write().string(), "a", "b"}, dir.path());
    const auto status = server.waitForExit(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(255)) << *status;
    EXPECT_NE(server.stderrText().find("\tE\tmsg:<***>\tBad cmd line parameters a b \n"), std::string::npos)
        << server.stderrText();
    // The refusal comes before the log is opened, which is why its message is looked for on
    // standard error.
    EXPECT_FALSE(std::filesystem::exists(config.logFile()));
}

TEST_F(Service, LogFileNameTakesTheUniqueSubstitute)
{
    // The value of unique replaces the "$", so tw_$.log with run7 becomes tw_run7.log.
    config.remove("logfile").set("unique", "run7").set("logfile", (dir.path() / "tw_$.log").string());
    const auto lines = runAndStop(dir.path() / "tw_run7.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "I <***>\tLogger startup");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tw_$.log"));
}

TEST_F(Service, ReaderMessagesAreLoggedAsWarningsOnceTheLoggerRuns)
{
    const std::string before = config.text();
    // Each newline ends one line, so with 12 lines in the file the first added line is number 13
    // and the second 14.
    const long firstBad = std::count(before.begin(), before.end(), '\n') + 1;
    config.addLine("this line has no separator").addLine("nosuchkey=1");
    const auto lines = runAndStop(config.logFile());
    // Gives the index of the line, or lines.size() if it is absent; that is why the checks below
    // compare with the size first.
    const auto at = [&lines](const std::string &text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    const auto statement = at("W [CONFIG] Invalid statement on line " + std::to_string(firstBad));
    const auto item = at("W [CONFIG] Invalid item on line " + std::to_string(firstBad + 1));
    EXPECT_LT(statement, static_cast<long>(lines.size()));
    EXPECT_LT(item, static_cast<long>(lines.size()));
    // Also fails when the start-up line is missing, since its index is then the size of the log,
    // which no found line can exceed.
    EXPECT_GT(statement, at("I <***>\tLogger startup"));
}

// `make run` uses the sample configuration; it must load without a message.
TEST_F(Service, SampleConfigurationLoadsWithoutWarnings)
{
    std::string sample = readFile(serverProcess::sourceDir() / "conf" / "sample.conf");
    ASSERT_FALSE(sample.empty());
    // The same file on free ports and with its files in the test's directory.
    serverConfig overrides(dir.path());
    // Appended after the sample's own settings, so the test counts on a later line for a key
    // replacing an earlier one.
    for (const char *key : {"portbase", "logfile", "w3clog", "banfile", "ripfile"})
        sample += std::string(key) + "=" + overrides.value(key) + "\n";
    const auto conf = dir.writeFile("sample.conf", sample + "screenlog=0\n");
    serverProcess server({conf.string()}, dir.path());
    const auto log = overrides.logFile();
    EXPECT_TRUE(waitForFileText(log, "<***>\tLogger startup", 10s)) << server.stderrText();
    EXPECT_TRUE(server.waitForSignalBlocked(SIGTERM, 10s));
    const auto status = server.stop(SIGTERM);
    EXPECT_TRUE(status && status->exitedWith(0));
    // Goes through the complete log, shutdown included, because the server has already exited.
    for (const logLine &line : parseLogLines(readFile(log))) {
        EXPECT_NE(line.kind, 'W') << line.text;
        EXPECT_NE(line.kind, 'E') << line.text;
    }
}
