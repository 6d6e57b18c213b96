#include "core/streamRing.h"

#include "platform/stackLock.h"

#include <algorithm>
#include <cassert>
#include <cstring>

uint32_t streamRing::writePiece(uint32_t size) noexcept
{
    return std::max<uint32_t>(1, std::min<uint32_t>(maxWritePiece, size / 4));
}

void streamRing::waiterSet::add(signal &s)
{
    stackLock hold(m_lock);
    m_signals.insert(&s);
}

void streamRing::waiterSet::remove(signal &s)
{
    stackLock hold(m_lock);
    m_signals.erase(&s);
}

size_t streamRing::waiterSet::setAll()
{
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
      m_total((uint64_t(1) << 32) + startTotal)
{
    assert(size >= 2 && (size & (size - 1)) == 0);
}

streamRing::descriptor streamRing::getDescriptor() const
{
    stackLock hold(m_lock);
    return descriptor{m_data.get(), static_cast<uint32_t>(m_total), m_mask, m_size};
}

uint64_t streamRing::total() const
{
    stackLock hold(m_lock);
    return m_total;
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
    if (frameStart) {
        stackLock hold(m_lock);
        m_frameStarts.push_back(m_total);
        pruneFrameStarts();
    }
    // Only this thread changes m_total, so reading it here needs no lock.
    uint64_t total = m_total;
    while (length > 0) {
        const uint32_t offset = static_cast<uint32_t>(total) & m_mask;
        const size_t n = std::min<size_t>({length, size_t(m_size - offset), size_t(m_piece)});
        std::memcpy(m_data.get() + offset, bytes, n);
        bytes += n;
        length -= n;
        total += n;
        stackLock hold(m_lock);
        m_total = total;
        checkInvariant();
    }
}

void streamRing::pruneFrameStarts()
{
    const uint64_t oldest = m_total - (m_size - m_piece);
    while (!m_frameStarts.empty() && m_frameStarts.front() < oldest)
        m_frameStarts.pop_front();
}

uint32_t streamRing::clientStartPosition()
{
    stackLock hold(m_lock);
    pruneFrameStarts();
    const uint64_t n = m_frameStarts.size();
    if (n == 0)
        return static_cast<uint32_t>(m_total);
    const uint64_t span = m_frameStarts.back() - m_frameStarts.front();
    uint64_t behind = 0;
    if (span != 0)
        behind = std::min<uint64_t>(n, uint64_t(m_size / 4) * (n + 1) / span);
    const uint64_t start = behind > 0 ? m_frameStarts[n - behind] : m_frameStarts.back();
    return static_cast<uint32_t>(start);
}

void streamRing::waitForData(signal &s, uint32_t position)
{
    m_waiters.add(s);
    bool hasData;
    {
        stackLock hold(m_lock);
        hasData = static_cast<uint32_t>(m_total) != position;
    }
    if (hasData) {
        s.set();
        m_waiters.remove(s);
    }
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
    assert(m_frameStarts.empty() || m_frameStarts.back() <= m_total);
#endif
}
