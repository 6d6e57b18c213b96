// robots.txt, the icon, the style sheet and the cross-domain policy through
// the HTTP handler: the built-in contents, configured files, the caches, and
// files that must not be served (too large, not regular).
#include "protocols/listener/builtinFiles.h"

#include "config/config.h"
#include "protocols/listener/builtinContent.h"
#include "tests/protocols/listener/pageFetch.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

using pagetest::fetch;
using pagetest::withLength;
using uniString::utf8;

namespace {

// Each test sets options in the global g_config, asks for a path with fetch and compares the whole
// reply, headers included. Options and cached texts outlive a single test, so the fixture clears
// both before and after each one. The paths differ in what they keep: robots.txt stays as first
// read from its file, while the policy is read again for each request. They also differ when a
// file cannot be used: robots.txt and the style sheet fall back to built-in contents, the policy
// to a 404.
const std::string robotsDefault = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n"
                                  "Content-Length:24\r\n\r\nUser-agent:*\r\nDisallow:/";

std::string text(const utf8 &bytes)
{
    return uniString::toStdString(bytes);
}

class builtinFileTest : public testing::Test {
protected:
    void SetUp() override { clearCaches(); }
    void TearDown() override
    {
        m_runners.stopAll();
        clearCaches();
    }

    // An empty text stands for nothing cached, so the next request looks at the options and files
    // again. Without this, a robots.txt cached by one test would answer in the next.
    static void clearCaches()
    {
        g_config.clearAllOptions();
        for (config::cachedText *cache : {&g_config.m_adminCssCache, &g_config.m_faviconBody, &g_config.m_faviconHeader,
                                          &g_config.m_robotsTxtBody, &g_config.m_robotsTxtHeader})
            cache->set(utf8());
    }

    // Writes the file and names it in the option.
    std::string configure(const char *option, const std::string &name, const std::string &content)
    {
        const std::string path = m_dir.writeFile(name, content).string();
        g_config.setOption(option, path);
        return path;
    }

    testSupport::tempDir m_dir;
    coretest::runnerPool m_runners{1};
};

TEST_F(builtinFileTest, RobotsBuiltInThenFromItsFileOnceForTheRun)
{
    EXPECT_EQ(fetch("GET /robots.txt HTTP/1.1"), robotsDefault);
    // A missing file gives the built-in text without fixing it for the run: the file configured
    // next is still picked up.
    g_config.setOption("robotstxtfile", (m_dir.path() / "missing.txt").string());
    EXPECT_EQ(fetch("GET /robots.txt HTTP/1.1"), robotsDefault);

    // The explicit length keeps the zero byte inside. The text up to x is 22 bytes, and the 23rd
    // is the literal's own closing zero. All of them are served, where a style sheet would end at
    // the first zero.
    const std::string path = configure("robotstxtfile", "robots.txt", std::string("User-agent:*\nAllow:/\0x", 23));
    const std::string fromFile = "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nConnection:close\r\n"
                                 "Content-Length:23\r\n\r\n" + std::string("User-agent:*\nAllow:/\0x", 23);
    EXPECT_EQ(fetch("GET /robots.txt HTTP/1.1"), fromFile);
    testSupport::writeFile(path, "changed");
    EXPECT_EQ(fetch("GET /robots.txt HTTP/1.1"), fromFile);
}

TEST_F(builtinFileTest, TheBuiltInIconIsOneSixteenPixelImageWithAPalette)
{
    const std::string reply = fetch("GET /favicon.ico HTTP/1.1");
    const std::string header = "HTTP/1.1 200 OK\r\nContent-Type:image/x-icon\r\nConnection:close\r\n"
                               "Content-Length:1406\r\n\r\n";
    ASSERT_EQ(reply.substr(0, header.size()), header);
    const std::string icon = reply.substr(header.size());
    ASSERT_EQ(icon, text(builtinContent::favicon()));
    // Checked with ASSERT, because the reads below index into the icon and must not run past its
    // end.
    ASSERT_EQ(icon.size(), 1406u);
    // Icon files store numbers low byte first. The cast to unsigned char keeps bytes from 0x80 up
    // from being sign-extended and filling the higher bits.
    auto le16 = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(icon[at])) |
                                        static_cast<unsigned>(static_cast<unsigned char>(icon[at + 1])) << 8; };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    EXPECT_EQ(le16(0), 0u);
    EXPECT_EQ(le16(2), 1u);      // an icon
    EXPECT_EQ(le16(4), 1u);      // one image
    EXPECT_EQ(icon[6], 16);
    EXPECT_EQ(icon[7], 16);
    EXPECT_EQ(le16(12), 8u);     // bits per pixel
    // 40 bytes of bitmap header, 256 palette entries of 4 bytes, 256 pixels of one byte and 16
    // mask rows of 4 bytes make 1384. With the 22 bytes before the image that is the full 1406.
    EXPECT_EQ(le32(14), 1384u);  // image bytes
    EXPECT_EQ(le32(18), 22u);    // image offset
    EXPECT_EQ(le32(22), 40u);    // bitmap header
    EXPECT_EQ(le32(30), 32u);    // colour rows and mask rows
}

