// libshout against the real binary, through ezstream (a Debian package): it
// streams MP3 files made here with ffmpeg to the ICY source port in its
// ICY ("shoutcast") mode, with libshout's default TLS mode, and the titles
// of the files reach an ICY player's metadata blocks. libshout probes every
// title request with an OPTIONS request asking for TLS first; only when
// that probe ends without an answer does the title request follow.
// With a format string ezstream sends the whole title as "song"; with its
// default metadata settings libshout sends "artist" and "title" apart.
// Skipped where ezstream or ffmpeg is not installed.

#include "tests/support/childProcess.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/serverFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

namespace {

class Ezstream : public serverTest {
protected:
    void SetUp() override
    {
        m_ezstream = findProgram({"/usr/bin/ezstream", "/usr/local/bin/ezstream"});
        m_ffmpeg = findProgram({"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"});
        if (m_ezstream.empty() || m_ffmpeg.empty())
            GTEST_SKIP() << "ezstream and ffmpeg are needed (scripts/install-deps.sh installs them)";
    }

    // A few seconds of tone as 128 kbit/s MP3 with ID3 tags for the title.
    std::filesystem::path makeSong(const std::string &name, int frequency, const std::string &title)
    {
        const std::filesystem::path file = dir.path() / (name + ".mp3");
        const std::string command = m_ffmpeg + " -nostdin -v error -y -f lavfi -i sine=frequency=" +
                                    std::to_string(frequency) + ":duration=4 -ac 2 -ar 44100 -b:a 128k " +
                                    "-metadata artist='Test Artist' -metadata title='" + title + "' '" +
                                    file.string() + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        return file;
    }

    // ezstream's configuration: the port base (libshout adds one for the
    // ICY source), the source password, the files in a playlist, and the
    // metadata element (none: ezstream's defaults).
    std::filesystem::path writeConfiguration(const std::filesystem::path &playlist, const std::string &metadata)
    {
        const std::filesystem::path file = dir.writeFile(
            "ezstream.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ezstream>\n"
            "  <servers><server><protocol>ICY</protocol><hostname>127.0.0.1</hostname><port>" +
                std::to_string(port()) +
                "</port><password>sourcesecret</password></server></servers>\n"
                "  <streams><stream><mountpoint>/</mountpoint><format>MP3</format>"
                "<stream_name>Ezstream Station</stream_name></stream></streams>\n"
                "  <intakes><intake><type>playlist</type><filename>" +
                playlist.string() +
                "</filename></intake></intakes>\n" +
                metadata + "</ezstream>\n");
        // ezstream refuses a configuration that others may read.
        ::chmod(file.c_str(), 0600);
        return file;
    }

    std::string m_ezstream;
    std::string m_ffmpeg;
};

bool hasTitle(const icyListener &player, const std::string &title)
{
    for (const auto &block : player.blocks())
        if (block.text.find("StreamTitle='" + title + "';") != std::string::npos)
            return true;
    return false;
}

class EzstreamMetadata : public Ezstream, public ::testing::WithParamInterface<const char *> {};

TEST_P(EzstreamMetadata, TitlesOfAnIcyModeEncoderReachThePlayers)
{
    config.set("metainterval", "4000");
    ASSERT_NO_FATAL_FAILURE(start());
    const auto first = makeSong("first", 440, "First Song");
    const auto second = makeSong("second", 660, "Second Song");
    const auto playlist = dir.writeFile("list.m3u", first.string() + "\n" + second.string() + "\n");
    const auto encoderLog = dir.path() / "ezstream.out";
    childProcess encoder({m_ezstream, "-v", "-c", writeConfiguration(playlist, GetParam()).string()}, encoderLog);
    ASSERT_TRUE(encoder.started());

    // The stream exists once the encoder has sent its header lines.
    icyListener player;
    std::string head;
    for (auto deadline = clock_type::now() + 15s; clock_type::now() < deadline;) {
        head = player.open(port(), "/stream/1/", true, "EzstreamTestPlayer");
        if (head.rfind("ICY 200", 0) == 0)
            break;
        player.close();
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(head.rfind("ICY 200 OK\r\n", 0), 0u) << head << "\n" << log() << "\n--- ezstream:\n"
                                                  << readFile(encoderLog);

    // The second file starts about four seconds after the first.
    for (auto deadline = clock_type::now() + 20s;
         !hasTitle(player, "Test Artist - Second Song") && clock_type::now() < deadline;)
        player.readAudio(player.audio().size() + 4000, 1s);
    EXPECT_EQ(player.parseError(), "");
    // A player that joins gets the title of the time in its first block.
    EXPECT_TRUE(hasTitle(player, "Test Artist - First Song")) << log();
    EXPECT_TRUE(hasTitle(player, "Test Artist - Second Song")) << log() << "--- ezstream:\n" << readFile(encoderLog);
    const std::string text = log();
    EXPECT_NE(text.find("OPTIONS request asks to upgrade to TLS"), std::string::npos) << "no TLS probe came";
    EXPECT_EQ(text.find("501 Not Implemented"), std::string::npos);
    EXPECT_EQ(text.find("Title update []"), std::string::npos) << "a title request lost its title\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Settings, EzstreamMetadata,
                         ::testing::Values("  <metadata><format_str>@a@ - @t@</format_str></metadata>\n", ""),
                         [](const auto &info) { return info.index == 0 ? "FormatString" : "Defaults"; });

} // namespace
