// The real binary against careless and hostile peers: station texts that
// try to become script or extra metadata fields, log lines forged from
// metadata, clients that trickle their requests, password guessing, the
// default login blocks of common encoders, HTTP-speaking encoders on the
// port base, and the copies that interrupted saves leave behind.

#include "core/hvanMessage.h"
#include "platform/fileReplacement.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/loopbackPeers.h"
#include "tests/support/serverFixture.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace testSupport;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string sourcePassword = "sourcesecret"; // the support configuration's `password`
// Both answers are compared whole, so an additional header or a changed line end fails the tests.
const std::string sourceOk = "OK2\r\nicy-caps:11\r\n\r\n";
const std::string notImplemented = "HTTP/1.1 501 Not Implemented\r\nConnection:close\r\n\r\n";

size_t count(const std::string &text, const std::string &needle)
{
    // The search moves on by one character, not by the needle's length, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// ---- A framed (version 2) source.

std::string framed(uint16_t type, const std::string &payload)
{
    std::vector<uint8_t> out;
    formMessage(payload.data(), payload.size(), type, out);
    // Built from both iterators, since a message may hold zero bytes that would end a C string
    // early.
    return std::string(out.begin(), out.end());
}

std::string framedText(uint16_t type, const std::string &text)
{
    // The closing zero byte is part of the payload and is counted in its length: a text of 11
    // characters makes a payload of 12 bytes.
    return framed(type, text + std::string(1, '\0'));
}

// A metadata document in as many parts as it needs.
std::string framedMetadata(uint16_t type, const std::string &document)
{
    std::vector<uint8_t> out;
    formMetadataMessages(document.data(), document.size(), type, 16000, out, 1);
    return std::string(out.begin(), out.end());
}

// An encoder on one connection. start() has to come first, as it connects and logs in; send() and
// sendAudio() then use the same connection.
class framedSource {
public:
    // Logs in to the stream and asks for data transfer; the replies.
    std::string start(int port, int sid, const std::string &password)
    {
        if (!m_client.connect(port))
            return "no connection";
        std::string replies;
        // Login comes first, then the request for data transfer. Each message goes out only after
        // the reply to the one before has been read, so the replies line up with the requests.
        for (const std::string &message : {framedText(0x1001, "2:" + std::to_string(sid) + ":user:" + password),
                                           framed(0x1004, "")}) {
            // A failure returns the replies so far with a marker at the end, so a comparison with
            // the expected text also shows how far the login came.
            if (!m_client.send(message))
                return replies + "(send failed)";
            const auto head = m_client.readExactly(6, 5s);
            if (!head.ok())
                return replies + "(closed)";
            // The payload length is in bytes 4 and 5 of the head, high byte first: 0x01 0x02 gives
            // 258. Without the casts a byte above 0x7f could turn negative where char is signed.
            const size_t length = static_cast<unsigned char>(head.data[4]) << 8 | static_cast<unsigned char>(head.data[5]);
            // One more byte follows the payload. For "ACK:2:Allow" the length is 12: 13 bytes are
            // read and 11 kept, which drops the closing zero and that last byte. A length of 0 is
            // handled apart, because 0 - 1 would wrap round.
            const auto rest = m_client.readExactly(length + 1, 5s);
            replies += rest.data.substr(0, length > 0 ? length - 1 : 0) + "\n";
        }
        return replies;
    }
    bool send(const std::string &bytes) { return m_client.send(bytes); }
    // The counter gives each block a different pattern number, so successive blocks are not made
    // from the same arguments.
    bool sendAudio(size_t bytes) { return send(framed(0x7000, audioPattern(m_sent++, bytes))); }

private:
    rawClient m_client;
    uint32_t m_sent = 0;
};

// Tests change config first, then call start(), then connect sources and players, and finally
// judge what the players received and what the log holds. The helpers here poll with deadlines
// because the server works on its own time.
class Hardened : public serverTest {
protected:
    // Set in the constructor, so it is in place before a test body calls start().
    Hardened() { config.set("metainterval", "1000"); }

    // The logger writes on its own thread: the count of a text once it has
    // reached the expected one, or what it is after a few seconds.
    size_t logCount(const std::string &text, size_t expected)
    {
        size_t found = count(log(), text);
        // The wait ends as soon as the count reaches the expected one, but a larger count is
        // returned as it is: with 21 lines found where 20 are expected, the caller's comparison
        // fails.
        for (auto deadline = clock_type::now() + 5s; found < expected && clock_type::now() < deadline;
             found = count(log(), text))
            std::this_thread::sleep_for(20ms);
        return found;
    }

    // The whole answer to one request.
    std::string fetch(const std::string &request)
    {
        rawClient client;
        // A failed connection looks like an empty answer, which polling callers treat as "not
        // yet".
        if (!client.connect(port()) || !client.send(request))
            return "";
        // Reads until the server closes, so it suits only requests after which the connection is
        // closed.
        return client.readToClose(5s).data;
    }

    // A player of the stream's path, retried while the stream is still
    // being made (ICY 401).
    void openPlayer(icyListener &player, const std::string &path)
    {
        const auto deadline = clock_type::now() + 10s;
        for (;;) {
            const std::string head = player.open(port(), path, true, "HardenedPlayer");
            if (head.rfind("ICY 200", 0) == 0)
                return;
            player.close();
            // A fatal failure leaves only this helper, not the test, which is why callers wrap the
            // call in ASSERT_NO_FATAL_FAILURE.
            ASSERT_LT(clock_type::now(), deadline) << head;
            std::this_thread::sleep_for(50ms);
        }
    }

};

// ---- Texts from stations.

TEST_F(Hardened, StationUrlsThatAreNoWebAddressesStayText)
{
    ASSERT_NO_FATAL_FAILURE(start());
    icySource source;
    ASSERT_EQ(source.login(sourcePort(), sourcePassword), sourceOk);
    ASSERT_TRUE(source.sendHeaders({{"icy-name", "Evil"}, {"icy-url", "javascript:alert(3)"},
                                    {"icy-irc", "see irc://x.example/#a"}, {"icy-br", "128"},
                                    {"content-type", "audio/mpeg"}}));
    ASSERT_TRUE(source.sendAudio(audioPattern(1, 4000)));
    std::string status;
    // The page is fetched again until it shows the station's data. If that never happens, the last
    // page fails the checks below and is printed.
    for (auto deadline = clock_type::now() + 5s; clock_type::now() < deadline; std::this_thread::sleep_for(50ms)) {
        status = fetch("GET /index.html?sid=1 HTTP/1.0\r\n\r\n");
        if (status.find("Stream URL") != std::string::npos)
            break;
    }
    // Checked in pairs: the text must still be shown, but must not become the target of a link.
    EXPECT_NE(status.find("javascript:alert(3)"), std::string::npos) << status;
    EXPECT_EQ(status.find("href=\"javascript:"), std::string::npos) << status;
    EXPECT_NE(status.find("see irc://x.example/#a"), std::string::npos);
    EXPECT_EQ(status.find("href=\"see irc://"), std::string::npos);

    const std::string home = fetch("GET /home.html?sid=1 HTTP/1.0\r\n\r\n");
    // The redirect must go to an address that did not come from the station.
    EXPECT_EQ(home.rfind("HTTP/1.1 302 Found\r\n", 0), 0u) << home;
    EXPECT_NE(home.find("\r\nLocation: http://www.tarnwell.invalid/\r\n"), std::string::npos) << home;
    EXPECT_EQ(home.find("javascript"), std::string::npos);
}

// A title holding "';" cannot add fields to the player's metadata, and a
// malformed document cannot forge log lines or fill the log.
TEST_F(Hardened, TitlesCannotAddMetadataFieldsNorForgeLogLines)
{
    ASSERT_NO_FATAL_FAILURE(start());
    framedSource source;
    ASSERT_EQ(source.start(port(), 2, sourcePassword), "ACK:2:Allow\nACK:Data transfer mode\n");
    ASSERT_TRUE(source.sendAudio(2000));
    icyListener player;
    ASSERT_NO_FATAL_FAILURE(openPlayer(player, "/stream/2/"));

    // Copied as it is, this title would give the block three fields, each closed by "';", where a
    // block may have one.
    ASSERT_TRUE(source.send(framedMetadata(
        0x3902, "<metadata><TPE1>A3</TPE1><TIT2>T3';StreamUrl='http://evil.example/';X='</TIT2></metadata>")));
    const std::string forged = "\n2001-01-01 00:00:00\tI\tmsg:forged line";
    // The tag is never closed, and its name runs on into a line break and a text shaped like a log
    // line. The 100000 letters after it test that the log does not take over the whole document.
    ASSERT_TRUE(source.send(framedMetadata(0x3901, "<metadata><broken" + forged + std::string(100000, 'z'))));
    // These 40000 bytes are more than the 30000 the player reads below, so it does not run dry.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(source.sendAudio(1000));

    ASSERT_TRUE(player.readAudio(30000, 10s)) << player.parseError();
    bool seen = false;
    for (const auto &block : player.blocks()) {
        // A block without text carries no title, so there is nothing to check in it.
        if (block.text.empty())
            continue;
        SCOPED_TRACE(block.text);
        EXPECT_EQ(block.text.rfind("StreamTitle='", 0), 0u);
        // Together with the check of the last two characters, this shows that the only closing
        // "';" stands at the very end.
        EXPECT_EQ(count(block.text, "';"), 1u) << "the block holds more than its one field";
        EXPECT_EQ(block.text.substr(block.text.size() - 2), "';");
        seen = seen || block.text.find("A3 - T3") != std::string::npos;
    }
    // Without this the loop would also pass if every block were empty.
    EXPECT_TRUE(seen) << "the title never arrived";

    // The error has to be in the log before its lines are examined, or the search for forged ones
    // could pass too early.
    ASSERT_TRUE(waitForLog("metadata conversion error")) << log();
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.rfind("2001-01-01", 0), 0u) << "a forged line";
        EXPECT_LT(line.size(), 8192u) << "a log line of " << line.size() << " bytes";
    }
}

