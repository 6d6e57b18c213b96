// An ICY source and an ICY listener on runner-like threads of their own, with
// the titles changed from a third thread: every audio byte the encoder sends
// reaches the player once and in order, and every metadata block is whole.
#include "protocols/listener/protocol_tarnwell1Client.h"
#include "protocols/source/protocol_tarnwellSource.h"

#include "core/stats.h"
#include "core/streamData.h"
#include "core/threadedRunner.h"
#include "tests/core/coreTestSupport.h"
#include "tests/core/storeTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using uniString::utf8;

namespace {

// Calls the task's slices and waits on what it names, as a runner does,
// until the task ends or stop is set. Deletes the task.
void runTask(runnable *task, const std::atomic<bool> &stop)
{
    std::unique_ptr<runnable> owned(task);
    while (!stop.load()) {
        timeSliceResult result;
        try {
            result = owned->timeSlice();
        } catch (const std::exception &) {
            return;
        }
        if (result.m_done)
            return;
        if (result.m_runAgain)
            continue;
        std::vector<pollfd> watched;
        for (int fd : result.m_readSet)
            watched.push_back({fd, POLLIN, 0});
        for (int fd : result.m_writeSet)
            watched.push_back({fd, POLLOUT, 0});
        ::poll(watched.data(), watched.size(), 20);
    }
}

// Waits up to ms for bytes from the peer: how many came (0: none in time),
// or -1 once the connection closed or failed.
ssize_t receiveWithin(int peer, char *buffer, size_t size, int ms)
{
    pollfd watched{peer, POLLIN, 0};
    if (::poll(&watched, 1, ms) != 1)
        return 0;
    const ssize_t n = ::recv(peer, buffer, size, 0);
    return n > 0 ? n : -1;
}

std::string pattern(size_t length)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 7919) & 0xFF);
    return bytes;
}

