// The PLS and M3U playlists through the HTTP handler: the public host or the
// request's Host, the port base, the stream's path and name, the type
// players know each by and the length of the body.
#include "protocols/listener/playlists.h"

#include "core/globals.h"
#include "tests/core/storeTestSupport.h"
#include "tests/protocols/listener/pageFetch.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <string>

using pagetest::fetch;
using uniString::utf8;

namespace {

// The whole answer: players take PLS by the type they register for it,
// audio/x-scpls, and M3U by audio/x-mpegurl; the length is the body's.
std::string answer(const std::string &type, const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:" + type + "\r\nConnection:close\r\nContent-Length:" +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pls(const std::string &entry)
{
    return answer("audio/x-scpls", "[playlist]\nNumberOfEntries=1\nFile1=" + entry);
}

std::string m3u(const std::string &entry) { return answer("audio/x-mpegurl", "#EXTM3U\n#EXTINF:-1," + entry); }

class playlistTest : public storetest::storeTest {
protected:
    void SetUp() override
    {
        storetest::storeTest::SetUp();
        m_savedHost = g_publicHost;
        m_savedPort = g_portBase;
        g_publicHost = "radio.example";
        g_portBase = 8000;
        ASSERT_NE(icySource(1, {{"icy-name", "Rock & <Roll>"}, {"content-type", "audio/mpeg"}}), nullptr);
        ASSERT_NE(icySource(2, {{"icy-name", "Film"}, {"content-type", "video/vkf"}}), nullptr);
    }

    void TearDown() override
    {
        m_runners.stopAll();
        g_publicHost = m_savedHost;
        g_portBase = m_savedPort;
        storetest::storeTest::TearDown();
    }

private:
    utf8 m_savedHost;
    int m_savedPort = 0;
    coretest::runnerPool m_runners{1};
};

TEST_F(playlistTest, PlsAndM3uNameTheStreamUnescaped)
{
    EXPECT_EQ(fetch("GET /listen.pls?sid=1 HTTP/1.1"),
              pls("http://radio.example:8000/stream/1/\nTitle1=Rock & <Roll>\nLength1=-1\nVersion=2\n"));
    EXPECT_EQ(fetch("GET /listen HTTP/1.1"),
              pls("http://radio.example:8000/stream/1/\nTitle1=Rock & <Roll>\nLength1=-1\nVersion=2\n"));
    EXPECT_EQ(fetch("GET /listen.m3u?sid=1 HTTP/1.1"),
              m3u("Rock & <Roll>\nhttp://radio.example:8000/stream/1/\n"));
    // The length counted by hand: every byte of the body.
    EXPECT_NE(fetch("GET /listen.pls?sid=1 HTTP/1.1").find("\r\nContent-Length:113\r\n\r\n[playlist]"),
              std::string::npos);
}

TEST_F(playlistTest, AStreamThatDoesNotExistGetsAnEmptyName)
{
    EXPECT_EQ(fetch("GET /listen.pls?sid=9 HTTP/1.1"),
              pls("http://radio.example:8000/stream/9/\nTitle1=\nLength1=-1\nVersion=2\n"));
    EXPECT_EQ(fetch("GET /listen.m3u?sid=9 HTTP/1.1"), m3u("\nhttp://radio.example:8000/stream/9/\n"));
}

TEST_F(playlistTest, AVkfStreamEndsItsEntryWithTheStreamFile)
{
    EXPECT_EQ(fetch("GET /listen.pls?sid=2 HTTP/1.1"), pls("http://radio.example:8000/stream/2/;stream.vkf\n"));
}

TEST_F(playlistTest, AConfiguredPathIsTheListenerPath)
{
    testSupport::tempDir dir;
    ASSERT_TRUE(g_config.load(utf8(dir.writeFile("paths.conf", "streamid_1=1\nstreampath_1=live\n").string())));
    EXPECT_EQ(fetch("GET /listen.m3u?sid=1 HTTP/1.1"), m3u("Rock & <Roll>\nhttp://radio.example:8000/live\n"));
}

TEST_F(playlistTest, TheHostHeaderStandsInOnlyForALocalPublicHost)
{
    struct hostCase {
        const char *publicHost;
        std::string headers;
        const char *host;
    };
    const hostCase cases[] = {
        {"0.0.0.0", "Host: name.example:9000\r\n\r\n", "name.example"},
        {"127.0.0.1", "Host: name.example\r\n\r\n", "name.example"},
        {"127.0.1.1", "Host: name.example\r\n\r\n", "name.example"},
        {"127.0.0.1", "\r\n", "127.0.0.1"},
        {"radio.example", "Host: name.example:9000\r\n\r\n", "radio.example"},
        // A bare CR cannot start a line of its own in the playlist.
        {"0.0.0.0", "Host: evil\rFile2=x\r\n\r\n", "evilFile2=x"},
    };
    for (const hostCase &c : cases) {
        g_publicHost = c.publicHost;
        EXPECT_EQ(fetch("GET /listen.m3u?sid=1 HTTP/1.1", c.headers),
                  m3u("Rock & <Roll>\nhttp://" + std::string(c.host) + ":8000/stream/1/\n"))
            << c.publicHost << " " << c.headers;
    }
}

} // namespace
