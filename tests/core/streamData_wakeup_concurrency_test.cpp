// Listeners' road to new data under threads (also run under ThreadSanitizer):
// reader tasks on several runners look at a ring's total without a lock,
// copy and check what they read, and park on the ring's wake source at the
// live edge with thresholds of their own, while one writer writes. No reader
// has a time-out, so a lost wake-up shows as a reader that never finishes.
#include "storeTestSupport.h"

#include "core/threadedRunner.h"
#include "tests/core/coreTestSupport.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace storetest;
using namespace std::chrono_literals;

// What a reader did, kept outside the task so that it outlives it.
struct readerRecord {
    std::atomic<bool> joining{false};
    std::atomic<bool> started{false};
    std::atomic<uint32_t> position{0};
    std::atomic<int> calls{0};
    std::atomic<bool> finished{false};   // reached the final total
    std::atomic<bool> kickedOut{false};
    std::atomic<bool> deadOut{false};
    std::atomic<bool> deleted{false};
    std::atomic<uint64_t> errors{0};
    std::atomic<uint64_t> fellBehind{0};
    std::atomic<uint64_t> torn{0};
    std::atomic<uint64_t> words{0};
    std::atomic<clientProtocol *> handle{nullptr};   // the task, while it lives
};

// Taken by a kicker and by a reader's destructor, as the statistics' lock is
// by a kick and by a listener that leaves them.
std::mutex g_kickLock;

// Reads the raw ring as a listener does. finalTotal: the ring total at which
// it is done (0: never).
class readerTask : public runnable, public clientProtocol {
public:
    readerTask(streamData *stream, readerRecord &record, uint64_t finalTotal, uint32_t seed)
        : m_stream(stream), m_record(record), m_final(finalTotal), m_random(seed)
    {
        m_record.handle = this;
    }
    ~readerTask() override
    {
        {
            std::lock_guard<std::mutex> hold(g_kickLock);
            m_record.handle = nullptr;
        }
        streamData::releaseStream(m_stream);
        m_record.deleted = true;
    }
    uniString::utf8 name() const override { return "readerTask"; }

    timeSliceResult timeSlice() override
    {
        ++m_record.calls;
        if (!hasKickWaker())
            setKickWaker(threadedRunner::current(), this);
        if (kicked()) {
            m_record.kickedOut = true;
            return timeSliceResult::done();
        }
        if (m_stream->isDead()) {
            m_record.deadOut = true;
            return timeSliceResult::done();
        }
        streamRing &ring = m_stream->rawRing();
        if (!m_record.started) {
            // Announced before the start is taken: the writer holds back for
            // a reader it can see.
            m_record.joining = true;
            m_position = m_stream->getClientStartPositionRaw();
            m_record.position = m_position;
            m_record.started = true;
        }
        readSome(ring);
        const uint64_t at = streamRing::widen(m_position, ring.total());
        if (m_final != 0 && at >= m_final) {
            m_record.finished = true;
            return timeSliceResult::done();
        }
        // Thresholds of every size, so that a runner's readers want
        // different counts of the same source.
        uint64_t want = std::uniform_int_distribution<uint64_t>(1, 8192)(m_random);
        if (m_final != 0)
            want = std::min(want, m_final - at);
        timeSliceResult result;
        result.m_dataWait = dataWait{&ring.wakeSource(), at + want};
        return result;
    }

private:
    // A few pieces per slice, then back to the runner.
    void readSome(streamRing &ring)
    {
        uint8_t copy[4096];
        for (int piece = 0; piece < 8; ++piece) {
            const streamData::ringBuffer d = ring.getDescriptor();
            if (d.hasFallenBehind(m_position)) {
                ++m_record.fellBehind;   // the writer's throttle should make this impossible
                m_position = m_stream->getClientStartPositionRaw();
                continue;
            }
            const uint32_t n = std::min<uint32_t>(d.available(m_position), sizeof copy);
            if (n == 0)
                return;
            ring.copy(m_position, copy, n);
            if (!ring.intactFrom(m_position)) {
                ++m_record.torn;
                continue;
            }
            m_check.feed(copy, n);
            m_record.errors = m_check.errors;
            m_record.words = m_check.words;
            m_position += n;
            m_record.position = m_position;
        }
    }

