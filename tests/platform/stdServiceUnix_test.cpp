// The service frame in process, with a stand-in configuration and server:
// the order of the frame's log lines, the console report of failures, and
// re-targeting the log file.

#include "platform/logger.h"
#include "platform/signalThread.h"
#include "platform/stdServiceUnix.h"
#include "platform/waitForObjects.h"
#include "tests/support/testSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace testSupport;

namespace {

// Supplies the configuration calls the service frame makes, with fields a test can set before a
// run or change during it.
struct fakeConfig {
    uniString::utf8 fileLog;
    bool consoleLogging = false;
    argumentList loaded;

    static uniString::utf8 getServiceName() { return "tw_vive2"; }
    static uniString::utf8 getLoggerStartupText() { return {}; }
    uniString::utf8 getFileLog() const { return fileLog; }
    bool getConsoleLogging() const { return consoleLogging; }
    argumentList loadFromCommandLine(const argumentList &args)
    {
        if (args.empty())
            return {};
        // Takes the first argument as the configuration file and hands back the rest as unused.
        // {"ok.conf", "a", "b"} records ok.conf and returns a and b, which the frame then refuses.
        loaded.push_back(args.front());
        return argumentList(args.begin() + 1, args.end());
    }
};

// fakeServer::run is static and has no object to carry per-test behaviour, so the body travels
// through this global. It must hold a callable before a run, since calling an empty std::function
// throws.
std::function<int(stdServiceBase &)> g_serverBody;

struct fakeServer {
    static int run(stdServiceBase &service) { return g_serverBody(service); }
};

using service = stdServiceUnix<fakeServer, fakeConfig>;

std::vector<std::string> texts(const std::filesystem::path &file)
{
    return logTexts(readFile(file));
}

// Gives each test its own temporary directory and configuration, and runs the complete service
// through runService, keeping the console output in out and err.
class StdServiceUnix : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.fileLog = (dir.path() / "main.log").string();
        // The global outlives a test, so it is set again here. Otherwise a body left by an earlier
        // test could run with references to locals that are gone.
        g_serverBody = [](stdServiceBase &) {
            Qel_logger::postInfo("[MAIN] serving");
            return 0;
        };
    }

    // Runs the service once with standard output and error captured.
    int runService(const argumentList &args)
    {
        // Capture starts before the service is constructed, so output from its constructor and
        // destructor-free run is included. Tests read config.loaded after the run and change
        // fileLog during it, so the service has to work on this config and not on a copy.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        service s(config);
        const int result = s.serviceMain(args);
        out = testing::internal::GetCapturedStdout();
        err = testing::internal::GetCapturedStderr();
        return result;
    }

    tempDir dir;
    fakeConfig config;
    std::string out, err;
};

} // namespace

TEST_F(StdServiceUnix, RunFramesTheServerBetweenLoggerStartupAndShutdown)
{
    for (int serverResult : {0, -2}) {
        config.loaded.clear();
        // The stop event is shared by the process and a finished run leaves it set, so without the
        // reset the second round would start with a stop already requested.
        tryResetEvent(g_stopEvent);
        g_serverBody = [serverResult](stdServiceBase &) {
            Qel_logger::postInfo("[MAIN] serving");
            return serverResult;
        };
        EXPECT_EQ(runService({uniString::utf8("x.conf")}), serverResult);
        EXPECT_EQ(config.loaded, argumentList{uniString::utf8("x.conf")});
        // Both rounds write to the same path and must find just these five lines, so a new run may
        // not append to the log of the previous one.
        EXPECT_EQ(texts(config.fileLog.charData()),
                  (std::vector<std::string>{"I <***>\tLogger startup", "I <***>\tversion 2.0.0.27", "D <***>\t",
                                            "I [MAIN] serving", "I <***>\tLogger shutdown"}));
        // Console logging is off: nothing on the console.
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        EXPECT_EQ(g_logger, nullptr);
        EXPECT_EQ(waitForSingleObject(g_stopEvent, 0), 1) << "the stop slot sets the stop event";
    }
}

TEST_F(StdServiceUnix, ConsoleSinkWritesErrorsToStandardError)
{
    config.consoleLogging = true;
    g_serverBody = [](stdServiceBase &) {
        Qel_logger::postError("[MAIN] broken");
        return 0;
    };
    EXPECT_EQ(runService({}), 0);
    // Console logging splits by level: the startup line goes to standard output, the error to
    // standard error and not to both.
    EXPECT_NE(out.find("\tI\tmsg:<***>\tLogger startup\n"), std::string::npos);
    EXPECT_EQ(out.find("broken"), std::string::npos);
    EXPECT_NE(err.find("\tE\tmsg:[MAIN] broken\n"), std::string::npos);
}

TEST_F(StdServiceUnix, BadCommandLineIsReportedOnTheConsoleBeforeAnyLogFile)
{
    bool served = false;
    // The comma expression records the call and returns 0. Should the server run after all, the
    // result would be 0 and not the expected -1.
    g_serverBody = [&served](stdServiceBase &) { return served = true, 0; };
    EXPECT_EQ(runService({"ok.conf", "a", "b"}), -1);
    EXPECT_FALSE(served);
    EXPECT_NE(err.find("\tE\tmsg:<***>\tBad cmd line parameters a b \n"), std::string::npos) << err;
    // The arguments are checked before the log file is opened, so a bad command line leaves no
    // file behind and the console is the only place for the report.
    EXPECT_FALSE(std::filesystem::exists(config.fileLog.charData()));
    EXPECT_EQ(g_logger, nullptr);
}

