#include "core/pendingRequests.h"

#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>

namespace {

// Entries that only remember when the cap was logged are swept once there
// are this many; only addresses that reached the cap leave such entries.
constexpr size_t sweepSize = 1024;

} // namespace

pendingRequests &pendingRequests::instance()
{
    static pendingRequests table;
    return table;
}

bool pendingRequests::acquire(const uniString::utf8 &address, const uniString::utf8 &logPrefix)
{
    const time_t now = time(nullptr);
    stackLock hold(m_lock);
    if (m_remembered >= sweepSize)
        forgetIdle(now);
    entry &e = m_addresses[address];
    if (e.pending < perAddressLimit) {
        if (e.pending++ == 0 && e.lastLogged != 0)
            --m_remembered;
        return true;
    }
    if (e.lastLogged == 0 || now - e.lastLogged >= logInterval) {
        e.lastLogged = now;
        Qel_logger::postWarning(logPrefix + " " + toString(perAddressLimit) + " connections from " + address +
                                " have not finished their request. Closing new ones from there.");
    }
    return false;
}

void pendingRequests::release(const uniString::utf8 &address)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    if (found == m_addresses.end() || found->second.pending == 0)
        return;
    if (--found->second.pending != 0)
        return;
    if (found->second.lastLogged == 0)
        m_addresses.erase(found);
    else
        ++m_remembered;
}

size_t pendingRequests::count(const uniString::utf8 &address)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    return found == m_addresses.end() ? 0 : found->second.pending;
}

void pendingRequests::forgetIdle(time_t now)
{
    std::erase_if(m_addresses, [now](const auto &item) {
        return item.second.pending == 0 && now - item.second.lastLogged >= logInterval;
    });
    m_remembered = static_cast<size_t>(
        std::count_if(m_addresses.begin(), m_addresses.end(), [](const auto &item) { return item.second.pending == 0; }));
}

pendingRequestSlot &pendingRequestSlot::operator=(pendingRequestSlot &&other) noexcept
{
    if (this != &other) {
        release();
        m_address = std::move(other.m_address);
        m_held = other.m_held;
        other.m_held = false;
    }
    return *this;
}

void pendingRequestSlot::release() noexcept
{
    if (!m_held)
        return;
    m_held = false;
    try {
        pendingRequests::instance().release(m_address);
    } catch (...) {
        // Only a failing mutex throws; the count then stays one too high.
    }
}