    streamData *m_stream;
    readerRecord &m_record;
    const uint64_t m_final;
    std::mt19937 m_random;
    uint32_t m_position = 0;
    counterCheck m_check;
};

class wakeupConcurrencyTest : public storeTest {
protected:
    coretest::logCapture log;

    // A reader of stream 1 on the least-loaded runner.
    void addReader(readerRecord &record, uint64_t finalTotal, uint32_t seed)
    {
        streamData *reference = streamData::getStream(1);
        ASSERT_NE(reference, nullptr);
        ASSERT_TRUE(threadedRunner::scheduleRunnable(new readerTask(reference, record, finalTotal, seed)));
    }

    // Writes counters in pieces of random size, never lapping a started
    // reader; readers join as the audio goes, one each `spacing` bytes.
    template <typename Join>
    void writeCounters(streamData *s, uint64_t bytes, const std::vector<std::unique_ptr<readerRecord>> &readers,
                       Join join)
    {
        const uint32_t safeSpan = s->rawRing().size() - streamRing::writePiece(s->rawRing().size());
        std::mt19937 random(7);
        std::uniform_int_distribution<uint32_t> words(1, 1200);
        uint32_t counter = 0;
        uint64_t written = 0;
        std::vector<uint8_t> chunk;
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (written < bytes && std::chrono::steady_clock::now() < until) {
            join(written);
            const uint32_t n = std::min<uint32_t>(words(random), uint32_t((bytes - written) / 4));
            chunk.resize(size_t(n) * 4);
            for (uint32_t i = 0; i < n; ++i)
                writeBigEndian32(counter++, chunk.data() + 4 * i);
            const uint32_t next = s->getRawRingBuffer().total + uint32_t(chunk.size());
            for (const auto &r : readers) {
                while (r->joining && !r->started && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                while (r->started && !r->deleted && uint32_t(next - r->position) > safeSpan &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
            s->writeRawData(chunk.data(), chunk.size());
            written += chunk.size();
        }
    }
};

TEST_F(wakeupConcurrencyTest, ManyReadersOnManyRunnersGetEveryByteWhileTheyJoinAndPark)
{
    constexpr size_t readerCount = 48;
    constexpr uint64_t bytesToWrite = 8u << 20;
    set("fixedbuffersize", "65536");
    streamData::setRingStartTotal(0xFFFFFFFFu - 500000);   // across the 2^32 wrap
    streamData *s = icySource(1);
    ASSERT_NE(s, nullptr);
    const uint64_t finalTotal = s->rawRing().total() + bytesToWrite;

    std::vector<std::unique_ptr<readerRecord>> readers;
    for (size_t i = 0; i < readerCount; ++i)
        readers.push_back(std::make_unique<readerRecord>());
    {
        coretest::runnerPool pool(4);
        size_t joined = 0;
        writeCounters(s, bytesToWrite, readers, [&](uint64_t written) {
            for (; joined < readerCount && written >= joined * (bytesToWrite / 2 / readerCount); ++joined)
                addReader(*readers[joined], finalTotal, static_cast<uint32_t>(joined));
        });
        for (; joined < readerCount; ++joined)
            addReader(*readers[joined], finalTotal, static_cast<uint32_t>(joined));
        EXPECT_TRUE(coretest::eventually([&] {
            for (const auto &r : readers)
                if (!r->finished)
                    return false;
            return true;
        })) << "a reader stalled: a wake-up was lost";
    }
    for (const auto &r : readers) {
        EXPECT_TRUE(r->finished);
        EXPECT_EQ(r->errors, 0u);
        EXPECT_EQ(r->fellBehind, 0u);
        EXPECT_EQ(r->torn, 0u);
        EXPECT_GT(r->words, 0u);
        EXPECT_TRUE(r->deleted);
    }
}

TEST_F(wakeupConcurrencyTest, AStreamThatDiesWhileItsReadersWaitEndsThemAll)
{
    streamData *s = icySource(1);
    ASSERT_NE(s, nullptr);
    std::vector<std::unique_ptr<readerRecord>> readers;
    for (int i = 0; i < 24; ++i)
        readers.push_back(std::make_unique<readerRecord>());
    coretest::runnerPool pool(4);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // Keeps the readers waking, parking and arming while the stream dies.
        uint8_t piece[64] = {};
        while (writing) {
            s->writeRawData(piece, sizeof piece);
            std::this_thread::sleep_for(200us);
        }
    });
    for (size_t i = 0; i < readers.size(); ++i)
        addReader(*readers[i], 0, static_cast<uint32_t>(i));
    ASSERT_TRUE(coretest::eventually([&] {
        for (const auto &r : readers)
            if (r->calls < 2)
                return false;
        return true;
    }));
    streamData::killStream(1);
    EXPECT_TRUE(coretest::eventually([&] {
        for (const auto &r : readers)
            if (!r->deleted)
                return false;
        return true;
    })) << "a reader slept through its stream's death";
    writing = false;
    writer.join();
    for (const auto &r : readers)
        EXPECT_TRUE(r->deadOut);
}

TEST_F(wakeupConcurrencyTest, AKickWakesOnlyThatReader)
{
    streamData *s = icySource(1);
    ASSERT_NE(s, nullptr);
    constexpr size_t count = 16;
    std::vector<std::unique_ptr<readerRecord>> readers;
    for (size_t i = 0; i < count; ++i)
        readers.push_back(std::make_unique<readerRecord>());
    coretest::runnerPool pool(3);
    for (size_t i = 0; i < count; ++i)
        addReader(*readers[i], 0, static_cast<uint32_t>(i));
    ASSERT_TRUE(coretest::eventually([&] {
        for (const auto &r : readers)
            if (r->calls < 1 || !r->handle)
                return false;
        return true;
    }));
    std::this_thread::sleep_for(50ms);   // every one parked; nothing is written
    std::vector<int> before;
    for (const auto &r : readers)
        before.push_back(r->calls);

    // From another thread, holding the lock that the reader's destructor
    // takes, as the statistics do.
    std::thread kicker([&] {
        std::lock_guard<std::mutex> hold(g_kickLock);
        readers[5]->handle.load()->kick();
    });
    kicker.join();
    EXPECT_TRUE(coretest::eventually([&] { return readers[5]->deleted.load(); }));
    EXPECT_TRUE(readers[5]->kickedOut);
    std::this_thread::sleep_for(50ms);
    for (size_t i = 0; i < count; ++i)
        if (i != 5) {
            EXPECT_EQ(readers[i]->calls, before[i]) << "reader " << i << " was woken too";
            EXPECT_FALSE(readers[i]->deleted);
        }
}

// A source that waits for a silent encoder: it learns of its stream's death
// from the store at once, not at its read time-out.
class silentSource : public runnable {
public:
    silentSource(int socket, std::atomic<bool> &attached, std::atomic<bool> &ended)
        : m_socket(socket), m_attached(attached), m_ended(ended)
    {
    }
    ~silentSource() override
    {
        if (m_stream)
            streamData::releaseSourceStream(m_stream);
        m_ended = true;
    }
    uniString::utf8 name() const override { return "silentSource"; }
    timeSliceResult timeSlice() override
    {
        if (!m_stream) {
            m_stream = streamData::createStream(1, "hash", textMap{{"icy-br", "128"}}, "10.0.0.1", 1, urlComponents(),
                                                "", 0, true);
            m_attached = m_stream != nullptr;
        }
        if (!m_stream || m_stream->isDead())
            return timeSliceResult::done();
        timeSliceResult result;
        result.m_readSet.insert(m_socket);
        result.m_timeoutSeconds = 60;
        return result;
    }

private:
    int m_socket;
    std::atomic<bool> &m_attached;
    std::atomic<bool> &m_ended;
    streamData *m_stream = nullptr;
};

TEST_F(wakeupConcurrencyTest, AStreamKilledWhileItsSourceWaitsForItsEncoderEndsTheSourceAtOnce)
{
    coretest::socketPair encoder;   // never sends
    std::atomic<bool> attached{false}, ended{false};
    coretest::runnerPool pool(2);
    ASSERT_TRUE(threadedRunner::scheduleRunnable(new silentSource(encoder.ours, attached, ended)));
    ASSERT_TRUE(coretest::eventually([&] { return attached.load(); }));
    std::this_thread::sleep_for(20ms);   // waiting on its socket
    const auto killed = std::chrono::steady_clock::now();
    streamData::killStream(1);
    EXPECT_TRUE(coretest::eventually([&] { return ended.load(); }));
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s);
}

} // namespace
