/*
 * Works out how many bytes fill requests next, first up to a full header and then the exact rest
 * of the message, and realigns the buffer on a sync byte.
 */
#include "protocols/source/hvanMessageCollector.h"

#include <algorithm>

size_t hvanMessageCollector::wantedNow() const noexcept
{
    const size_t held = m_message.size();
    if (held > limit())
        return 0;
    if (held < hvanMessage::headerSize)
        return hvanMessage::headerSize - held;
    // payloadLength reads the header, so it comes after the check that one is held.
    const size_t whole = payloadLength() + hvanMessage::framingSize;
    // One byte past the limit is enough to refuse the message.
    return std::min(whole, limit() + 1) - held;
}

hvanMessageCollector::status hvanMessageCollector::outcome() const noexcept
{
    return m_message.size() > limit() ? status::tooLarge : status::complete;
}

void hvanMessageCollector::dropBeforeSync()
{
    // Without a sync byte the search ends at end(), and everything held is dropped.
    const auto sync = std::find(m_message.begin(), m_message.end(), hvanMessage::syncByte);
    m_message.erase(m_message.begin(), sync);
}
