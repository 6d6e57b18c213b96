#include "core/streamRing.h"

#include "platform/stackLock.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace {

#if defined(__SANITIZE_THREAD__)
// A reader that fell behind may copy bytes the writer is overwriting; intactFrom
// throws such a copy away. The race is the design, so the thread sanitizer
// must not see it: an uninstrumented copy that cannot become a memcpy call
// (which the sanitizer intercepts).
__attribute__((no_sanitize("thread"))) void copyBytes(uint8_t *out, const uint8_t *from, size_t length) noexcept
{
    const volatile uint8_t *in = from;
    for (size_t i = 0; i < length; ++i)
        out[i] = in[i];
}
#else
void copyBytes(uint8_t *out, const uint8_t *from, size_t length) noexcept
{
    std::memcpy(out, from, length);
}
#endif

} // namespace

uint32_t streamRing::writePiece(uint32_t size) noexcept
{
    return std::max<uint32_t>(1, std::min<uint32_t>(maxWritePiece, size / 4));
}

void streamRing::waiterSet::add(signal &s)
{
    stackLock hold(m_lock);
    m_signals.insert(&s);
    m_size.store(m_signals.size());
}

void streamRing::waiterSet::remove(signal &s)
{
    stackLock hold(m_lock);
    m_signals.erase(&s);
    m_size.store(m_signals.size());
}

size_t streamRing::waiterSet::setAll()
{
    // A reader that adds its signal after this test looks for data itself
    // after adding it (waitForData), so skipping the empty set loses nothing.
    if (m_size.load() == 0)
        return 0;
    stackLock hold(m_lock);
    for (signal *s : m_signals)
        s->set();
    return m_signals.size();
}

size_t streamRing::waiterSet::size() const
{
    stackLock hold(m_lock);
    return m_signals.size();
}

streamRing::streamRing(uint32_t size, uint32_t startTotal)
    : m_data(new uint8_t[size]), m_size(size), m_mask(size - 1), m_piece(writePiece(size)),
      m_wake((uint64_t(1) << 32) + startTotal)
{
    assert(size >= 2 && (size & (size - 1)) == 0);
}

streamRing::descriptor streamRing::getDescriptor() const noexcept
{
    return descriptor{m_data.get(), static_cast<uint32_t>(m_wake.count()), m_mask, m_size};
}

uint64_t streamRing::widen(uint32_t position, uint64_t total) noexcept
{
    const auto offset = static_cast<int32_t>(position - static_cast<uint32_t>(total));
    return total + static_cast<int64_t>(offset);
}

void streamRing::write(const uint8_t *bytes, size_t length, bool frameStart)
{
    if (length == 0)
        return;
    // Only this thread changes the total, so it may read it at will.
    uint64_t total = m_wake.count();
    if (frameStart) {
        stackLock hold(m_lock);
        m_frameStarts.push_back(total);
        pruneFrameStarts();
        checkInvariant();
    }
    while (length > 0) {
        const uint32_t offset = static_cast<uint32_t>(total) & m_mask;
        const size_t n = std::min<size_t>({length, size_t(m_size - offset), size_t(m_piece)});
        std::memcpy(m_data.get() + offset, bytes, n);
        bytes += n;
        length -= n;
        total += n;
        // publish orders the next piece's bytes after this total too: a
        // reader's intactFrom judges its copy by the total it reads after.
        m_wake.publish(total);
    }
}

void streamRing::pruneFrameStarts()
{
    const uint64_t oldest = m_wake.count() - (m_size - m_piece);
    while (!m_frameStarts.empty() && m_frameStarts.front() < oldest)
        m_frameStarts.pop_front();
}

uint32_t streamRing::clientStartPosition()
{
    stackLock hold(m_lock);
    pruneFrameStarts();
    const uint64_t n = m_frameStarts.size();
    if (n == 0)
        return static_cast<uint32_t>(m_wake.count());
    const uint64_t span = m_frameStarts.back() - m_frameStarts.front();
    uint64_t behind = 0;
    if (span != 0)
        behind = std::min<uint64_t>(n, uint64_t(m_size / 4) * (n + 1) / span);
    const uint64_t start = behind > 0 ? m_frameStarts[n - behind] : m_frameStarts.back();
    return static_cast<uint32_t>(start);
}

void streamRing::copy(uint32_t position, uint8_t *out, size_t length) const noexcept
{
    while (length > 0) {
        const uint32_t offset = position & m_mask;
        const size_t n = std::min<size_t>(length, m_size - offset);
        copyBytes(out, m_data.get() + offset, n);
        out += n;
        length -= n;
        position += static_cast<uint32_t>(n);
    }
}

bool streamRing::intactFrom(uint32_t position) const noexcept
{
    // The copied bytes were read before the total is: then any piece the
    // writer may have been copying meanwhile starts at or below this total.
    // (The thread sanitizer knows no fences; its build copies without
    // instrumentation, see copyBytes.)
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return !getDescriptor().hasFallenBehind(position);
}

dataWait streamRing::waitFor(uint32_t position, uint32_t bytes) noexcept
{
    return dataWait{&m_wake, widen(position, m_wake.count()) + bytes};
}

void streamRing::waitForData(signal &s, uint32_t position)
{
    m_waiters.add(s);
    if (static_cast<uint32_t>(m_wake.count()) != position) {
        s.set();
        m_waiters.remove(s);
    }
}

void streamRing::wakeEveryReader()
{
    m_waiters.setAll();
    m_wake.wakeAll();
}

std::deque<uint32_t> streamRing::frameStarts() const
{
    stackLock hold(m_lock);
    std::deque<uint32_t> out;
    for (uint64_t f : m_frameStarts)
        out.push_back(static_cast<uint32_t>(f));
    return out;
}

void streamRing::checkInvariant() const
{
#ifndef NDEBUG
    // Frame starts ascend and none lies ahead of the total; the front one may
    // have slipped out of the readable window since the last prune.
    assert(std::is_sorted(m_frameStarts.begin(), m_frameStarts.end()));
    assert(m_frameStarts.empty() || m_frameStarts.back() <= m_wake.count());
#endif
}
