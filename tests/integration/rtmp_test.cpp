// The RTMP entry on the real binary. With real players (rtmpdump and ffmpeg):
// the handshake, connect, createStream and play, then the AAC file as a
// player wants it: the AudioSpecificConfig first, then one audio message per
// frame without its ADTS header, stamped by the frame count; ffmpeg decodes
// it without an error into the same samples as the file itself. And one
// client that floods the server with messages it takes without a reply
// cannot keep the only runner from serving a page, nor can clients whose
// commands are too long or hold too many values: they are ended, the log
// naming why.
//
// The audio file is made here: ffmpeg encodes a sine to ADTS AAC; a second
// form pads every frame with zero bytes to 1022 bytes, its frame length
// field saying so.
#include "tests/support/testSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

constexpr size_t paddedFrameSize = 1022;
constexpr size_t adtsHeaderSize = 7;
constexpr int sampleRate = 44100;
constexpr int seconds = 10;
// AAC LC (object type 2), 44100 Hz (index 4), two channels.
const std::string audioSpecificConfig = "\x12\x10";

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

const unsigned char *at(const std::string &s, size_t offset)
{
    return reinterpret_cast<const unsigned char *>(s.data() + offset);
}

// The frames of an ADTS file (headers without CRC), whole; empty when the
// file is not a run of such frames.
std::vector<std::string> adtsFrames(const std::string &adts)
{
    std::vector<std::string> frames;
    for (size_t offset = 0; offset < adts.size();) {
        const auto *b = at(adts, offset);
        if (adts.size() - offset < adtsHeaderSize || b[0] != 0xFF || (b[1] & 0xF7) != 0xF1)
            return {};
        const size_t length = (b[3] & 3u) << 11 | b[4] << 3 | b[5] >> 5;
        if (length <= adtsHeaderSize || offset + length > adts.size())
            return {};
        frames.push_back(adts.substr(offset, length));
        offset += length;
    }
    return frames;
}

// Every frame padded to 1022 bytes, its frame length field saying so.
std::string padFrames(const std::vector<std::string> &frames)
{
    std::string out;
    for (std::string frame : frames) {
        if (frame.size() > paddedFrameSize)
            return std::string();
        frame.resize(paddedFrameSize, '\0');
        frame[3] = static_cast<char>((frame[3] & 0xFC) | (paddedFrameSize >> 11 & 3));
        frame[4] = static_cast<char>(paddedFrameSize >> 3 & 0xFF);
        frame[5] = static_cast<char>((paddedFrameSize & 7) << 5 | (frame[5] & 0x1F));
        out += frame;
    }
    return out;
}

struct flvTag {
    uint32_t timestamp;
    std::string data;
};

// Every audio tag of an FLV file, in order.
std::vector<flvTag> flvAudioTags(const std::string &flv)
{
    std::vector<flvTag> tags;
    if (flv.size() < 13 || flv.compare(0, 3, "FLV") != 0)
        return tags;
    size_t offset = 13;   // header and the first previous-tag size
    while (offset + 11 <= flv.size()) {
        const auto *b = at(flv, offset);
        const size_t size = static_cast<size_t>(b[1]) << 16 | b[2] << 8 | b[3];
        if (offset + 11 + size + 4 > flv.size())
            break;
        if ((b[0] & 0x1F) == 8)
            tags.push_back({static_cast<uint32_t>(b[7]) << 24 | b[4] << 16 | b[5] << 8 | b[6],
                            flv.substr(offset + 11, size)});
        offset += 11 + size + 4;
    }
    return tags;
}

class RtmpServer : public ::testing::Test {
protected:
    RtmpServer() : config(dir.path()) {}

