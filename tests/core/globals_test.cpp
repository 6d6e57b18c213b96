/*
 * Pins down small shared pieces of the server core: telling relay agents by their text, the canned
 * replies with their stored lengths, the stop flag and the log prefixes. These tests compare
 * return values and constants directly. The two relay tests at the end work through the log
 * instead: a logCapture records what the scheduled relay posts, and the test waits for those lines
 * or counts them. For that the capture has to exist before scheduleRelay is called.
 */
#include "core/globals.h"
#include "core/logPrefix.h"
#include "core/threadedRunner.h"
#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(IsRelayAgent, NamesTheProductButNotTheExactTesterText)
{
    // The word is matched in either case and anywhere in the text, even inside "xTarnWellx", while
    // the tester exception needs the whole text to be equal: one trailing blank already makes it a
    // relay again.
    const struct {
        const char *agent;
        bool relay;
    } cases[] = {
        {"tw_vive2 Halvane/2.1 Tarnwell 2.0.0.27", true},
        {"TARNWELL", true},
        {"xTarnWellx", true},
        {"tarnwell directory tester", false},
        {"Tarnwell Directory Tester", true},      // only the exact lower-case text is the tester
        {"tarnwell directory tester ", true},
        {"WinAmp/5.0", false},
        {"", false},
        {"tarnwel", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isRelayAgent(c.agent), c.relay) << '"' << c.agent << '"';
    EXPECT_TRUE(isRelayAgent(g_userAgentBase + "2.0.0.27"));
}

TEST(CannedReplies, StoredLengthsMatchTheTexts)
{
    EXPECT_EQ(MSG_INVALID_PASSWORD_LEN, 18);
    EXPECT_EQ(MSG_SOURCE_OK_LEN, 20);
    EXPECT_EQ(MSG_HTTP_200_HTML_LEN, 43);
    EXPECT_EQ(MSG_HTTP_404_LEN, 26);
    EXPECT_EQ(MSG_HTTP_503_LEN, 37);
    const struct {
        const char *text;
        int length;
    } stored[] = {
        {MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN}, {MSG_SOURCE_OK, MSG_SOURCE_OK_LEN},
        {MSG_HTTP_401, MSG_HTTP_401_LEN},                 {MSG_HTTP_200_HTML, MSG_HTTP_200_HTML_LEN},
        {MSG_HTTP_404, MSG_HTTP_404_LEN},                 {MSG_HTTP_503, MSG_HTTP_503_LEN},
        {MSG_HVAN20_OK, MSG_HVAN20_OK_LEN},               {MSG_HVAN21_OK, MSG_HVAN21_OK_LEN},
        {MSG_HTTP_302, MSG_HTTP_302_LEN},
    };
    // strlen leaves out the closing NUL, so a stored length must too: the 404 text has 22 visible
    // characters and two CRLF pairs, which makes 26.
    for (const auto &s : stored)
        EXPECT_EQ(static_cast<size_t>(s.length), std::strlen(s.text)) << s.text;
}

TEST(CannedReplies, ExactBytes)
{
    EXPECT_STREQ(MSG_HTTP_404, "HTTP/1.1 404 Not Found\r\n\r\n");
    EXPECT_STREQ(MSG_HTTP_503, "HTTP/1.1 503 Server limit reached\r\n\r\n");
    EXPECT_STREQ(MSG_HTTP_401, "HTTP/1.0 401 Unauthorized\r\nServer:Tarnwell Velno\r\n"
                               "WWW-authenticate:basic realm=\"Tarnwell Server\"\r\nContent-type:text/html\r\n\r\n");
    EXPECT_STREQ(MSG_ICY_401, "ICY 401 Service Unavailable\r\nicy-notice1:<BR>Tarnwell Velnomar/posix(bsd) v^<BR>\r\n"
                              "icy-notice2:The resource requested is currently unavailable<BR>\r\n\r\n");
    // The ICY 200 start ends after its second notice line: headers follow.
    const std::string icy200 = MSG_ICY_200;
    EXPECT_EQ(icy200.rfind("ICY 200 OK\r\nicy-notice1:<BR>This stream requires <a href=\"", 0), 0u);
    const std::string tail = "\">Lunaplay</a><BR>\r\nicy-notice2:Tarnwell Velnomar/posix(bsd) v^<BR>\r\n";
    // Stops the test on a text that is too short, since the unsigned subtraction below would wrap
    // around.
    ASSERT_GT(icy200.size(), tail.size());
    EXPECT_EQ(icy200.substr(icy200.size() - tail.size()), tail);
    EXPECT_EQ(icy200.find("\r\n\r\n"), std::string::npos);
    const std::string hvan20 = MSG_HVAN20_OK;
    // Both numbers are still %d here, so MSG_HVAN20_OK_LEN, compared with strlen above, counts the
    // placeholders and not the digits of a filled-in reply.
    EXPECT_NE(hvan20.find("\r\nHalvane-Max-Msg:%d\r\nHalvane-SID:%d\r\n"), std::string::npos);
}

TEST(SafeStrLen, CountsBytesBeforeTheNul)
{
    EXPECT_EQ(safeStrLen(nullptr), 0);
    EXPECT_EQ(safeStrLen(""), 0);
    EXPECT_EQ(safeStrLen("abc"), 3);
    EXPECT_EQ(safeStrLen("ab\0cd"), 2);
}

TEST(StopFlag, SetAndRead)
{
    EXPECT_FALSE(stopRequested());
    setStopRequested(true);
    EXPECT_TRUE(stopRequested());
    // The flag outlives this test, so it has to be cleared for whatever runs later in the same
    // process.
    setStopRequested(false);
    EXPECT_FALSE(stopRequested());
}

TEST(Identity, UserAgentBase)
{
    EXPECT_EQ(g_userAgentBase, "tw_vive2 Halvane/2.1 Tarnwell ");
}

TEST(LogPrefix, SourceAndDestinationTags)
{
    const uniString::utf8 peer("192.168.0.7");
    EXPECT_EQ(addrPortString(peer, 51234), "192.168.0.7:51234");
    EXPECT_EQ(srcLogPrefix(peer, 51234), "[SRC 192.168.0.7:51234]");
    EXPECT_EQ(srcLogPrefix(peer, 51234, 1), "[SRC 192.168.0.7:51234 sid=1]");
    EXPECT_EQ(dstLogPrefix(uniString::utf8("host.example"), 80), "[DST host.example:80]");
    EXPECT_EQ(dstLogPrefix(uniString::utf8("host.example"), 80, 2147483647u),
              "[DST host.example:80 sid=2147483647]");
}

} // namespace

