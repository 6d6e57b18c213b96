// Intro and backup files on the real binary: they go out at the stream's bit
// rate after a short burst, so a player stays at the live edge and gets the
// source again as soon as it returns; and players that leave while their
// stream has no source are gone at once, not after the send time-out.

#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using namespace testSupport;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string sourcePassword = "sourcesecret";
const std::string sourceOk = "OK2\r\nicy-caps:11\r\n\r\n";
// 32 kbit/s: 4000 bytes a second.
constexpr double bytesPerSecond = 4000;
// The `icy-br` of 32 has to match `bytesPerSecond`: 32 kbit/s is 32000 / 8 = 4000 bytes a second,
// the rate the window checks expect.
const std::vector<std::pair<std::string, std::string>> stationHeaders = {
    {"icy-name", "Paced"}, {"content-type", "audio/mpeg"}, {"icy-pub", "0"}, {"icy-br", "32"}};

double secondsSince(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// The audio a player had at times after a start.
struct sample {
    double seconds;
    // A running total of all audio the player holds, including what came before the start, so only
    // differences between samples measure a rate.
    size_t bytes;
};

// Asking for one byte more than the player already holds ends each wait at the next arrival or
// after 50 ms. The result is ignored because a wait without audio is a valid sample too: it
// repeats the old total and so records the gap.
std::vector<sample> sampleAudio(icyListener &player, clock_type::time_point start, double seconds)
{
    std::vector<sample> samples;
    while (secondsSince(start) < seconds) {
        player.readAudio(player.audio().size() + 1, 50ms);
        samples.push_back({secondsSince(start), player.audio().size()});
    }
    return samples;
}

// The bytes a player had at a time (the last sample not after it).
size_t bytesAt(const std::vector<sample> &samples, double seconds)
{
    // Stays 0 when no sample is early enough. The last match wins, which relies on the samples
    // being in time order, as `sampleAudio` appends them.
    size_t bytes = 0;
    for (const sample &s : samples)
        if (s.seconds <= seconds)
            bytes = s.bytes;
    return bytes;
}

// Every 5 s window that starts 1 s or later and ends by `until` carries the
// stream's rate within 25 %.
void expectStreamRate(const std::vector<sample> &samples, double until)
{
    // The first second is left out because it may hold the burst. With `until` at 7.0 the windows
    // start at 1.0, 1.25, 1.5, 1.75 and 2.0; steps of 0.25 are exact in binary, so the last one,
    // ending exactly at 7.0, is not lost to rounding.
    for (double from = 1.0; from + 5.0 <= until; from += 0.25) {
        const double got = double(bytesAt(samples, from + 5.0) - bytesAt(samples, from));
        // Five seconds are 20000 bytes, so a window passes with 15000 to 25000.
        EXPECT_GE(got, 0.75 * 5 * bytesPerSecond) << "window from " << from << " s";
        EXPECT_LE(got, 1.25 * 5 * bytesPerSecond) << "window from " << from << " s";
    }
}

class PacedFiles : public ::testing::Test {
protected:
    PacedFiles() : config(dir.path()) { config.set("screenlog", "0"); }

    void TearDown() override
    {
        stopSending();
        // A test that failed before `start()` has no server to stop.
        if (!server)
            return;
        const auto status = server->stop(SIGTERM, 20s);
        EXPECT_TRUE(status && status->exitedWith(0)) << "the server did not stop cleanly\n" << server->stderrText();
    }

    int port() const { return config.portBase(); }
    std::string log() const { return readFile(config.logFile()); }

    // Writes the configuration as it stands now, so a test makes its `config.set` calls first.
    // Players use the port base and sources the port above it; both must listen. `FAIL` leaves
    // only this function, which is why callers wrap it in `ASSERT_NO_FATAL_FAILURE`.
    void start()
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        if (!waitForListening(port(), 10s) || !waitForListening(port() + 1, 5s))
            FAIL() << "the server does not listen on " << port() << "\n" << log();
    }

    void connectSource(icySource &source)
    {
        ASSERT_EQ(source.login(port() + 1, sourcePassword), sourceOk);
        ASSERT_TRUE(source.sendHeaders(stationHeaders));
    }

    // Tries again for up to 10 s, since the stream may not answer 200 right after its source has
    // connected. Each refused connection is closed before the next try.
    void openPlayer(icyListener &player)
    {
        const auto deadline = clock_type::now() + 10s;
        for (;;) {
            const std::string head = player.open(port(), "/stream/1/", false, "PacedPlayer");
            if (head.rfind("ICY 200 OK\r\n", 0) == 0)
                return;
            ASSERT_LT(clock_type::now(), deadline) << "no stream: " << head;
            player.close();
            std::this_thread::sleep_for(50ms);
        }
    }

    // Feeds the source at the stream's rate, a quarter second at a time,
    // from a thread of its own.
    void sendAtTheRate(icySource &source, uint32_t seed)
    {
        // Set before the thread exists; otherwise its loop could read false and end without
        // sending anything.
        m_sending = true;
        m_sender = std::thread([this, &source, seed] {
            uint32_t piece = 0;
            auto next = clock_type::now();
            while (m_sending) {
                // Each piece is 1000 bytes with a seed of its own, so a test can tell from the
                // audio which piece it received. A failed send ends the thread.
                if (!source.sendAudio(audioPattern(seed + piece++, size_t(bytesPerSecond / 4))))
                    return;
                // The next time is counted from the schedule, not from the end of the send, so
                // slow sends do not add up and lower the rate.
                next += 250ms;
                std::this_thread::sleep_until(next);
            }
        });
    }

    void stopSending()
    {
        m_sending = false;
        // A test that never fed a source has no thread here, and joining that would throw.
        if (m_sender.joinable())
            m_sender.join();
    }

    // Comes before `config`, whose constructor takes its path: members are built in the order of
    // declaration.
    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;

private:
    // Atomic because the test's thread clears it while the sending thread reads it.
    std::atomic<bool> m_sending{false};
    std::thread m_sender;
};

