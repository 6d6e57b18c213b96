// The RTMP entry on the real binary, with real players: rtmpdump and ffmpeg
// complete the handshake, connect, createStream and play, and receive the
// audio file's pieces; rtmpdump's FLV holds exactly those pieces, and ffmpeg
// decodes them without an error into the same samples as the file itself.
//
// The audio file is made here: ffmpeg encodes a sine to ADTS AAC, and each
// frame is padded with zero bytes to one piece of 1022 bytes, so that every
// audio message the server sends is one whole frame.
#include "tests/support/testSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

constexpr size_t pieceSize = 1022;
constexpr size_t adtsHeaderSize = 7;

// Runs a shell command with its output in files; the exit status, or -1.
int run(const std::string &command)
{
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveTool(const std::string &name)
{
    return run("command -v " + name + " >/dev/null 2>&1") == 0;
}

std::string quoted(const std::filesystem::path &path)
{
    return "'" + path.string() + "'";
}

// Every ADTS frame padded to one piece, its frame length field saying so.
// Empty when the input is not a run of whole frames that fit.
std::string padFrames(const std::string &adts, size_t &frames)
{
    std::string out;
    frames = 0;
    for (size_t at = 0; at < adts.size(); ++frames) {
        const auto *b = reinterpret_cast<const unsigned char *>(adts.data() + at);
        if (adts.size() - at < adtsHeaderSize || b[0] != 0xFF || (b[1] & 0xF0) != 0xF0)
            return std::string();
        const size_t length = (b[3] & 3u) << 11 | b[4] << 3 | b[5] >> 5;
        if (length < adtsHeaderSize || length > pieceSize || at + length > adts.size())
            return std::string();
        std::string frame = adts.substr(at, length);
        frame.resize(pieceSize, '\0');
        frame[3] = static_cast<char>((b[3] & 0xFC) | (pieceSize >> 11 & 3));
        frame[4] = static_cast<char>(pieceSize >> 3 & 0xFF);
        frame[5] = static_cast<char>((pieceSize & 7) << 5 | (b[5] & 0x1F));
        out += frame;
        at += length;
    }
    return out;
}

// The data of every audio tag of an FLV file, in order.
std::vector<std::string> flvAudioTags(const std::string &flv)
{
    std::vector<std::string> tags;
    if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0)
        return tags;
    size_t at = 13;   // header and the first previous-tag size
    while (at + 11 <= flv.size()) {
        const auto *b = reinterpret_cast<const unsigned char *>(flv.data() + at);
        const size_t size = static_cast<size_t>(b[1]) << 16 | b[2] << 8 | b[3];
        if (at + 11 + size + 4 > flv.size())
            break;
        if ((b[0] & 0x1F) == 8)
            tags.push_back(flv.substr(at + 11, size));
        at += 11 + size + 4;
    }
    return tags;
}

class RtmpPlayers : public ::testing::Test {
protected:
    RtmpPlayers() : config(dir.path()) {}

    void SetUp() override
    {
        if (!haveTool("ffmpeg") || !haveTool("rtmpdump"))
            GTEST_SKIP() << "ffmpeg and rtmpdump are needed (scripts/install-deps.sh installs them)";
        const auto adts = dir.path() / "sine.adts";
        ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 "
                      "-ac 2 -c:a aac -b:a 96k -f adts " + quoted(adts)),
                  0);
        audio = padFrames(readFile(adts), frames);
        ASSERT_FALSE(audio.empty()) << "the encoder's frames do not fit pieces of 1022 bytes";
        ASSERT_GT(frames, 40u);
        audioFile = dir.writeFile("audio.aac", audio);

        config.set("screenlog", "0").set("rtmpaudiofile", audioFile.string());
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        ASSERT_TRUE(waitForListening(config.portBase(), 10s)) << readFile(config.logFile());
    }

    void TearDown() override
    {
        if (!server)
            return;
        const auto status = server->stop(SIGTERM, 20s);
        EXPECT_TRUE(status && status->exitedWith(0)) << "the server did not stop cleanly\n" << server->stderrText();
    }

    std::string url() const { return "rtmp://127.0.0.1:" + std::to_string(config.portBase()) + "/live/test"; }
    std::string log() const { return readFile(config.logFile()); }

    // The file's pieces as audio tags: the tag byte, "raw AAC", the piece.
    void expectEveryPiece(const std::vector<std::string> &tags) const
    {
        ASSERT_EQ(tags.size(), frames);
        for (size_t i = 0; i < frames; ++i)
            ASSERT_EQ(tags[i], "\xAF\x01" + audio.substr(i * pieceSize, pieceSize)) << "piece " << i;
    }

    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;
    std::string audio;
    size_t frames = 0;
    std::filesystem::path audioFile;
};

TEST_F(RtmpPlayers, RtmpdumpReceivesEveryPieceOfTheFile)
{
    // Once as on-demand, once live (which adds FCSubscribe before play).
    for (const std::string mode : {"", "--live "}) {
        SCOPED_TRACE(mode.empty() ? "on demand" : "live");
        const auto flv = dir.path() / "out.flv";
        const auto err = dir.path() / "rtmpdump.err";
        EXPECT_EQ(run("timeout 60 rtmpdump -q " + mode + "-r " + url() + " -o " + quoted(flv) + " 2>" + quoted(err)),
                  0)
            << readFile(err) << log();
        expectEveryPiece(flvAudioTags(readFile(flv)));
    }
    EXPECT_TRUE(waitForFileText(config.logFile(), "RTMP client connection accepted.", 5s));
    EXPECT_TRUE(waitForFileText(config.logFile(), "RTMP client connection closed (", 5s));
}

TEST_F(RtmpPlayers, FfmpegDecodesTheAudioWithoutError)
{
    const auto pcm = dir.path() / "rtmp.pcm";
    const auto err = dir.path() / "ffmpeg.err";
    // The server stamps audio with its send time, so the samples are
    // re-timed by their count before they are written.
    EXPECT_EQ(run("timeout 60 ffmpeg -nostdin -v error -i " + url() +
                  " -map 0:a -af asetpts=N/SR/TB -f s16le -y " + quoted(pcm) + " 2>" + quoted(err)),
              0)
        << log();
    EXPECT_EQ(readFile(err), "");
    const std::string received = readFile(pcm);
    EXPECT_EQ(received.size(), frames * 1024 * 2 * 2);   // samples per frame, channels, bytes

    // The same decoder on the file itself gives the same samples.
    const auto local = dir.path() / "file.pcm";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -i " + quoted(audioFile) + " -f s16le -y " + quoted(local)), 0);
    EXPECT_TRUE(received == readFile(local));
}

} // namespace