namespace {

// An upstream on loopback that refuses: the attempt fails at once.
config::streamConfig relayedStream(int port)
{
    return config::streamConfig(2, "", "", "http://127.0.0.1:" + std::to_string(port) + "/live", 0, "", "", "", true,
                                true);
}

TEST(ScheduleRelay, StartsARelayTaskOnARunner)
{
    coretest::logCapture log;
    coretest::optionScope options{{"relaydebug", "1"}, {"relayconnectretries", "1"}};
    const int port = testSockets::loopbackListener().port;   // closed again at once
    const std::string prefix = "[127.0.0.1:" + std::to_string(port) + "/live]";
    {
        // The inner block destroys the runner while the capture is still alive. The runner is
        // started first because a relay scheduled without one is dropped, as the next test shows.
        threadedRunner runner;
        runner.start();
        scheduleRelay(relayedStream(port));
        EXPECT_TRUE(log.waitFor("I " + prefix + " Connecting as relay."));
        EXPECT_TRUE(log.waitFor("E " + prefix + " Connection refused"));
        // Waiting for this line before stop shows that the refused relay ended by itself and not
        // because its runner was stopped.
        EXPECT_TRUE(log.waitFor("D ~protocol_relay"));
        runner.stop(true);
        runner.join();
    }
    EXPECT_EQ(log.count("D protocol_relay"), 1u);
}

TEST(ScheduleRelay, WithoutARunnerTheRelayIsDropped)
{
    coretest::logCapture log;
    coretest::optionScope options{{"relaydebug", "1"}};
    scheduleRelay(relayedStream(1));
    // count posts its marker after scheduleRelay has returned, so the lines of that call are in
    // the list without a separate wait.
    EXPECT_EQ(log.count("D ~protocol_relay"), 1u);
}

} // namespace