TEST_F(builtinFileTest, AnIconFileIsServedWithTheConfiguredType)
{
    g_config.setOption("faviconfilemimetype", "image/png");
    // The contents are not an image, so the reply shows that the type comes from the option alone.
    configure("faviconfile", "icon.png", "PNGDATA");
    EXPECT_EQ(fetch("GET /favicon.ico HTTP/1.1"),
              "HTTP/1.1 200 OK\r\nContent-Type:image/png\r\nConnection:close\r\nContent-Length:7\r\n\r\nPNGDATA");
}

TEST_F(builtinFileTest, StyleSheets)
{
    EXPECT_EQ(fetch("GET /index.css HTTP/1.1"), withLength("text/css", text(builtinContent::styleSheetV2())));
    EXPECT_EQ(builtinContent::styleSheetV2().size(), 676u);
    // A name for the other built-in sheet, not a path. The caches are not cleared in between, so
    // the built-in sheet served first must not have been kept.
    g_config.setOption("admincssfile", "v1");
    EXPECT_EQ(fetch("GET /index.css HTTP/1.1"), withLength("text/css", text(builtinContent::styleSheetV1())));
    EXPECT_EQ(builtinContent::styleSheetV1().size(), 576u);
    // Both sheets must have each of these classes, so that switching between them leaves none
    // without a style. The search is for plain text, so a longer name with the same beginning
    // would match too.
    for (const char *name : {"default", "sd", "st", "logo", "tsp", "thr", "ent", "inp", "tll", "ltv", "tnl"}) {
        EXPECT_NE(builtinContent::styleSheetV1().find(utf8(std::string(".") + name)), utf8::npos) << name;
        EXPECT_NE(builtinContent::styleSheetV2().find(utf8(std::string(".") + name)), utf8::npos) << name;
    }
    EXPECT_NE(builtinContent::styleSheetV2().find(utf8(".submit")), utf8::npos);
}

TEST_F(builtinFileTest, AStyleSheetFileUpToItsFirstZeroByte)
{
    // Seven bytes are written but only the three before the zero are served, and the length in the
    // reply has to agree with that.
    configure("admincssfile", "site.css", std::string("a{}\0b{}", 7));
    EXPECT_EQ(fetch("GET /index.css HTTP/1.1"), withLength("text/css", "a{}"));
}

TEST_F(builtinFileTest, AnEmptyStyleSheetFileGivesTheBuiltInOneAMissingOneIsTriedAgain)
{
    configure("admincssfile", "empty.css", "");
    EXPECT_EQ(fetch("GET /index.css HTTP/1.1"), withLength("text/css", text(builtinContent::styleSheetV2())));

    // Drops the option as well as the cache, so the second half starts as a new test would.
    clearCaches();
    const std::string path = (m_dir.path() / "later.css").string();
    g_config.setOption("admincssfile", path);
    EXPECT_EQ(fetch("GET /index.css HTTP/1.1"), withLength("text/css", text(builtinContent::styleSheetV2())));
    // The same path now exists. Had the fallback been cached, this sheet would not be seen until
    // the caches were cleared.
    testSupport::writeFile(path, "b{}");
    EXPECT_EQ(fetch("GET /index.css HTTP/1.1"), withLength("text/css", "b{}"));
}

TEST_F(builtinFileTest, CrossDomainPolicyIsReadForEveryRequest)
{
    g_config.setOption("flashpolicyfile", (m_dir.path() / "crossdomain.xml").string());
    EXPECT_EQ(fetch("GET /crossdomain.xml HTTP/1.1"), "HTTP/1.1 404 Not Found\r\n\r\n");
    const std::string path = configure("flashpolicyfile", "crossdomain.xml", "<cross-domain-policy/>");
    // The query after the path does not keep the policy from being found.
    EXPECT_EQ(fetch("GET /crossdomain.xml?sid=4 HTTP/1.1"), withLength("text/xml", "<cross-domain-policy/>"));
    testSupport::writeFile(path, std::string("<p/>\0rest", 9));
    EXPECT_EQ(fetch("GET /crossdomain.xml HTTP/1.1"), withLength("text/xml", "<p/>"));
    // An empty file is treated like a missing one, since this path has no built-in content to send
    // instead.
    testSupport::writeFile(path, "");
    EXPECT_EQ(fetch("GET /crossdomain.xml HTTP/1.1"), "HTTP/1.1 404 Not Found\r\n\r\n");
}

// Neither may hold up the runner or its memory: a FIFO would block in open()
// until some writer came, a huge file would be read whole.
TEST_F(builtinFileTest, FilesTooLargeOrNotRegularAreNotServed)
{
    configure("robotstxtfile", "huge.txt", std::string(builtinFiles::maxFileBytes + 1, 'x'));
    EXPECT_EQ(fetch("GET /robots.txt HTTP/1.1"), robotsDefault);

    const std::string fifo = (m_dir.path() / "policy.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    g_config.setOption("flashpolicyfile", fifo);
    // With no writer on the FIFO, an open that waits would hang this fetch, so getting any reply
    // is part of the check.
    EXPECT_EQ(fetch("GET /crossdomain.xml HTTP/1.1"), "HTTP/1.1 404 Not Found\r\n\r\n");
    g_config.setOption("robotstxtfile", fifo);
    EXPECT_EQ(fetch("GET /robots.txt HTTP/1.1"), robotsDefault);
}

} // namespace
