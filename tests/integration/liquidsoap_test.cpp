// A real encoder against the real binary: liquidsoap (a Debian package)
// streams a generated sine tone as MP3 with its output.shoutcast defaults,
// and an ICY player receives that audio. Skipped where liquidsoap is not
// installed.

#include "tests/support/childProcess.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// MPEG audio frames begin with eleven set bits.
size_t frameSyncs(const std::string &audio)
{
    size_t syncs = 0;
    for (size_t i = 0; i + 1 < audio.size(); ++i)
        if (static_cast<unsigned char>(audio[i]) == 0xFF && (static_cast<unsigned char>(audio[i + 1]) & 0xE0) == 0xE0)
            ++syncs;
    return syncs;
}

TEST(Liquidsoap, ShoutcastOutputStreamsToAPlayer)
{
    const std::string binary = findProgram({"/usr/bin/liquidsoap", "/usr/local/bin/liquidsoap"});
    if (binary.empty())
        GTEST_SKIP() << "liquidsoap is not installed (scripts/install-deps.sh installs it)";

    tempDir dir;
    serverConfig config(dir.path());
    config.set("screenlog", "0").set("tarnwellsourcedebug", "1");
    serverProcess server({config.write().string()}, dir.path());
    ASSERT_TRUE(waitForListening(config.portBase(), 10s) && waitForListening(config.portBase() + 1, 5s));

    // Its defaults, but for the address, the password and a log on standard
    // output; it may refuse to run as root unless told.
    const std::filesystem::path script = dir.writeFile(
        "sine.liq", "settings.init.allow_root.set(true)\n"
                    "settings.log.stdout.set(true)\n"
                    "settings.log.file.set(false)\n"
                    "output.shoutcast(%mp3, host=\"127.0.0.1\", port=" +
                        std::to_string(config.portBase()) + ", password=\"sourcesecret\", fallible=true, sine())\n");
    const std::filesystem::path encoderLog = dir.path() / "liquidsoap.out";
    childProcess encoder({binary, script.string()}, encoderLog);
    ASSERT_TRUE(encoder.started());

    // The stream exists once the encoder has logged in.
    const std::filesystem::path logFile = config.logFile();
    ASSERT_TRUE(waitForFileText(logFile, "] icy header [icy-reset:1]", 20s))
        << readFile(logFile) << "\n--- liquidsoap:\n" << readFile(encoderLog);
    icyListener player;
    std::string head;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        head = player.open(config.portBase(), "/stream/1/", true, "LiquidsoapTestPlayer");
        if (head.rfind("ICY 200", 0) == 0)
            break;
        player.close();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\ncontent-type:audio/mpeg\r\n"), std::string::npos) << head;

    // A few seconds of 128 kbit/s audio.
    ASSERT_TRUE(player.readAudio(48000, 15s)) << player.audio().size() << " bytes\n" << readFile(encoderLog);
    EXPECT_EQ(player.parseError(), "");
    EXPECT_GE(frameSyncs(player.audio()), 48000u / 418 / 2) << "this is no MPEG audio";
    const std::string log = readFile(logFile);
    EXPECT_EQ(log.find("Bad icy header string"), std::string::npos) << log;
    EXPECT_EQ(log.find("Remote socket closed while waiting for stream data"), std::string::npos)
        << "the encoder left: " << readFile(encoderLog);
    const auto status = server.stop(SIGTERM, 20s);
    EXPECT_TRUE(status && status->exitedWith(0));
}

} // namespace
