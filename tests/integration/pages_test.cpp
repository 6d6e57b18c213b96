// The public pages and a playlist from the real binary: the summary before
// and after an ICY source connects, the stream's status page and its PLS.
#include "tests/support/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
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
    EXPECT_EQ(get("/listen.pls?sid=1", "Host: radio.test:1234\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type:audio/x-twpls\r\nConnection:close\r\n\r\n[playlist]\n"
              "NumberOfEntries=1\nFile1=http://radio.test:" + std::to_string(config.portBase()) +
                  "/stream/1/\nTitle1=Late & <Live>\nLength1=-1\nVersion=2\n");
}

} // namespace
