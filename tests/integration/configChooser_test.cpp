// Starting without a usable configuration file: the server offers the
// *.conf files of its working directory and reads the operator's choice
// from standard input.

#include "tests/support/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// An exit status keeps only its low eight bits, so -2 reaches the parent as 256 - 2 = 254.
constexpr int startupFailedStatus = 254; // the exit byte of the run function's -2

bool has(const std::string &text, const std::string &line) { return text.find(line) != std::string::npos; }

// The chooser's offer for a directory holding only a.conf, as console lines.
const char *const offerForOneFile[] = {
    "\tI\tmsg:[CONFIG] Choose one of the detected config file(s) to load or\n",
    "\tI\tmsg:[CONFIG] enter `x' to close this instance of the Velno:\n",
    "\tI\tmsg:[CONFIG] Note: Press `Enter' after choosing the config file.\n",
    "\tI\tmsg:[CONFIG]  [0]  :  a.conf\n",
};

// Each test gets its own empty directory, so the chooser can list nothing but what the test writes
// there. A test writes its configuration first, then starts the server, which reads the answer
// from standard input.
class Chooser : public ::testing::Test {
protected:
    Chooser() : config(dir.path()) {}

    // Runs the server without a file argument in dir, answering the chooser
    // with the given input, and returns once it exits.
    std::unique_ptr<serverProcess> runToExit(const std::string &input)
    {
        // The empty argument list is what brings up the chooser; a file argument would name the
        // configuration directly.
        auto server = std::make_unique<serverProcess>(std::vector<std::string>{}, dir.path(), input);
        const auto status = server->waitForExit(15s);
        // The status is tested before it is used, so a server that outlives the 15 seconds is
        // reported as "still running". The check does not end the function, which still has to
        // return the server for its output.
        EXPECT_TRUE(status && status->exitedWith(startupFailedStatus))
            << (status ? ::testing::PrintToString(*status) : "still running") << "\n" << server->stderrText();
        return server;
    }

    // Members are built in this order, and config takes its path from dir, so dir has to stay
    // declared before it.
    defaultLogGuard guard;
    tempDir dir;
    serverConfig config;
};

} // namespace

TEST_F(Chooser, NoConfigFileInTheDirectoryAbortsWith254)
{
    // Nothing was written to the directory, so even an answer that would otherwise pick a file has
    // nothing to pick.
    auto server = runToExit("0\n");
    EXPECT_TRUE(has(server->stderrText(), "\tE\tmsg:[CONFIG] Aborting as no config files (*.conf) could be found.\n"))
        << server->stderrText();
    EXPECT_TRUE(has(server->stderrText(), "\tE\tmsg:[MAIN] No config file passed\n"));
    EXPECT_FALSE(has(server->stdoutText(), "Choose one of the detected"));
}

TEST_F(Chooser, XClosesTheInstance)
{
    config.write("a.conf");
    auto server = runToExit("x\n");
    for (const char *line : offerForOneFile)
        EXPECT_TRUE(has(server->stdoutText(), line)) << line << "\n" << server->stdoutText();
    EXPECT_TRUE(has(server->stderrText(), "\tE\tmsg:[CONFIG] Aborting at user request.\n")) << server->stderrText();
    EXPECT_TRUE(has(server->stderrText(), "\tE\tmsg:[MAIN] No config file passed\n"));
}

TEST_F(Chooser, AnInvalidWordIsAnsweredAndTheEndOfInputGivesUp)
{
    config.write("a.conf");
    // The list has one entry, number 0, so 5 is out of range, and the capital X does not count as
    // the x that closes. After these two words the input ends.
    auto server = runToExit("5 X\n");
    const std::string invalid = "\tI\tmsg:[CONFIG] You have entered an invalid option. Please enter a number "
                                "matching the config file required.\n";
    const std::string out = server->stdoutText();
    const size_t first = out.find(invalid);
    ASSERT_NE(first, std::string::npos) << out;
    // Searching from first + 1 steps past the first answer, so only a second one can match.
    EXPECT_NE(out.find(invalid, first + 1), std::string::npos) << "one answer for each of the two words";
    EXPECT_TRUE(has(server->stderrText(), "\tE\tmsg:[MAIN] No config file passed\n"));
}

TEST_F(Chooser, ZeroLoadsTheListedFileAndTheServerRuns)
{
    config.set("screenlog", "1");
    config.write("a.conf");
    // Started directly and not through runToExit(), because this server is expected to keep
    // running until it is signalled.
    serverProcess server({}, dir.path(), "0\n");
    // Waiting for the listening line makes sure start-up is over before the output is compared and
    // the signal is sent.
    ASSERT_TRUE(waitForFileText(config.logFile(), "[MICROSERVER] Listening for connection on port " +
                                                       std::to_string(config.portBase() + 1) + "\n",
                                10s))
        << server.stdoutText() << server.stderrText();
    for (const char *line : offerForOneFile)
        EXPECT_TRUE(has(server.stdoutText(), line)) << line;
    EXPECT_TRUE(has(readFile(config.logFile()), "[MAIN] Loaded config from ./a.conf\n"));
    const auto status = server.stop(SIGTERM);
    // Stops the test when the server did not exit, as the next line reads the status.
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << *status << "\n" << server.stderrText();
}