    void start()
    {
        config.set("screenlog", "0");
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

    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;
};

// Window acknowledgement size, Set Buffer Length and Acknowledgement
// messages: the kinds a player sends and the server takes without a reply.
std::string floodOfSilentMessages()
{
    std::string acks;
    for (uint32_t sequence = 0; acks.size() < 65536; ++sequence) {
        acks += std::string("\x02\0\0\0\0\0\x04\x03\0\0\0\0", 12);
        acks += {static_cast<char>(sequence >> 24), static_cast<char>(sequence >> 16),
                 static_cast<char>(sequence >> 8), static_cast<char>(sequence)};
    }
    return acks;
}

TEST_F(RtmpServer, AFloodingClientLeavesTheRunnerToTheOthers)
{
    config.set("cpucount", "1");
    start();
    rawClient flooder;
    ASSERT_TRUE(flooder.connect(config.portBase()));
    ASSERT_TRUE(flooder.send("\x03" + std::string(1536, '\x01')));
    ASSERT_TRUE(flooder.readExactly(1 + 2 * 1536, 5s).ok());
    ASSERT_TRUE(flooder.send(std::string(1536, '\x02')));

    std::atomic<bool> stop{false};
    std::atomic<size_t> flooded{0};
    std::thread flood([&] {
        const std::string acks = floodOfSilentMessages();
        // Whole sends only: a part send would break the chunk stream.
        while (!stop && flooder.send(acks, 60s))
            flooded += acks.size();
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (flooded < (size_t(8) << 20) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);

    const size_t before = flooded;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto asked = std::chrono::steady_clock::now();
        rawClient page;
        if (!page.connect(config.portBase()) || !page.send("GET /robots.txt HTTP/1.0\r\n\r\n")) {
            ADD_FAILURE() << "the page request could not be sent";
            continue;   // no ASSERT while the flood thread runs
        }
        // Answered at once; the fault showed as the 30-second time-out.
        const auto reply = page.readToClose(5s);
        EXPECT_TRUE(reply.ok()) << "after " << (std::chrono::steady_clock::now() - asked) / 1ms << " ms";
        EXPECT_EQ(reply.data.rfind("HTTP/1.1 200", 0), 0u) << reply.data.substr(0, 200);
    }
    // And the flooding client is still served.
    const auto more = std::chrono::steady_clock::now() + 10s;
    while (flooded < before + (size_t(1) << 20) && std::chrono::steady_clock::now() < more)
        std::this_thread::sleep_for(10ms);
    const size_t after = flooded;
    stop = true;
    flooder.shutdownWrite();
    flood.join();
    EXPECT_GT(before, size_t(1) << 20) << "the flood did not get going";
    EXPECT_GE(after, before + (size_t(1) << 20)) << "the server stopped reading the flood\n" << log();
}

// A message on chunk stream 3, message stream 0, in one chunk.
std::string oneChunk(uint8_t type, const std::string &payload)
{
    const size_t n = payload.size();
    return std::string{'\x03', 0, 0, 0, static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n), static_cast<char>(type), 0, 0, 0, 0} +
           payload;
}

// A Set Chunk Size of 0xFFFFFF, so a whole command comes in one chunk.
const std::string largestChunkSize("\x02\0\0\0\0\0\x04\x01\0\0\0\0\0\xFF\xFF\xFF", 16);

TEST_F(RtmpServer, CommandsPastTheirBoundsEndTheConnectionWithTheirFault)
{
    config.set("cpucount", "1");
    start();
    const struct {
        const char *name;
        std::string command;
        std::string error;
    } cases[] = {
        {"64 KiB of nulls", oneChunk(20, std::string(65536, '\x05')),
         " message length 65536 on chunk stream ID 3 is over the limit of 8192 bytes"},
        {"4 KiB of nulls", oneChunk(20, std::string(4096, '\x05')), " AMF data holds more than 256 values"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Several at once, as a flood would come; each is ended.
        std::vector<std::unique_ptr<rawClient>> clients;
        for (int i = 0; i < 8; ++i) {
            auto client = std::make_unique<rawClient>();
            ASSERT_TRUE(client->connect(config.portBase()));
            ASSERT_TRUE(client->send("\x03" + std::string(1536, '\x01')));
            ASSERT_TRUE(client->readExactly(1 + 2 * 1536, 5s).ok());
            ASSERT_TRUE(client->send(std::string(1536, '\x02') + largestChunkSize));
            // The server may close before it has taken the whole command.
            (void)client->send(c.command, 5s);
            clients.push_back(std::move(client));
        }
        for (auto &client : clients)
            EXPECT_TRUE(client->readToClose(10s).ok()) << "the connection was not ended";
        EXPECT_TRUE(waitForFileText(config.logFile(), c.error, 5s)) << log();

        rawClient page;
        ASSERT_TRUE(page.connect(config.portBase()));
        ASSERT_TRUE(page.send("GET /robots.txt HTTP/1.0\r\n\r\n"));
        const auto reply = page.readToClose(10s);
        EXPECT_TRUE(reply.ok());
        EXPECT_EQ(reply.data.rfind("HTTP/1.1 200", 0), 0u) << reply.data.substr(0, 200);
    }
}

class RtmpPlayers : public RtmpServer, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        if (!haveTool("ffmpeg") || !haveTool("rtmpdump") || !haveTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and rtmpdump are needed (scripts/install-deps.sh installs them)";
        const auto adts = dir.path() / "sine.adts";
        ASSERT_EQ(run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                      std::to_string(sampleRate) + ":duration=" + std::to_string(seconds) +
                      " -ac 2 -c:a aac -b:a 96k -f adts " + quoted(adts)),
                  0);
        frames = adtsFrames(readFile(adts));
        ASSERT_GT(frames.size(), 400u);
        std::string audio = readFile(adts);
        if (padded()) {
            audio = padFrames(frames);
            ASSERT_FALSE(audio.empty()) << "the encoder's frames do not fit 1022 bytes";
            frames = adtsFrames(audio);
        }
        audioFile = dir.writeFile("audio.aac", audio);
        config.set("rtmpaudiofile", audioFile.string());
        start();
    }

