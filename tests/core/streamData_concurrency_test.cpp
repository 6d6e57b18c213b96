// The store under threads (also run under ThreadSanitizer): one writer and
// many lock-free readers on several threads, and the registry, statistics
// and kicks exercised together.
#include "storeTestSupport.h"

#include "core/hvanMessage.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>

namespace {

using namespace storetest;
using clock_type = std::chrono::steady_clock;

// Upper bound for the ring test: the loops give up after this time, so a lost wake-up ends in a
// failed test and not in a hang.
constexpr auto deadline = std::chrono::seconds(120);

// Takes framed messages apart and checks their audio.
class messageCheck {
public:
    // Accepts pieces cut at any byte and keeps an unfinished message for the next call. The first
    // byte ever fed must be the start of a message, since there is no search for a sync byte.
    void feed(const uint8_t *bytes, size_t length)
    {
        m_pending.insert(m_pending.end(), bytes, bytes + length);
        size_t at = 0;
        while (m_pending.size() - at >= hvanMessage::headerSize) {
            const uint8_t *m = m_pending.data() + at;
            const size_t payload = hvanMessage::payloadLength(m);
            // The header is complete here but the rest may not be. The framing size covers the
            // header and the closing zero byte, so payload plus framing is the whole message.
            if (m_pending.size() - at < payload + hvanMessage::framingSize)
                break;
            // A bad message is counted and still stepped over by its stated length, so the errors
            // show up in the result without stopping the reader.
            if (m[0] != hvanMessage::syncByte || m[1] != 0 || hvanMessage::type(m) != 0x7000 ||
                m[hvanMessage::headerSize + payload] != 0)
                ++audio.errors;
            audio.feed(m + hvanMessage::headerSize, payload);
            at += payload + hvanMessage::framingSize;
        }
        // The finished messages are removed in one go after the loop, since the pointer m and the
        // offset at refer to the unshifted buffer.
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
    }
    counterCheck audio;

private:
    bytes m_pending;
};

// One listener: its own position and wake-up signal, on the raw ring or on
// the 0x3902 ring.
struct ringReader {
    bool framed = false;
    streamData::signal signal;
    // These three are shared with the writer, which reads them to decide whether it may write. The
    // checkers and counts below belong to the reader's thread and are read by the test only after
    // that thread is joined.
    std::atomic<bool> joining{false};
    std::atomic<bool> started{false};
    std::atomic<uint32_t> position{0};
    bool waiting = false;
    bool done = false;
    uint64_t fellBehind = 0;
    uint64_t overwritten = 0;
    counterCheck raw;
    messageCheck messages;

    // Asked for anew at each use, because the returned value holds the total of that moment and
    // the writer keeps moving it.
    streamData::ringBuffer ring(streamData &s) const
    {
        return framed ? s.getRingBuffer3902() : s.getRawRingBuffer();
    }
    // Announces itself before it takes the start position: the writer does
    // not throttle for a reader it cannot see, and a position taken but not
    // yet published could be lapped by any number of writes meanwhile.
    void start(streamData &s)
    {
        joining = true;
        position = framed ? s.getClientStartPosition3902() : s.getClientStartPositionRaw();
        // Set last, so a writer that sees started also sees a valid position.
        started = true;
    }
    void wait(streamData &s)
    {
        framed ? s.waitForData3902(signal, position) : s.waitForDataRaw(signal, position);
        waiting = true;
    }
    void stopWaiting(streamData &s) { framed ? s.stopWaiting3902(signal) : s.stopWaitingRaw(signal); }