// ---- Trickling clients.

TEST_F(Hardened, TricklingClientsAreCutAtTheDeadlineWhilePlayersAreServed)
{
    constexpr int timeoutSeconds = 4;
    // Many connections at once, so that serving the player is tested while they are all held open.
    constexpr size_t slowClients = 300;
    config.set("autodumpsourcetime", std::to_string(timeoutSeconds));
    ASSERT_NO_FATAL_FAILURE(start());

    icySource source;
    ASSERT_EQ(source.login(sourcePort(), sourcePassword), sourceOk);
    ASSERT_TRUE(source.sendHeaders({{"icy-name", "Steady"}, {"icy-br", "128"}, {"content-type", "audio/mpeg"}}));
    std::atomic<bool> feeding{true};
    // Keeps the stream supplied from its own thread while the main one is busy with the slow
    // clients. It ends when feeding turns false or a send fails, and is joined at the end of the
    // test.
    std::thread feeder([&] {
        for (uint32_t i = 0; feeding && source.sendAudio(audioPattern(i, 2000)); ++i)
            std::this_thread::sleep_for(20ms);
    });

    // From 127.0.0.2, so that the players' address is not the one capped.
    std::vector<int> slow;
    for (size_t i = 0; i < slowClients; ++i) {
        const int fd = connectFrom("127.0.0.2", port());
        ASSERT_GE(fd, 0) << "connection " << i;
        slow.push_back(fd);
    }
    const auto opened = clock_type::now();
    // Seconds from opening to closing for each connection; -1 means it is still open.
    std::vector<double> closedAfter(slow.size(), -1);
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: x\r\nUser-Agent: slow\r\n";
    size_t sentBytes = 0;
    icyListener player;
    bool playerOpened = false;
    // Runs four seconds past the deadline, so a connection that is cut late is still seen and
    // timed. At one byte each half second a client sends about 16 of the request's 53 bytes, so no
    // request is ever complete.
    while (clock_type::now() - opened < std::chrono::seconds(timeoutSeconds + 4)) {
        for (size_t i = 0; i < slow.size(); ++i) {
            if (closedAfter[i] >= 0)
                continue;
            if (closedByServer(slow[i])) {
                closedAfter[i] = std::chrono::duration<double>(clock_type::now() - opened).count();
                continue;
            }
            ::send(slow[i], request.data() + sentBytes % request.size(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        // Moved on once per round, not per client: in one round all open connections send the same
        // byte of the request.
        ++sentBytes;
        // After one second the slow connections are still within their deadline, so the player has
        // to get in beside them.
        if (!playerOpened && clock_type::now() - opened > 1s) {
            ASSERT_NO_FATAL_FAILURE(openPlayer(player, "/stream/1/"));
            playerOpened = true;
        }
        std::this_thread::sleep_for(500ms);
    }
    feeding = false;

    // Opened together, they were young together: none is capped, each is
    // cut at its deadline.
    size_t stillOpen = 0;
    for (size_t i = 0; i < slow.size(); ++i) {
        if (closedAfter[i] < 0) {
            ++stillOpen;
        } else {
            // With a timeout of 4 the accepted span is 2.5 to 6.5 seconds. Closings are noticed
            // only twice a second, and the clock starts after the last connection was opened, so
            // an exact time cannot be asked for.
            EXPECT_GT(closedAfter[i], timeoutSeconds - 1.5) << "connection " << i << " was closed early";
            EXPECT_LT(closedAfter[i], timeoutSeconds + 2.5) << "connection " << i << " outlived the deadline";
        }
        ::close(slow[i]);
    }
    EXPECT_EQ(stillOpen, 0u) << "trickling connections still open after the deadline";

    ASSERT_TRUE(playerOpened);
    EXPECT_TRUE(player.readAudio(20000, 5s)) << "the player was not served: " << player.audio().size() << " bytes";
    feeder.join();
}

// ---- Password guessing.

TEST_F(Hardened, RepeatedWrongSourcePasswordsLockTheAddressOut)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // All guesses are sent before the first answer is read, so they are pending together. Read one
    // by one, each delay would add to the next.
    std::vector<std::unique_ptr<rawClient>> guesses;
    const auto sent = clock_type::now();
    for (int i = 0; i < 20; ++i) {
        guesses.push_back(std::make_unique<rawClient>());
        ASSERT_TRUE(guesses.back()->connect(sourcePort()));
        ASSERT_TRUE(guesses.back()->send("guess" + std::to_string(i) + "\r\n"));
    }
    for (auto &guess : guesses) {
        const auto answer = guess->readToClose(5s);
        EXPECT_EQ(answer.data, "invalid password\r\n");
    }
    // Measured from before the first guess to after the last answer, so it shows that the refusals
    // were held back.
    EXPECT_GE(clock_type::now() - sent, 400ms) << "wrong passwords were answered at once";

    // Now even the right password is refused, on both protocols.
    icySource right;
    EXPECT_EQ(right.login(sourcePort(), sourcePassword), "invalid password\r\n");
    framedSource framedRight;
    // The login is denied and the connection closed, so the second message of start() gets no
    // reply and leaves the "(closed)" mark.
    EXPECT_EQ(framedRight.start(port(), 1, sourcePassword), "NAK:2:Deny\n(closed)");
    EXPECT_TRUE(waitForLog("20 failed source logins from 127.0.0.1 within 60 seconds.")) << log();
    // One line for the lockout, however many attempts follow it.
    EXPECT_EQ(logCount("20 failed source logins from 127.0.0.1", 1), 1u);
    // Still 20 and not 22: the two refused logins with the right password add no such line.
    EXPECT_EQ(logCount("connection denied. Bad password.", 20), 20u) << "the locked-out attempts are not logged";
}

// ---- Encoders as they come.

struct encoderCase {
    const char *name;
    std::string login;   // the password line and the header block, as the encoder sends them
};

// The first block ends its lines with a bare line feed, the second with carriage return and line
// feed; both have to be understood. Both leave icy-aim, icy-icq and icy-irc empty, which the log
// counts at the end rely on.
const encoderCase encoders[] = {
    {"libshout", sourcePassword + "\nicy-name:no name\nicy-url:http://www.example.com/\nicy-irc:\nicy-aim:\n"
                                  "icy-icq:\nicy-pub:0\nicy-genre:Misc\nicy-br:0\n\n"},
    {"liquidsoap", sourcePassword + "\r\nicy-reset:1\r\nicy-aim:\r\nicy-icq:\r\nicy-br:128\r\nicy-pub:1\r\n"
                                    "icy-irc:\r\nicy-name:sc#1\r\ncontent-type:audio/mpeg\r\n\r\n"},
};

TEST_F(Hardened, DefaultLoginBlocksOfCommonEncodersStream)
{
    config.set("tarnwellsourcedebug", "1");
    ASSERT_NO_FATAL_FAILURE(start());
    for (const encoderCase &encoder : encoders) {
        SCOPED_TRACE(encoder.name);
        rawClient client;
        ASSERT_TRUE(client.connect(sourcePort()));
        ASSERT_TRUE(client.send(encoder.login));
        EXPECT_EQ(client.readUntil("\r\n\r\n", 5s).data, sourceOk);
        ASSERT_TRUE(client.send(audioPattern(7, 3000)));
        icyListener player;
        ASSERT_NO_FATAL_FAILURE(openPlayer(player, "/stream/1/"));
        // Sends 20000 bytes, twice what the player is asked to read.
        for (uint32_t i = 0; i < 20; ++i)
            ASSERT_TRUE(client.send(audioPattern(i, 1000)));
        EXPECT_TRUE(player.readAudio(10000, 5s)) << player.audio().size() << "\n" << log();
        player.close();
        client.close();
        // Both encoders use stream 1, so the first has to be gone from the statistics before the
        // next one logs in.
        for (auto deadline = clock_type::now() + 5s;
             fetch("GET /stats?sid=1 HTTP/1.0\r\n\r\n").find("<STREAMSTATUS>0<") == std::string::npos &&
             clock_type::now() < deadline;)
            std::this_thread::sleep_for(50ms);
    }
    // The stored values: the three named fields their defaults, the others empty.
    EXPECT_EQ(logCount(" icy header [icy-aim:]", 2), 2u) << log();
    EXPECT_EQ(logCount(" icy header [icy-icq:]", 2), 2u);
    EXPECT_EQ(logCount(" icy header [icy-irc:N/A]", 2), 2u);
    EXPECT_EQ(count(log(), "Bad icy header string"), 0u);
}

TEST_F(Hardened, HttpRequestsOfOtherMethodsGetNotImplemented)
{
    // Begins like a request line, so the server cannot tell a password from a request by its first
    // word alone; the login at the end tests this.
    config.set("password", "PUT my song on");
    ASSERT_NO_FATAL_FAILURE(start());
    // Each port gets one PUT, one TLS probe and one plain OPTIONS request. Over both ports that
    // makes the four 501 lines and two TLS lines counted below.
    for (const int onPort : {port(), sourcePort()}) {
        rawClient put;
        ASSERT_TRUE(put.connect(onPort));
        // ffmpeg's way: the head, then the audio at once.
        ASSERT_TRUE(put.send("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Type: audio/mpeg\r\n\r\n" +
                             audioPattern(1, 20000)));
        // Ends the sending side only; the answer can still be read.
        put.shutdownWrite();
        EXPECT_EQ(put.readToClose(5s).data, notImplemented);
        // libshout's TLS probe ends without an answer: it then goes on in
        // plain text. An OPTIONS request without it is refused as PUT is.
        rawClient probe;
        ASSERT_TRUE(probe.connect(onPort));
        ASSERT_TRUE(probe.send("OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(onPort) +
                               "\r\nUser-Agent: libshout/2.4.6\r\nConnection: Upgrade\r\nUpgrade: TLS/1.0\r\n\r\n"));
        const auto silence = probe.readToClose(5s);
        // Empty data alone could also mean a reset or a timeout, so the orderly close is checked
        // as well.
        EXPECT_TRUE(silence.ok()) << "closed in an orderly way, not reset";
        EXPECT_EQ(silence.data, "");
        rawClient options;
        ASSERT_TRUE(options.connect(onPort));
        ASSERT_TRUE(options.send("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
        options.shutdownWrite();
        EXPECT_EQ(options.readToClose(5s).data, notImplemented);
    }
    EXPECT_EQ(logCount("requests are not served here. Answered 501 Not Implemented.", 4), 4u) << log();
    EXPECT_EQ(logCount("OPTIONS request asks to upgrade to TLS, which is not offered here.", 2), 2u);
    // None of the requests may be taken for a password line.
    EXPECT_EQ(count(log(), "Bad password"), 0u);

    // A password that starts with a word still logs in.
    icySource source;
    EXPECT_EQ(source.login(sourcePort(), "PUT my song on"), sourceOk);
}

// ---- Interrupted saves.

TEST_F(Hardened, CopiesLeftByInterruptedSavesAreRemovedAtStartUp)
{
    // Taken from the server's own header, so the names below follow the marker if it changes.
    const std::string marker = replacementMarker;
    const std::filesystem::path conf = dir.path() / "test.conf";
    // One copy for each of four files: the configuration, its backup, the ban list and the
    // reserved list.
    const std::vector<std::filesystem::path> stale = {
        dir.path() / ("test.conf" + marker + "a1b2c3"),
        dir.path() / ("test.conf.backup" + marker + "Zz9Yy8"),
        std::filesystem::path(config.value("banfile") + marker + "qwerty"),
        std::filesystem::path(config.value("ripfile") + marker + "123456"),
    };
    // Written before start(), as the removal happens while the server starts.
    for (const auto &file : stale)
        writeFile(file, "password=old\n");
    // Shares the beginning of the name but lacks the marker, so it has to survive.
    const std::filesystem::path unrelated = dir.path() / "test.conf.keepme";
    writeFile(unrelated, "x");
    ASSERT_NO_FATAL_FAILURE(start());
    // The removal is awaited in the log before the directory is examined.
    EXPECT_TRUE(waitForLog("left by an interrupted save")) << log();
    for (const auto &file : stale)
        EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_TRUE(std::filesystem::exists(unrelated));
    // Each of the four files gets its own line reporting one copy, rather than one line for all.
    EXPECT_EQ(logCount("[MAIN] Removed 1 unfinished copies of `", 4), 4u) << log();
}

} // namespace