    bool padded() const { return GetParam(); }

    // The configuration, then each frame without its header, stamped by the
    // frame count from the stamp of the first.
    void expectEveryFrame(const std::vector<flvTag> &tags) const
    {
        ASSERT_EQ(tags.size(), 1 + frames.size());
        EXPECT_EQ(tags[0].data, std::string("\xAF\x00", 2) + audioSpecificConfig);
        const uint32_t first = tags[0].timestamp;
        for (size_t i = 0; i < frames.size(); ++i) {
            ASSERT_EQ(tags[1 + i].data, "\xAF\x01" + frames[i].substr(adtsHeaderSize)) << "frame " << i;
            ASSERT_EQ(tags[1 + i].timestamp - first, i * 1024 * 1000 / sampleRate) << "frame " << i;
        }
    }

    std::vector<std::string> frames;
    std::filesystem::path audioFile;
};

TEST_P(RtmpPlayers, RtmpdumpReceivesEveryFrameOfTheFile)
{
    // Once as on-demand, once live (which adds FCSubscribe before play).
    for (const std::string mode : {"", "--live "}) {
        SCOPED_TRACE(mode.empty() ? "on demand" : "live");
        const auto flv = dir.path() / "out.flv";
        const auto err = dir.path() / "rtmpdump.err";
        EXPECT_EQ(run("timeout 60 rtmpdump -q " + mode + "-r " + url() + " -o " + quoted(flv) + " 2>" + quoted(err)),
                  0)
            << readFile(err) << log();
        expectEveryFrame(flvAudioTags(readFile(flv)));

        const auto duration = dir.path() / "duration.txt";
        ASSERT_EQ(run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + quoted(flv) + " >" +
                      quoted(duration) + " 2>&1"),
                  0);
        EXPECT_NEAR(std::stod(readFile(duration)), seconds, 0.1) << readFile(duration);
    }
    EXPECT_TRUE(waitForFileText(config.logFile(), "RTMP client connection accepted.", 5s));
    EXPECT_TRUE(waitForFileText(config.logFile(), "RTMP client connection closed (", 5s));
}

TEST_P(RtmpPlayers, FfmpegDecodesTheWholeFileWithoutError)
{
    const auto pcm = dir.path() / "rtmp.pcm";
    const auto err = dir.path() / "ffmpeg.err";
    EXPECT_EQ(run("timeout 60 ffmpeg -nostdin -v error -i " + url() + " -map 0:a -f s16le -y " + quoted(pcm) + " 2>" +
                  quoted(err)),
              0)
        << log();
    EXPECT_EQ(readFile(err), "");
    const std::string received = readFile(pcm);
    EXPECT_EQ(received.size(), frames.size() * 1024 * 2 * 2);   // samples per frame, channels, bytes

    // The same decoder on the file itself gives the same samples.
    const auto local = dir.path() / "file.pcm";
    ASSERT_EQ(run("ffmpeg -nostdin -v error -i " + quoted(audioFile) + " -f s16le -y " + quoted(local)), 0);
    EXPECT_TRUE(received == readFile(local));
}

INSTANTIATE_TEST_SUITE_P(AudioFiles, RtmpPlayers, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "PaddedTo1022" : "PlainAdts"; });

} // namespace