TEST_F(StdServiceUnix, ExceptionsOfTheServerAreLoggedAndGiveMinusOne)
{
    struct row {
        std::function<int(stdServiceBase &)> body;
        std::string line;
    } rows[] = {
        {[](stdServiceBase &) -> int { throw std::runtime_error("boom"); }, "E <***>\tException in main: boom"},
        {[](stdServiceBase &) -> int { throw 42; }, "E <***>\tUnknown exception in main()"},
    };
    // One row throws a standard exception, whose text is logged, and the other a plain int, which
    // has no text to show.
    for (const row &r : rows) {
        g_serverBody = r.body;
        EXPECT_EQ(runService({}), -1);
        const auto lines = texts(config.fileLog.charData());
        // Guards the index below: with fewer than two lines, size() - 2 would wrap around to a
        // huge unsigned value.
        ASSERT_GE(lines.size(), 2u);
        // The report stands directly before the shutdown line, which shows that the logger is
        // still closed in order after an exception.
        EXPECT_EQ(lines[lines.size() - 2], r.line);
        EXPECT_EQ(lines.back(), "I <***>\tLogger shutdown");
    }
}

TEST_F(StdServiceUnix, UnopenableLogFileIsAFatalError)
{
    // The directory "missing" is never created, so opening the file must fail.
    config.fileLog = (dir.path() / "missing" / "x.log").string();
    EXPECT_EQ(runService({}), -1);
    // Console logging is off in this configuration, yet the failure must show up on standard
    // error.
    EXPECT_NE(err.find("\tE\tmsg:<***>\tlogger could not open file " + std::string(config.fileLog.charData()) +
                       "\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(g_logger, nullptr);
}

// Re-targeting adds the new file and keeps the old one; a target that cannot
// be opened leaves the running logger untouched.
TEST_F(StdServiceUnix, RetargetWritesBothFilesAndSurvivesABadTarget)
{
    // Copied now because the server body overwrites config.fileLog twice during the run.
    const uniString::utf8 first = config.fileLog;
    const uniString::utf8 second = (dir.path() / "second.log").string();
    g_serverBody = [this, second](stdServiceBase &s) {
        // The new path has to be in the configuration before loggerStartup is called, since that
        // call is given no path of its own.
        config.fileLog = second;
        s.loggerStartup("2.0.0.27", true);
        Qel_logger::postInfo("[MAIN] after retarget");
        config.fileLog = (dir.path() / "missing" / "third.log").string();
        EXPECT_THROW(s.loggerStartup("2.0.0.27", true), std::runtime_error);
        EXPECT_NE(g_logger, nullptr);
        // Posted after the failed attempt, this line must still reach both files, which proves
        // that the throw left the earlier targets in use.
        Qel_logger::postInfo("[MAIN] after failed retarget");
        return 0;
    };
    EXPECT_EQ(runService({}), 0);
    for (const uniString::utf8 &file : {first, second}) {
        const auto lines = texts(file.charData());
        const auto has = [&lines](const std::string &text) {
            return std::find(lines.begin(), lines.end(), text) != lines.end();
        };
        EXPECT_TRUE(has("I [MAIN] Logger updating log file to use")) << file.charData();
        EXPECT_TRUE(has("I [MAIN] after retarget")) << file.charData();
        EXPECT_TRUE(has("I [MAIN] after failed retarget")) << file.charData();
        EXPECT_EQ(lines.back(), "I <***>\tLogger shutdown") << file.charData();
    }
}

// The working directory cannot be read: the report still reaches the console.
TEST_F(StdServiceUnix, UnreadableWorkingDirectoryIsReported)
{
    // The working directory belongs to the whole process. It is put back before the expectations,
    // so a failure here cannot upset later tests.
    const auto previous = std::filesystem::current_path();
    const auto gone = dir.path() / "gone";
    std::filesystem::create_directory(gone);
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    // Linux allows removing a directory that is still the working directory. Asking for the
    // current path then fails, which is the state this test needs.
    std::filesystem::remove(gone);
    const int result = runService({});
    std::filesystem::current_path(previous);
    EXPECT_EQ(result, -1);
    EXPECT_NE(err.find("\tE\tmsg:<***>\tCould not get current working directory\n"), std::string::npos) << err;
}

// A stop signal taken before the run slot (the signal thread has ended on
// it) must still reach the server: nothing else could stop it.
TEST_F(StdServiceUnix, StopRequestedBeforeTheRunSlotReachesTheServer)
{
    setEventNoThrow(g_stopEvent);
    int seen = -1;
    // A result of 1 means the event was set. Had startup cleared it, the wait would end after two
    // seconds with another value, and the initial -1 would remain if the server never ran.
    g_serverBody = [&seen](stdServiceBase &) { return seen = waitForSingleObject(g_stopEvent, 2000), 0; };
    EXPECT_EQ(runService({}), 0);
    EXPECT_EQ(seen, 1);
}