    // Copies what there is, a piece at a time, then waits again.
    void service(streamData &s, uint32_t finalTotal, bool writerDone)
    {
        // Cleared before looking at the ring. A write that comes after this raises the signal
        // again; clearing after the copy could wipe out the notice of data not yet seen.
        signal.clear();
        waiting = false;
        uint8_t copy[4096];
        for (;;) {
            const streamData::ringBuffer d = ring(s);
            uint32_t at = position;
            if (d.hasFallenBehind(at)) {
                ++fellBehind;   // the writer's throttle should make this impossible
                start(s);
                continue;
            }
            // At most one buffer of 4096 bytes per turn, so the position moves on in small steps
            // and the writer is held up less.
            const uint32_t n = std::min<uint32_t>(d.available(at), sizeof copy);
            if (n == 0) {
                // Done only when the writer has finished and everything is read. Otherwise an
                // empty ring just means waiting for the next write.
                if (writerDone && at == finalTotal) {
                    done = true;
                    stopWaiting(s);
                } else {
                    wait(s);
                }
                return;
            }
            for (uint32_t i = 0; i < n; ++i)
                copy[i] = d.data[(at + i) & d.mask];
            // Still out of the writer's way after the copy: the bytes are good.
            if (ring(s).hasFallenBehind(at))
                ++overwritten;
            framed ? messages.feed(copy, n) : raw.feed(copy, n);
            // Published only after the copy. The writer holds back for this position, so moving it
            // earlier would let it write over bytes still being copied.
            position = at + n;
        }
    }
    const counterCheck &audio() const { return framed ? messages.audio : raw; }
};

class storeConcurrencyTest : public storeTest {};

TEST_F(storeConcurrencyTest, OneWriterManyReadersGetEveryByteInOrderAcrossTheWrap)
{
    constexpr size_t readerThreads = 3;
    constexpr size_t readersPerThread = 4;
    constexpr uint64_t bytesToWrite = 3u << 20;
    set("fixedbuffersize", "65536");
    // The total begins 1000000 below the 32-bit limit and 3 MiB are written, so it wraps after
    // roughly a third of the run while readers are active.
    streamData::setRingStartTotal(0xFFFFFFFFu - 1000000);
    streamData *s = icySource(1);
    ASSERT_NE(s, nullptr);
    // The ring less one write piece: the furthest a reader may lag behind the total without the
    // writer reaching bytes it may be copying.
    const uint32_t safeSpan = 65536 - streamRing::writePiece(65536);

    std::vector<std::unique_ptr<ringReader>> readers;
    for (size_t i = 0; i < readerThreads * readersPerThread; ++i) {
        // Held by pointer because a reader contains atomics and cannot be moved when the vector
        // grows.
        readers.push_back(std::make_unique<ringReader>());
        readers.back()->framed = i % 2 == 1;
    }
    std::atomic<uint64_t> written{0};
    std::atomic<bool> writerDone{false};
    std::atomic<uint32_t> finalRaw{0}, final3902{0};
    std::atomic<bool> timedOut{false};
    const auto until = clock_type::now() + deadline;

    std::vector<std::thread> threads;
    for (size_t t = 0; t < readerThreads; ++t) {
        // The thread number is captured by value since the loop changes it. The rest is captured
        // by reference, which holds because the threads are joined before those variables go away.
        threads.emplace_back([&, t] {
            std::vector<ringReader *> mine;
            for (size_t k = 0; k < readersPerThread; ++k)
                mine.push_back(readers[t * readersPerThread + k].get());
            size_t finished = 0;
            while (finished < mine.size()) {
                if (clock_type::now() > until) {
                    timedOut = true;
                    break;
                }
                // Readers join while the stream runs, each after a little more audio.
                for (size_t k = 0; k < mine.size(); ++k) {
                    // Reader i joins once i * 60000 bytes are written, so the last of the twelve
                    // starts after 660000. If the writer is already done, the remaining ones still
                    // join and read what the ring offers.
                    if (!mine[k]->started && (written >= (t * readersPerThread + k) * 60000 || writerDone)) {
                        mine[k]->start(*s);
                        mine[k]->wait(*s);
                    }
                }
                std::vector<pollfd> fds;
                // One entry per reader in the order of mine, as the service loop pairs them by
                // index. The 20 ms timeout lets the thread look again at joins, the deadline and
                // the end of writing, which raise no signal.
                for (ringReader *r : mine)
                    fds.push_back(pollfd{r->signal.getReadFd(), POLLIN, 0});
                ::poll(fds.data(), fds.size(), 20);
                // Counted afresh each round, because finished readers are visited again.
                finished = 0;
                for (size_t k = 0; k < mine.size(); ++k) {
                    ringReader &r = *mine[k];
                    // Read once, before the final totals. The writer stores those first, so when
                    // this is true the totals passed to service are the real ones.
                    const bool over = writerDone;
                    // Once the writer is done, readers are served without a signal, so the last
                    // bytes are fetched even if no further wake-up comes.
                    if (r.started && !r.done && (fds[k].revents & POLLIN || over))
                        r.service(*s, r.framed ? final3902 : finalRaw, over);
                    finished += r.done ? 1 : 0;
                }
            }
            // A timeout can leave readers registered, and their signals must be off the stream
            // before they are destroyed.
            for (ringReader *r : mine)
                r->stopWaiting(*s);
        });
    }

    // A fixed seed gives the same write sizes in every run: 1 to 750 words, so 4 to 3000 bytes.
    std::mt19937 random(42);
    std::uniform_int_distribution<uint32_t> words(1, 750);
    uint32_t counter = 0;
    bytes chunk;
    while (written < bytesToWrite && !timedOut) {
        const uint32_t n = words(random);
        chunk.resize(n * 4);
        for (uint32_t i = 0; i < n; ++i)
            writeBigEndian32(counter++, chunk.data() + 4 * i);
        // A reader is never lapped: wait until this write leaves every
        // started reader within the part of the ring it may still copy.
        const uint32_t nextRaw = s->getRawRingBuffer().total + uint32_t(chunk.size());
        // Each raw write becomes one message in the framed ring, so that total grows by the chunk
        // and its framing.
        const uint32_t next3902 = s->getRingBuffer3902().total + uint32_t(chunk.size() + hvanMessage::framingSize);
        // A joining reader's position is not out yet; only this one write
        // can pass it unthrottled, far less than the quarter ring it starts
        // behind.
        for (const auto &r : readers) {
            while (r->joining && !r->started && !timedOut)
                std::this_thread::yield();
            const uint32_t next = r->framed ? next3902 : nextRaw;
            // The unsigned difference stays right across the wrap: a next total of 100 and a
            // position of 0xFFFFFFF0 are 116 apart. The position is read again on each pass, so
            // the loop ends as the reader catches up.
            while (r->started && uint32_t(next - r->position) > safeSpan && !timedOut)
                std::this_thread::yield();
        }
        s->writeRawData(chunk.data(), chunk.size());
        written += chunk.size();
    }
    finalRaw = s->getRawRingBuffer().total;
    final3902 = s->getRingBuffer3902().total;
    // Set after both final totals. In the other order a reader could see the end together with a
    // total of 0 and never be done.
    writerDone = true;
    for (std::thread &t : threads)
        t.join();

    ASSERT_FALSE(timedOut);
    // The run ends near 2.1 million, far below its starting value, which is possible only if the
    // total wrapped.
    EXPECT_LT(finalRaw.load(), 0xFFFFFFFFu - 1000000) << "the totals did not wrap";
    for (const auto &r : readers) {
        EXPECT_EQ(r->audio().errors, 0u);
        EXPECT_EQ(r->fellBehind, 0u);
        EXPECT_EQ(r->overwritten, 0u);
        // Without this a reader that received nothing would pass the checks for errors.
        EXPECT_GT(r->audio().words, 0u);
        EXPECT_EQ(r->position.load(), r->framed ? final3902.load() : finalRaw.load());
    }
}

struct listener : clientProtocol {};

// Apart from the final listener count nothing is asserted: the test is there to make the calls
// overlap, so that a race, a crash or a hang shows itself.
TEST_F(storeConcurrencyTest, SourcesListenersPagesAndKicksTogether)
{
    constexpr int rounds = 300;
    set("maxuser", "3");
    std::atomic<bool> stop{false};

    std::thread source([&] {
        const uint8_t audio[256] = {};
        for (int i = 0; i < rounds; ++i) {
            streamData *s = streamData::createStream(1, "hash", textMap{{"icy-br", i % 7 == 0 ? "64" : "128"}},
                                                     "10.0.0.1", 1, urlComponents(), "", 2, true);
            // A refused source still uses up its round, so the thread ends after 300 rounds
            // whatever happens.
            if (!s)
                continue;
            s->writeRawData(audio, sizeof audio);
            s->addIcyMetadata("title " + std::to_string(i));
            // Kills the stream while this thread still holds its reference, which it gives back
            // just below as in any other round.
            if (i % 11 == 0)
                streamData::killStream(1);
            streamData::releaseSourceStream(s);
        }
        // The other threads run until this is set, so they overlap with every round of the source.
        stop = true;
    });

    std::vector<std::thread> listeners;
    for (int l = 0; l < 4; ++l) {
        listeners.emplace_back([&, l] {
            listener me;
            streamData::signal signal;
            while (!stop) {
                bool available = false;
                streamData *s = streamData::getStreamAndStatus(1, available);
                // Between two rounds there may be no stream, so the thread yields and tries again.
                if (!s) {
                    std::this_thread::yield();
                    continue;
                }
                // Four listeners compete for a stream limit of 2, so refusals are part of the run.
                // The first one is reserved and may kick others.
                if (stats::addClient(1, &me, "10.0.1." + std::to_string(l), l, "player", l == 0)) {
                    const uint32_t start = s->getClientStartPositionRaw();
                    s->getIcyMetadata(start);
                    s->waitForDataRaw(signal, start);
                    s->getRawRingBuffer();
                    s->stopWaitingRaw(signal);
                    signal.clear();
                    stats::removeClient(1, &me);
                }
                // Given back whether or not the listener was admitted, since the reference was
                // taken before asking.
                streamData::releaseStream(s);
            }
        });
    }

    std::thread pages([&] {
        while (!stop) {
            bool connected, listed;
            streamData::streamInfo info;
            streamData::getStreamInfo(1, connected, listed, info);
            std::vector<stats::clientInfo> list;
            stats::getClientList(1, list);
            for (const stats::clientInfo &c : list)
                stats::kickClient(1, c.uid);
            // The uids come from a list that may be out of date by now, so kicks also aim at
            // listeners that have just left.
            stats::kickNextListener(1, true);
            uint32_t a, b, c, d, e, f, g;
            stats::getStats(1, a, b, c, d, e, f, g, true);
            streamData::streamIdAtIndex(0);
            streamData::streamCount();
        }
    });

    // The source is joined first because it sets the flag that ends the other threads.
    source.join();
    for (std::thread &t : listeners)
        t.join();
    pages.join();
    // Each admitted listener removes itself, kicked or not, so nobody may be left in the count.
    EXPECT_EQ(stats::totalListeners(), 0u);
}

} // namespace