TEST(IcyRoadConcurrency, EveryByteArrivesInOrderWhileTitlesChange)
{
    coretest::logCapture log;
    coretest::optionScope options{{"password", "secret"}, {"yp2", "0"}, {"metainterval", "4096"}};
    stats::resetForTests();
    constexpr size_t total = 3 * 1024 * 1024;
    const std::string audio = pattern(total);
    std::atomic<bool> stopSource{false}, stopListener{false};

    coretest::socketPair encoder;
    auto *source = new protocol_tarnwellSource(encoder.ours, utf8("enc"), utf8("127.0.0.1"), 7000, utf8("secret"));
    encoder.ours = -1;
    std::thread sourceThread(runTask, source, std::cref(stopSource));
    encoder.send("icy-name:Road\r\nicy-br:128\r\n\r\n");
    ASSERT_TRUE(coretest::eventually([] { return streamData::isSourceConnected(1u); }));

    coretest::socketPair player;
    httpRequestInfo request;
    request.url = "/stream/1/";
    request.headers = {{"user-agent", "RoadPlayer"}, {"icy-metadata", "1"}};
    auto *client = new protocol_tarnwell1Client(player.ours, "player", "127.0.0.1", 7001, request);
    player.ours = -1;
    std::thread listenerThread(runTask, client, std::cref(stopListener));

    // The player: strips the header, then the metadata blocks.
    std::atomic<size_t> received{0};
    handlertest::icyReader reader(4096);
    std::thread playerThread([&] {
        std::string header;
        char buffer[65536];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received.load() < total && std::chrono::steady_clock::now() < until) {
            const ssize_t n = receiveWithin(player.peer, buffer, sizeof(buffer), 50);
            if (n < 0)
                break;
            if (n == 0)
                continue;
            std::string bytes(buffer, static_cast<size_t>(n));
            if (header.size() < 4 || header.compare(header.size() - 4, 4, "\r\n\r\n") != 0) {
                header += bytes;
                const size_t end = header.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                bytes = header.substr(end + 4);
                header.erase(end + 4);
            }
            reader.feed(bytes);
            received.store(reader.audio.size());
        }
    });

    // The encoder keeps at most a quarter of the ring ahead of the player,
    // so the listener never falls behind and must deliver every byte.
    std::thread titles([&] {
        streamData *stream = streamData::getStream(1);
        for (int i = 0; stream && i < 200 && received.load() < total; ++i) {
            stream->addIcyMetadata("Title " + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (stream)
            streamData::releaseStream(stream);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (size_t sent = 0; sent < total && std::chrono::steady_clock::now() < until;) {
        if (sent > received.load() + 256 * 1024) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        const size_t piece = std::min<size_t>(8192, total - sent);
        encoder.send(audio.substr(sent, piece));
        sent += piece;
    }

    playerThread.join();
    titles.join();
    stopListener = true;
    listenerThread.join();
    stopSource = true;
    sourceThread.join();

    EXPECT_EQ(reader.audio.size(), total);
    EXPECT_TRUE(reader.audio == audio) << "the audio differs from what the encoder sent";
    size_t titled = 0;
    for (const std::string &text : reader.blocks) {
        if (!text.empty()) {
            ++titled;
            EXPECT_TRUE(text.rfind("StreamTitle='Title ", 0) == 0 && text.back() == ';') << text;
        }
    }
    EXPECT_GT(titled, 0u);
    EXPECT_EQ(stats::totalListeners(), 0u);
    EXPECT_EQ(streamData::streamCount(), 0u);
    stats::resetForTests();
}

// Counts the slices of the task it runs: each one is a wake-up of the
// listener on its runner.
class countedTask : public runnable {
public:
    countedTask(runnable *task, std::atomic<int> &slices) : m_task(task), m_slices(slices) {}
    timeSliceResult timeSlice() override
    {
        ++m_slices;
        return m_task->timeSlice();
    }
    uniString::utf8 name() const override { return m_task->name(); }
    bool keepsDescriptors() const noexcept override { return m_task->keepsDescriptors(); }

private:
    std::unique_ptr<runnable> m_task;
    std::atomic<int> &m_slices;
};

class IcyListenerWakeUps : public storetest::storeTest {
protected:
    // Declared first: the runner and its listener go before the logger.
    coretest::logCapture log;
};

// An encoder that sends one MP3 frame per write (417 bytes, 128 kbit/s):
// the listener on a real runner is woken by its batch or its due time,
// about twice a second, not by each write. Every byte still arrives.
TEST_F(IcyListenerWakeUps, AListenerHoldingNothingIsWokenByItsDueTimeNotByEachWrite)
{
    set("yp2", "0");
    streamData *source = icySource(1, {{"icy-name", "Frames"}, {"icy-br", "128"}});
    ASSERT_NE(source, nullptr);
    std::atomic<int> slices{0};
    auto runner = std::make_unique<threadedRunner>();
    runner->start();
    coretest::socketPair player;
    httpRequestInfo request;
    request.url = "/stream/1/";
    request.headers = {{"user-agent", "FramePlayer"}};
    runner->addRunnable(new countedTask(new protocol_tarnwell1Client(player.ours, "player", "127.0.0.1", 7001, request),
                                        slices));
    player.ours = -1;

    std::atomic<size_t> received{0};
    std::atomic<bool> stop{false};
    std::thread playerThread([&] {
        char buffer[65536];
        while (!stop.load()) {
            const ssize_t n = receiveWithin(player.peer, buffer, sizeof(buffer), 20);
            if (n < 0)
                break;
            received += static_cast<size_t>(n);
        }
    });
    ASSERT_TRUE(coretest::eventually([&] { return received.load() > 0; }));   // the header
    const size_t header = received.load();

    constexpr size_t frame = 417;
    constexpr auto framePeriod = std::chrono::microseconds(26000);   // 16,000 bytes a second
    constexpr auto window = std::chrono::seconds(3);
    const std::string audio = pattern(frame);
    auto next = std::chrono::steady_clock::now();
    const auto measureFrom = next + std::chrono::seconds(1);
    const auto end = measureFrom + window;
    int writes = 0, slicesBefore = -1;
    while (next < end) {
        std::this_thread::sleep_until(next);
        if (slicesBefore < 0 && next >= measureFrom)
            slicesBefore = slices.load();
        source->writeRawData(reinterpret_cast<const uint8_t *>(audio.data()), audio.size());
        ++writes;
        next += framePeriod;
    }
    const int windowSlices = slices.load() - slicesBefore;
    // The last batch goes out within the batch delay.
    EXPECT_TRUE(coretest::eventually([&] { return received.load() - header == size_t(writes) * frame; }))
        << received.load() - header << " of " << writes * frame;
    stop = true;
    playerThread.join();
    runner->stop(true);
    runner->join();
    runner.reset();

    // Two sends a second, one slice each; a wake-up per write after each
    // send would make it four, per write about 38.
    const int seconds = int(window / std::chrono::seconds(1));
    EXPECT_LE(windowSlices, 2 * seconds + 3) << writes << " writes";
    EXPECT_GE(windowSlices, seconds) << "the listener went quiet";
}

} // namespace
