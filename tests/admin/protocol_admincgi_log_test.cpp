// The log view: the file escaped piece by piece, the refusals, and the tail
// that follows the file until its viewer leaves.
#include "admin/adminPages.h"
#include "config/credentialMap.h"
#include "tests/admin/adminTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace admintest;

namespace {

class LogView : public ::testing::Test {
protected:
    LogView() { load(""); }
    ~LogView() override
    {
        passwordAuthMap.replace({});
        adminPasswordAuthMap.replace({});
        g_config.clearAllOptions();
    }

    // The log file key is read from the file only.
    void load(const std::string &extra)
    {
        g_config.clearAllOptions();
        const auto file = m_dir.writeFile("log.conf", "password=src\nadminpassword=adm\nlogfile=" + m_log.string()
                                                          + "\n" + extra);
        ASSERT_TRUE(g_config.load(file.string()));
        config::setupPasswords(g_config.getStreamConfigs());
    }

    void writeLog(const std::string &content) { testSupport::writeFile(m_log, content); }
    void appendLog(const std::string &content)
    {
        std::ofstream out(m_log, std::ios::app | std::ios::binary);
        out << content;
    }

    static std::string page(std::uint32_t sid, bool tail, const std::string &inside)
    {
        return uniString::toStdString(adminPages::logPageHead(sid, tail)) + inside + adminPages::logPageTail;
    }

    testSupport::tempDir m_dir;
    std::filesystem::path m_log = m_dir.path() / "server.log";
};

TEST_F(LogView, AnEmptyLogIsTheFrameAlone)
{
    writeLog("");
    EXPECT_EQ(answer("GET /admin.cgi?pass=adm&mode=viewlog&sid=1 HTTP/1.1"), page(1, false, ""));
}

// Escaping replaces ASCII characters only, so a piece boundary inside a
// UTF-8 sequence passes its bytes through; NUL bytes are skipped wherever
// they are, never cutting the rest of a piece.
TEST_F(LogView, TheFileIsEscapedPieceByPiece)
{
    const std::string before(1023, 'x');
    writeLog(before + "\xC3\xA9<i>&\n" + std::string("\0\0tab\there\0'\"\n", 15) + std::string(3000, 'y'));
    EXPECT_EQ(answer("GET /admin.cgi?pass=adm&mode=viewlog&sid=1 HTTP/1.1"),
              page(1, false,
                   before + "\xC3\xA9&lt;i&gt;&amp;\ntab\there&apos;&quot;\n" + std::string(3000, 'y')));
}

TEST_F(LogView, RefusalsAreShownInTheFrame)
{
    load("streamid_2=2\nstreamadminpassword_2=adm2\n");
    EXPECT_EQ(answer("GET /admin.cgi?pass=adm2&mode=viewlog&sid=2 HTTP/1.1"),
              page(2, false, "Viewing Not Allowed With Current Permissions"));
    EXPECT_EQ(answer("GET /admin.cgi?pass=adm&mode=viewlog&sid=1 HTTP/1.1"), page(1, false, "Log File Not Found"));
}

TEST_F(LogView, TailFollowsTheFileUntilTheViewerLeaves)
{
    writeLog("first line\n");
    exchange tail(request("GET /admin.cgi?pass=adm&mode=viewlog&viewlog=tail&sid=1 HTTP/1.1"));
    const std::string head = uniString::toStdString(adminPages::logPageHead(1, true));
    EXPECT_EQ(tail.step(), head + "first line\n");
    appendLog("<later>\n");
    EXPECT_EQ(tail.step(), "&lt;later&gt;\n");
    EXPECT_EQ(tail.step(), "");
    EXPECT_FALSE(tail.finished());
    // A rotation moves the file away: the tail follows the new one.
    std::filesystem::rename(m_log, m_dir.path() / "server_1.log");
    writeLog("after rotation\n");
    EXPECT_EQ(tail.step(), "after rotation\n");
    tail.closePeer();
    tail.step();
    EXPECT_TRUE(tail.finished()) << "a tail whose viewer left ends without waiting for more log";
    EXPECT_EQ(tail.error(), "");
}

TEST_F(LogView, AViewerThatKeepsSendingCannotHoldTheTail)
{
    writeLog("line\n");
    exchange tail(request("GET /admin.cgi?pass=adm&mode=viewlog&viewlog=tail&sid=1 HTTP/1.1"));
    tail.step();
    tail.peerSends(std::string(64 * 1024, 'x'));
    tail.step();
    EXPECT_FALSE(tail.finished());
    // What a look at the viewer drops is bounded; the rest waits for the
    // next slice, so a viewer sending without pause cannot keep it going.
    EXPECT_GT(tail.unreadByHandler(), 0);
    tail.step();
    EXPECT_FALSE(tail.finished());
}

} // namespace
