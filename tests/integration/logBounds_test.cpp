// What a peer can make the server log is bounded: an upstream that sends a
// bad metadata block after every byte leaves a few lines, not megabytes,
// and a console that nobody reads neither stops the log file nor makes the
// server hold its lines in memory.

#include "tests/support/childProcess.h"
#include "tests/support/fakeIcyUpstream.h"
#include "tests/support/serverFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

size_t countOf(const std::string &text, const std::string &needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

class LogBounds : public serverTest {};

TEST_F(LogBounds, AnUpstreamSendingBadMetadataWithoutPauseLeavesAFewLines)
{
    // icy-metaint 1: one byte of audio, then a block of 4 KB without a title.
    fakeIcyUpstream upstream(1, std::string(4000, 'j'), fakeIcyUpstream::pace::flood);
    ASSERT_NE(upstream.port(), 0);
    config.set("streamid_1", "1").set("streamrelayurl_1", upstream.url());
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(waitForLog("sid=1] Relay connected using Tarnwell 1 protocol", 10s)) << log();

    // The count comes every five seconds while the flood goes on. A log
    // past a megabyte has failed already: the flood stops there, before it
    // fills the disk.
    const auto logSize = [&] { return std::filesystem::file_size(config.logFile()); };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (log().find("] Bad metadata string repeated ") == std::string::npos && logSize() < (1u << 20) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    upstream.stop();
    ASSERT_LT(logSize(), 16u * 1024) << "the log grew with the flood";
    EXPECT_GE(upstream.bytesSent(), 1u << 20) << "the relay did not take the flood";
    const std::string text = log();
    EXPECT_NE(text.find("] Bad metadata string repeated "), std::string::npos) << text;
    EXPECT_EQ(countOf(text, "] Bad metadata string ["), 1u);
    EXPECT_NE(text.find("... (4000 bytes)]"), std::string::npos) << "the block is not cut";
}

// The server's standard output is a pipe that nobody reads: its lines stop
// at the pipe, but the log file and the server go on.
TEST(ConsoleNobodyReads, TheLogFileKeepsGrowingAndTheServerAnswers)
{
    tempDir dir;
    serverConfig config(dir.path());
    config.set("screenlog", "1");
    const std::filesystem::path console = dir.path() / "console";
    ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
    // Opened first, so the server's open of the other end does not wait;
    // read only at the end.
    const int reader = ::open(console.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);
    childProcess server({"/bin/sh", "-c", "exec \"$0\" \"$1\" >\"$2\"", serverProcess::binaryPath().string(),
                         config.write().string(), console.string()},
                        dir.path() / "stderr.txt");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(waitForListening(config.portBase(), 10s)) << readFile(config.logFile());

    // Each request for a stream without a source gives an information line
    // (standard output) with its agent.
    const auto request = [&](const std::string &agent) {
        rawClient client;
        if (!client.connect(config.portBase()) ||
            !client.send("GET /stream/1/ HTTP/1.0\r\nUser-Agent: " + agent + "\r\n\r\n"))
            return false;
        return client.readUntil("\r\n\r\n", 5s).data.rfind("ICY 401", 0) == 0;
    };
    const auto until = std::chrono::steady_clock::now() + 3s;
    int sent = 0;
    while (std::chrono::steady_clock::now() < until && sent < 3000) {
        ASSERT_TRUE(request("probe-" + std::to_string(sent))) << "request " << sent << " not answered";
        ++sent;
    }
    const std::string last = "Agent: `probe-" + std::to_string(sent - 1) + "'";
    EXPECT_TRUE(waitForFileText(config.logFile(), last, 10s))
        << "the log file stopped at " << readFile(config.logFile()).size() << " bytes";

    // Once the console is read again, it learns how many lines it missed.
    std::string shown;
    char buffer[4096];
    const auto drain = [&] {
        ssize_t got;
        while ((got = ::read(reader, buffer, sizeof buffer)) > 0)
            shown.append(buffer, static_cast<size_t>(got));
    };
    drain();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shown.find(" log line(s) were not shown here") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(request("probe-again"));
        std::this_thread::sleep_for(50ms);
        drain();
    }
    EXPECT_NE(shown.find(" log line(s) were not shown here: the console did not take them"), std::string::npos)
        << shown.substr(shown.size() > 2000 ? shown.size() - 2000 : 0);
    ::close(reader);
}

} // namespace
