// The server's log files across runs: a start beside a running server with
// the same files or ports leaves that server's files alone and exits with an
// error, and a restart keeps the previous run's access lines in a backup.

#include "tests/support/icyTestClient.h"
#include "tests/support/serverFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's `password`
const std::vector<std::pair<std::string, std::string>> stationHeaders = {
    {"icy-name", "log Station"}, {"content-type", "audio/mpeg"}, {"icy-pub", "0"}, {"icy-br", "128"}};

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class LogFiles : public serverTest {
protected:
    std::string w3cFile() const { return config.value("w3clog"); }
    std::string w3c() const { return readFile(w3cFile()); }
    std::filesystem::path w3cBackup(int n) const { return dir.path() / ("tw_w3c_" + std::to_string(n) + ".log"); }
    std::filesystem::path logBackup(int n) const
    {
        const std::filesystem::path log = config.logFile();
        return log.parent_path() / (log.stem().string() + "_" + std::to_string(n) + log.extension().string());
    }

    // A player listens to a stream (stream 1, or a relay of it) for a
    // moment and leaves; the server writes its access line (into the given
    // W3C file, by default the global one) when it notices, at the source's
    // next send.
    void playOnce(const std::string &agent, const std::string &path = "/stream/1/",
                  const std::filesystem::path &accessLog = {})
    {
        const std::filesystem::path file = accessLog.empty() ? std::filesystem::path(w3cFile()) : accessLog;
        if (!m_source) {
            m_source = std::make_unique<icySource>();
            ASSERT_EQ(m_source->login(sourcePort(), sourcePassword), "OK2\r\nicy-caps:11\r\n\r\n");
            ASSERT_TRUE(m_source->sendHeaders(stationHeaders));
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        icyListener listener;
        while (listener.open(port(), path, false, agent).rfind("ICY 200", 0) != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << log();
            listener.close();
            ASSERT_TRUE(m_source->sendAudio(audioPattern(1, 2000)));
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(m_source->sendAudio(audioPattern(2, 4000)));
        ASSERT_TRUE(listener.readAudio(1000, 5s));
        listener.close();
        while (readFile(file).find(" " + agent + " ") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << readFile(file);
            ASSERT_TRUE(m_source->sendAudio(audioPattern(3, 2000)));
            std::this_thread::sleep_for(50ms);
        }
    }

    // A second server on the given configuration: it must exit with an
    // error that says why, and leave the running server's files as they
    // were.
    void expectSecondStartRefused(const std::filesystem::path &configFile, const std::string &why)
    {
        const std::string logBefore = log();
        const std::string w3cBefore = w3c();
        serverProcess second({configFile.string()}, dir.path());
        const auto status = second.waitForExit(15s);
        ASSERT_TRUE(status) << "the second server kept running";
        EXPECT_TRUE(status->exited && status->code != 0) << *status;
        const std::filesystem::path secondLogFile = dir.path() / "second.log";
        const std::string secondLog = std::filesystem::exists(secondLogFile) ? readFile(secondLogFile) : "";
        EXPECT_NE((second.stderrText() + secondLog).find(why), std::string::npos)
            << second.stderrText() << secondLog;
        EXPECT_EQ(w3c(), w3cBefore);
        EXPECT_EQ(log().substr(0, logBefore.size()), logBefore);
        EXPECT_FALSE(std::filesystem::exists(w3cBackup(1)));
        EXPECT_FALSE(std::filesystem::exists(logBackup(2))) << "the running server's log was rotated";
    }

    std::unique_ptr<icySource> m_source;
};

TEST_F(LogFiles, ASecondStartBesideARunningServerLeavesItsFilesAlone)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(playOnce("firstPlayer"));

    // The same configuration: the main log is taken.
    ASSERT_NO_FATAL_FAILURE(expectSecondStartRefused(config.write(), "is in use by another running server"));

    // Other log files but the same ports; then other ports but the same W3C log.
    serverConfig other = config;
    other.set("logfile", (dir.path() / "second.log").string());
    ASSERT_NO_FATAL_FAILURE(expectSecondStartRefused(other.write("second.conf"), "Error opening port"));
    serverConfig elsewhere(dir.path());
    elsewhere.set("screenlog", "0").set("logfile", (dir.path() / "second.log").string()).set("w3clog", w3cFile());
    ASSERT_NO_FATAL_FAILURE(
        expectSecondStartRefused(elsewhere.write("second.conf"), "W3C log " + w3cFile() + " is in use"));

    // The running server still writes both logs at their ends. (A player
    // whose first try was not answered in time leaves a line of its own, so
    // lines are compared, not counted.)
    const std::string linesBefore = w3c();
    ASSERT_NO_FATAL_FAILURE(playOnce("secondPlayer"));
    const std::string lines = w3c();
    EXPECT_EQ(lines.find('\0'), std::string::npos);
    EXPECT_EQ(lines.rfind(linesBefore, 0), 0u) << lines;
    EXPECT_GE(countOf(lines, " firstPlayer "), 1u) << lines;
    EXPECT_EQ(countOf(lines.substr(linesBefore.size()), " firstPlayer "), 0u) << lines;
    EXPECT_GE(countOf(lines, " secondPlayer "), 1u) << lines;
    EXPECT_EQ(lines.rfind("127.0.0.1 ", 0), 0u) << lines;
    EXPECT_TRUE(waitForLog("secondPlayer")) << log();
    EXPECT_EQ(log().find('\0'), std::string::npos);
}

TEST_F(LogFiles, ARestartKeepsThePreviousRunsAccessLinesInABackup)
{
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(playOnce("earlierRun"));
    m_source.reset();
    const auto status = server->stop(SIGTERM, 20s);
    ASSERT_TRUE(status && status->exitedWith(0)) << server->stderrText();
    const std::string earlier = w3c();

    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(readFile(w3cBackup(1)), earlier);
    EXPECT_EQ(w3c(), "");
    ASSERT_NO_FATAL_FAILURE(playOnce("laterRun"));
    EXPECT_EQ(countOf(w3c(), " earlierRun "), 0u);
    EXPECT_EQ(readFile(w3cBackup(1)), earlier);
}

// Two streams name one W3C file: it is one log, rotated once for both,
// with one backup, and both write on into the new file. Stream 2 relays
// stream 1 of the same server.
TEST_F(LogFiles, AW3cFileTwoStreamsShareRotatesOnceForBoth)
{
    const std::filesystem::path shared = dir.path() / "shared.log";
    config.set("streamid_1", "1")
        .set("streamid_2", "2")
        .set("streamw3clog_1", shared.string())
        .set("streamw3clog_2", shared.string())
        .set("streamrelayurl_2", "http://127.0.0.1:" + std::to_string(config.portBase()) + "/stream/1/")
        .set("relayreconnecttime", "1")
        .set("relayconnectretries", "1000");
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(playOnce("before1", "/stream/1/", shared));
    ASSERT_TRUE(waitForLog("sid=2] Relay connected using Tarnwell 2 protocol", 15s)) << log();
    ASSERT_NO_FATAL_FAILURE(playOnce("before2", "/stream/2/", shared));

    rawClient admin;
    ASSERT_TRUE(admin.connect(port()));
    ASSERT_TRUE(admin.send("GET /admin.cgi?pass=adminsecret&mode=rotate HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(admin.readUntil("\r\n", 5s).data, "HTTP/1.1 302 Found\r\n");
    ASSERT_TRUE(waitForLog("[ADMINCGI] Rotated all log file(s)", 10s)) << log();

    ASSERT_NO_FATAL_FAILURE(playOnce("after1", "/stream/1/", shared));
    ASSERT_NO_FATAL_FAILURE(playOnce("after2", "/stream/2/", shared));
    const std::string current = readFile(shared);
    const std::string backup = readFile(dir.path() / "shared_1.log");
    for (const std::string agent : {" after1 ", " after2 "}) {
        EXPECT_GE(countOf(current, agent), 1u) << current;
        EXPECT_EQ(countOf(backup, agent), 0u) << backup;
    }
    for (const std::string agent : {" before1 ", " before2 "}) {
        EXPECT_GE(countOf(backup, agent), 1u) << backup;
        EXPECT_EQ(countOf(current, agent), 0u) << current;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "shared_2.log"));
}

} // namespace
