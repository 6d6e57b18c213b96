// One source writing audio into a stream and N listeners reading it from the
// raw ring on a few reader threads, as runners do: each thread polls its
// listeners' wake-up signals, and every woken listener clears its signal,
// copies what it has not sent yet and waits again.
//
// Figures: bytes_per_second is the source's write rate with every listener
// keeping up (the writer never laps a reader), delivered_per_second the
// bytes all listeners together copied, wakeups_per_write how many listener
// wake-ups each write caused (at most N; lower when a wake-up covers
// several writes).
//
// Every listener needs a pipe (two descriptors), so the number of listeners
// is capped by the descriptor limit; the counter "readers" says how many ran.
#include "core/streamData.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr size_t writeSize = 4096;
constexpr size_t readerThreadCount = 4;

struct listener {
    streamData::signal signal;
    std::atomic<uint32_t> position{0};
};

size_t readersThatFit(size_t wanted)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const size_t spare = limit.rlim_cur > 64 ? size_t(limit.rlim_cur - 64) / 2 : 0;
    return std::min(wanted, spare);
}

// Serves listeners [from, to) until stop is set.
void serve(streamData &stream, std::vector<std::unique_ptr<listener>> &listeners, size_t from, size_t to,
           std::atomic<bool> &stop, std::atomic<uint64_t> &wakeups, std::atomic<uint64_t> &copied)
{
    std::vector<pollfd> fds;
    for (size_t i = from; i < to; ++i)
        fds.push_back(pollfd{listeners[i]->signal.getReadFd(), POLLIN, 0});
    std::vector<uint8_t> sink(1 << 20);
    uint64_t myWakeups = 0, myCopied = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        if (::poll(fds.data(), fds.size(), 1) <= 0)
            continue;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & POLLIN))
                continue;
            listener &l = *listeners[from + k];
            l.signal.clear();
            ++myWakeups;
            const streamData::ringBuffer ring = stream.getRawRingBuffer();
            uint32_t at = l.position.load(std::memory_order_relaxed);
            if (ring.hasFallenBehind(at))
                at = stream.getClientStartPositionRaw();
            while (ring.available(at) > 0) {
                const uint32_t offset = at & ring.mask;
                const uint32_t n = std::min<uint32_t>({ring.available(at), ring.size - offset, uint32_t(sink.size())});
                std::memcpy(sink.data(), ring.data + offset, n);
                at += n;
                myCopied += n;
            }
            l.position.store(at, std::memory_order_release);
            stream.waitForDataRaw(l.signal, at);
        }
    }
    wakeups += myWakeups;
    copied += myCopied;
}

void BM_oneWriterManyReaders(benchmark::State &state)
{
    const size_t count = readersThatFit(size_t(state.range(0)));
    streamData *stream = streamData::createStream(1, "", textMap{{"icy-br", "128"}}, "127.0.0.1", 1,
                                                  urlComponents(), "", 0, true);
    if (!stream) {
        state.SkipWithError("no stream");
        return;
    }
    std::vector<std::unique_ptr<listener>> listeners;
    for (size_t i = 0; i < count; ++i) {
        listeners.push_back(std::make_unique<listener>());
        listeners.back()->position = stream->getRawRingBuffer().total;
        stream->waitForDataRaw(listeners.back()->signal, listeners.back()->position);
    }

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wakeups{0}, copied{0};
    std::vector<std::thread> threads;
    const size_t threadsUsed = std::min(readerThreadCount, count);
    for (size_t t = 0; t < threadsUsed; ++t) {
        const size_t from = count * t / threadsUsed, to = count * (t + 1) / threadsUsed;
        threads.emplace_back(serve, std::ref(*stream), std::ref(listeners), from, to, std::ref(stop),
                             std::ref(wakeups), std::ref(copied));
    }

    const std::vector<uint8_t> audio(writeSize, 0x42);
    const uint32_t safeSpan = stream->getRawRingBuffer().size - streamRing::writePiece(stream->getRawRingBuffer().size);
    uint64_t writes = 0;
    for (auto _ : state) {
        // Never lap a listener: wait for the slowest one.
        const uint32_t next = stream->getRawRingBuffer().total + uint32_t(writeSize);
        for (const auto &l : listeners)
            while (uint32_t(next - l->position.load(std::memory_order_acquire)) > safeSpan)
                std::this_thread::yield();
        stream->writeRawData(audio.data(), audio.size());
        ++writes;
    }
    stop = true;
    for (std::thread &t : threads)
        t.join();
    for (const auto &l : listeners)
        stream->stopWaitingRaw(l->signal);
    streamData::releaseSourceStream(stream);

    state.SetBytesProcessed(int64_t(writes * writeSize));
    state.counters["readers"] = double(count);
    state.counters["wakeups_per_write"] = writes ? double(wakeups.load()) / double(writes) : 0;
    state.counters["delivered_per_second"] = benchmark::Counter(double(copied.load()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_oneWriterManyReaders)->Arg(1)->Arg(100)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