TEST_F(PacedFiles, BackupAtTheStreamRateThenTheSourceWithinTwoSecondsOfItsReturn)
{
    // 400000 bytes last 100 s at the stream's rate, far longer than the 7 s sampled.
    config.set("backupfile", dir.writeFile("backup.mp3", std::string(400000, '\xB5')).string());
    ASSERT_NO_FATAL_FAILURE(start());
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    const std::string live = audioPattern(1, 8000);
    ASSERT_TRUE(source.sendAudio(live));
    icyListener player;
    ASSERT_NO_FATAL_FAILURE(openPlayer(player));
    ASSERT_TRUE(player.readAudio(live.size(), 5s));

    source.connection().close();
    const size_t before = player.audio().size();
    const auto left = clock_type::now();
    const std::vector<sample> samples = sampleAudio(player, left, 7.0);
    EXPECT_GT(bytesAt(samples, 1.0), before) << "no backup after the source left";
    expectStreamRate(samples, 7.0);

    icySource again;
    ASSERT_NO_FATAL_FAILURE(connectSource(again));
    const auto returned = clock_type::now();
    // The search for live audio starts here, past everything received before the source returned.
    const size_t backupEnd = player.audio().size();
    sendAtTheRate(again, 100);
    const std::string first = audioPattern(100, size_t(bytesPerSecond / 4)).substr(0, 64);
    // Waits up to 5 s although 2 s is the limit, so late audio and missing audio fail with
    // different messages.
    while (player.audio().find(first, backupEnd) == std::string::npos && secondsSince(returned) < 5.0)
        player.readAudio(player.audio().size() + 1, 50ms);
    ASSERT_NE(player.audio().find(first, backupEnd), std::string::npos) << "the source's audio never came";
    EXPECT_LT(secondsSince(returned), 2.0);
}

TEST_F(PacedFiles, IntroAtTheStreamRateThenTheLiveAudio)
{
    // Ten seconds of intro at 4000 bytes a second.
    config.set("introfile", dir.writeFile("intro.mp3", std::string(40000, '\x49')).string());
    ASSERT_NO_FATAL_FAILURE(start());
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    sendAtTheRate(source, 500);

    icyListener player;
    // Taken before the player opens, so time spent on retries counts towards the 7 s and the 15 s
    // below.
    const auto joined = clock_type::now();
    ASSERT_NO_FATAL_FAILURE(openPlayer(player));
    const std::vector<sample> samples = sampleAudio(player, joined, 7.0);
    EXPECT_EQ(player.audio().find_first_not_of('\x49'), std::string::npos) << "live audio before the intro ended";
    expectStreamRate(samples, 7.0);

    // The third piece (seed 502), sent about half a second into the feed. Searching from byte
    // 40000 requires the whole intro to come before it.
    const std::string live = audioPattern(500 + 2, size_t(bytesPerSecond / 4)).substr(0, 64);
    while (player.audio().find(live) == std::string::npos && secondsSince(joined) < 15.0)
        player.readAudio(player.audio().size() + 1, 50ms);
    EXPECT_NE(player.audio().find(live, 40000), std::string::npos) << "no live audio after the intro";
    EXPECT_EQ(player.audio().substr(0, 40000), std::string(40000, '\x49'));
}

TEST_F(PacedFiles, PlayersThatLeaveWhileTheStreamHasNoSourceAreGoneAtOnce)
{
    ASSERT_NO_FATAL_FAILURE(start());
    icySource source;
    ASSERT_NO_FATAL_FAILURE(connectSource(source));
    ASSERT_TRUE(source.sendAudio(audioPattern(3, 4000)));
    std::vector<std::unique_ptr<icyListener>> players;
    for (int i = 0; i < 10; ++i) {
        players.push_back(std::make_unique<icyListener>());
        ASSERT_NO_FATAL_FAILURE(openPlayer(*players.back()));
        // The source sent these 4000 bytes once, before any player joined, so each player must get
        // them from what the server kept.
        ASSERT_TRUE(players.back()->readAudio(4000, 5s));
    }
    source.connection().close();
    std::this_thread::sleep_for(300ms);   // every listener waits at the live edge of a silent stream
    const auto gone = clock_type::now();
    for (auto &p : players)
        p->close();
    const auto closedLines = [this] {
        size_t n = 0;
        const std::string text = log();
        for (size_t at = text.find("Tarnwell 1 client connection closed"); at != std::string::npos;
             at = text.find("Tarnwell 1 client connection closed", at + 1))
            ++n;
        return n;
    };
    // Waits longer than the 3 s allowed below, so a slow close shows as a time and not as missing
    // lines.
    while (closedLines() < 10 && secondsSince(gone) < 10.0)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(closedLines(), 10u) << log();
    EXPECT_LT(secondsSince(gone), 3.0);
}

} // namespace
