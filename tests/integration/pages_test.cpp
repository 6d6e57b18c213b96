// The public pages and a playlist from the real binary: the summary before
// and after an ICY source connects, the stream's status page and its PLS,
// which a real player (mpg123) opens and plays.
#include "tests/support/childProcess.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

class Pages : public ::testing::Test {
protected:
    Pages() : config(dir.path()) { config.set("screenlog", "0"); }

    void SetUp() override
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        ASSERT_TRUE(waitForListening(config.portBase(), 10s)) << server->stderrText();
        ASSERT_TRUE(waitForListening(config.portBase() + 1, 10s)) << server->stderrText();
    }

    void TearDown() override
    {
        const auto status = server->stop(SIGTERM);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << *status << "\n" << server->stderrText();
    }

    // One GET on the port base; everything until the server closes.
    std::string get(const std::string &path, const std::string &headers = "")
    {
        rawClient client;
        if (!client.connect(config.portBase()) || !client.send("GET " + path + " HTTP/1.1\r\n" + headers + "\r\n"))
            return "(no connection)";
        return client.readToClose(10s).data;
    }

    // Polls the summary until it lists the wanted number of streams.
    bool summaryShows(const std::string &count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (get("/index.html").find("Available Streams: " + count + "<") != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;
};

// Runs a shell command; its exit status, or -1.
int run(const std::string &command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Pages, StatusPagesAndPlaylistOfALiveStream)
{
    ASSERT_TRUE(summaryShows("0")) << get("/index.html");

    rawClient source;
    ASSERT_TRUE(source.connect(config.portBase() + 1));
    ASSERT_TRUE(source.send("sourcesecret\r\n"));
    ASSERT_TRUE(source.readUntil("\r\n\r\n", 10s).ok());
    ASSERT_TRUE(source.send("icy-name:Late & <Live>\r\nicy-br:128\r\ncontent-type:audio/mpeg\r\n\r\n"));
    ASSERT_TRUE(source.send(std::string(4096, '\xFF')));
    ASSERT_TRUE(summaryShows("1")) << get("/index.html");

    const std::string status = get("/index.html?sid=1");
    EXPECT_EQ(status.rfind("HTTP/1.1 200 OK\r\nContent-Type:text/html\r\nContent-Length:", 0), 0u) << status;
    EXPECT_NE(status.find(">Late &amp; &lt;Live&gt;</td>"), std::string::npos) << status;
    EXPECT_NE(status.find("Stream is up at 128 kbps with 0 of 32 listeners (0 unique)"), std::string::npos) << status;

    // The public host is a loopback address, so the request's host stands in.
    const std::string pls = "[playlist]\nNumberOfEntries=1\nFile1=http://radio.test:" +
                            std::to_string(config.portBase()) + "/stream/1/\nTitle1=Late & <Live>\nLength1=-1\nVersion=2\n";
    EXPECT_EQ(get("/listen.pls?sid=1", "Host: radio.test:1234\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type:audio/x-scpls\r\nConnection:close\r\nContent-Length:" +
                  std::to_string(pls.size()) + "\r\n\r\n" + pls);
}

// A real player opens the stream through its PLS: mpg123 takes a playlist
// only by its type, then plays the entry while an ICY source feeds it MP3.
TEST_F(Pages, Mpg123PlaysTheStreamItsPlaylistNames)
{
    const std::string mpg123 = findProgram({"/usr/bin/mpg123", "/usr/local/bin/mpg123"});
    const std::string ffmpeg = findProgram({"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"});
    if (mpg123.empty() || ffmpeg.empty())
        GTEST_SKIP() << "mpg123 and ffmpeg are needed (scripts/install-deps.sh installs them)";
    const auto mp3 = dir.path() / "tone.mp3";
    ASSERT_EQ(run(ffmpeg + " -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=4 -ac 2 -ar 44100 "
                           "-b:a 128k '" + mp3.string() + "'"),
              0);
    const std::string audio = readFile(mp3);
    ASSERT_GT(audio.size(), 32768u);

    icySource source;
    ASSERT_EQ(source.login(config.portBase() + 1, "sourcesecret").rfind("OK2", 0), 0u);
    ASSERT_TRUE(source.sendHeaders({{"icy-name", "Tone"}, {"icy-br", "128"}, {"content-type", "audio/mpeg"}}));
    // The file again and again, faster than it plays, until the player is done.
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        for (size_t at = 0; !stop; at = (at + 4096) % audio.size()) {
            if (!source.sendAudio(std::string_view(audio).substr(at, 4096)))
                return;
            std::this_thread::sleep_for(10ms);
        }
    });
    const bool live = summaryShows("1");

    const auto wav = dir.path() / "played.wav";
    const auto out = dir.path() / "mpg123.txt";
    const std::string url = "http://127.0.0.1:" + std::to_string(config.portBase()) + "/listen.pls?sid=1";
    const int status = live ? run("timeout 60 " + mpg123 + " -n 40 -w '" + wav.string() + "' -@ '" + url + "' >'" +
                                  out.string() + "' 2>&1")
                            : -1;
    stop = true;
    feed.join();
    ASSERT_TRUE(live) << get("/index.html");
    EXPECT_EQ(status, 0) << readFile(out);
    // A WAV head and most of 40 frames of 1152 stereo 16-bit samples (the
    // decoder's delay at the start is cut).
    EXPECT_GE(readFile(wav).size(), 44u + 35u * 1152u * 4u) << readFile(out);
    EXPECT_EQ(readFile(out).find("Unknown playlist MIME type"), std::string::npos) << readFile(out);
}

} // namespace
