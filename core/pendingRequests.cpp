#include "core/pendingRequests.h"

#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>

namespace {

// Entries that only remember when a cap was logged are swept once there
// are this many; only addresses that reached a cap leave such entries.
constexpr size_t sweepSize = 1024;

constexpr std::chrono::milliseconds ageClassLength{250};

} // namespace

pendingRequests &pendingRequests::instance()
{
    static pendingRequests table;
    return table;
}

int64_t pendingRequests::ageClass(clock::time_point at)
{
    return std::chrono::floor<std::chrono::milliseconds>(at.time_since_epoch()) / ageClassLength;
}

// A class counts once the whole of it is stallAfter old, so a connection
// is stalled after at least stallAfter and at most a quarter second more.
// The young classes are the last few of the map: the walk is short.
size_t pendingRequests::stalled(const entry &e, clock::time_point now)
{
    const int64_t firstYoung = ageClass(now - stallAfter);
    size_t young = 0;
    for (auto at = e.byAge.rbegin(); at != e.byAge.rend() && at->first >= firstYoung; ++at)
        young += at->second;
    return e.pending - young;
}

std::optional<int64_t> pendingRequests::acquire(const uniString::utf8 &address, const uniString::utf8 &logPrefix,
                                                clock::time_point now)
{
    const time_t wallNow = time(nullptr);
    stackLock hold(m_lock);
    if (m_remembered >= sweepSize)
        forgetIdle(wallNow);
    entry &e = m_addresses[address];
    if (e.pending >= burstLimit) {
        logCap(e, logPrefix,
               toString(burstLimit) + " connections from " + address + " are waiting to finish their request.");
        return std::nullopt;
    }
    if (stalled(e, now) >= perAddressLimit) {
        logCap(e, logPrefix,
               toString(perAddressLimit) + " connections from " + address +
                   " have not finished their request within " + toString(stallAfter.count()) + " seconds.");
        return std::nullopt;
    }
    if (e.pending++ == 0 && e.lastLogged != 0)
        --m_remembered;
    const int64_t age = ageClass(now);
    ++e.byAge[age];
    return age;
}

void pendingRequests::logCap(entry &e, const uniString::utf8 &logPrefix, const uniString::utf8 &why)
{
    const time_t now = time(nullptr);
    if (e.lastLogged != 0 && now - e.lastLogged < logInterval)
        return;
    e.lastLogged = now;
    Qel_logger::postWarning(logPrefix + " " + why + " Closing new ones from there.");
}

void pendingRequests::release(const uniString::utf8 &address, int64_t ageClass)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    if (found == m_addresses.end() || found->second.pending == 0)
        return;
    entry &e = found->second;
    const auto age = e.byAge.find(ageClass);
    if (age == e.byAge.end())
        return;
    if (--age->second == 0)
        e.byAge.erase(age);
    if (--e.pending != 0)
        return;
    if (e.lastLogged == 0)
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

size_t pendingRequests::stalledCount(const uniString::utf8 &address, clock::time_point now)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    return found == m_addresses.end() ? 0 : stalled(found->second, now);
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
        m_ageClass = other.m_ageClass;
        other.m_ageClass.reset();
    }
    return *this;
}

void pendingRequestSlot::release() noexcept
{
    if (!m_ageClass)
        return;
    const int64_t age = *m_ageClass;
    m_ageClass.reset();
    try {
        pendingRequests::instance().release(m_address, age);
    } catch (...) {
        // Only a failing mutex throws; the count then stays one too high.
    }
}
