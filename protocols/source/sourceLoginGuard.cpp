#include "protocols/source/sourceLoginGuard.h"

#include "platform/delayTimer.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <vector>

sourceLoginGuard &sourceLoginGuard::instance()
{
    static sourceLoginGuard guard("source");
    return guard;
}

sourceLoginGuard &sourceLoginGuard::adminInstance()
{
    static sourceLoginGuard guard("administration");
    return guard;
}

bool sourceLoginGuard::idle(const record &entry, time_t now)
{
    return entry.lockedUntil <= now && (entry.failures.empty() || now - entry.failures.back().at >= failureWindow);
}

bool sourceLoginGuard::lockedOut(const uniString::utf8 &address, time_t now)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    return found != m_addresses.end() && found->second.lockedUntil > now;
}

void sourceLoginGuard::failed(const uniString::utf8 &address, time_t now, const uniString::utf8 &logPrefix,
                              std::uint32_t streamId)
{
    stackLock hold(m_lock);
    if (m_addresses.find(address) == m_addresses.end() && !makeRoom(now, logPrefix))
        return;
    record &entry = m_addresses[address];
    if (entry.lockedUntil > now)
        return;
    entry.failures.push_back({now, streamId});
    while (!entry.failures.empty() && now - entry.failures.front().at >= failureWindow)
        entry.failures.pop_front();
    if (entry.failures.size() < failureLimit)
        return;
    entry.failures.clear();
    entry.lockedUntil = now + lockoutTime;
    Qel_logger::postWarning(logPrefix + " " + toString(failureLimit) + " failed " + m_kind + " logins from " +
                            address + " within " + toString(failureWindow) + " seconds. Its " + m_kind +
                            " logins are refused for " + toString(lockoutTime) + " seconds.");
}

template <typename Forget>
void sourceLoginGuard::forget(const uniString::utf8 &address, Forget forgets)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    if (found == m_addresses.end())
        return;
    std::erase_if(found->second.failures, forgets);
    if (found->second.failures.empty() && found->second.lockedUntil == 0)
        m_addresses.erase(found);
}

void sourceLoginGuard::succeeded(const uniString::utf8 &address, std::uint32_t streamId)
{
    forget(address, [streamId](const failure &f) { return f.streamId == streamId; });
}

void sourceLoginGuard::succeededEverywhere(const uniString::utf8 &address)
{
    forget(address, [](const failure &) { return true; });
}

size_t sourceLoginGuard::failureCount(const uniString::utf8 &address)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    return found == m_addresses.end() ? 0 : found->second.failures.size();
}

void sourceLoginGuard::clear()
{
    stackLock hold(m_lock);
    m_addresses.clear();
    m_noRoomUntil = 0;
}

// Only when a new address would pass the bound: the forgotten ones go, and
// under a spread-out attack enough others that the next maxAddresses / 8
// new addresses fit, so the linear pass is paid once per that many. A
// locked-out address is never pushed out: failures from other addresses
// must not end its lockout. The others go oldest last failure first.
//
// A table full of locked-out addresses takes no new one until a lockout
// ends: the new address's failures go uncounted (each still waits for its
// answer). Refusing it instead would let whoever fills the table lock every
// encoder and administrator out.
bool sourceLoginGuard::makeRoom(time_t now, const uniString::utf8 &logPrefix)
{
    if (m_addresses.size() < maxAddresses)
        return true;
    // Full of lockouts: nothing can go before the first of them ends.
    if (now < m_noRoomUntil)
        return false;
    std::erase_if(m_addresses, [now](const auto &item) { return idle(item.second, now); });
    pushOutOldest(now, maxAddresses - maxAddresses / 8);
    if (m_addresses.size() < maxAddresses) {
        m_noRoomUntil = 0;
        return true;
    }
    if (m_noRoomUntil == 0)
        Qel_logger::postWarning(logPrefix + " " + toString(maxAddresses) + " addresses are locked out of " + m_kind +
                                " logins; failures from further addresses are not counted until a lockout ends.");
    m_noRoomUntil = std::min_element(m_addresses.begin(), m_addresses.end(), [](const auto &a, const auto &b) {
                        return a.second.lockedUntil < b.second.lockedUntil;
                    })->second.lockedUntil;
    return false;
}

void sourceLoginGuard::pushOutOldest(time_t now, size_t target)
{
    if (m_addresses.size() <= target)
        return;
    std::vector<std::map<uniString::utf8, record>::iterator> counting;
    for (auto it = m_addresses.begin(); it != m_addresses.end(); ++it)
        if (it->second.lockedUntil <= now)
            counting.push_back(it);
    const size_t excess = std::min(m_addresses.size() - target, counting.size());
    const auto lastFailure = [](const auto &it) { return it->second.failures.back().at; };
    std::nth_element(counting.begin(), counting.begin() + static_cast<std::ptrdiff_t>(excess), counting.end(),
                     [&](const auto &a, const auto &b) { return lastFailure(a) < lastFailure(b); });
    for (size_t i = 0; i < excess; ++i)
        m_addresses.erase(counting[i]);
}

size_t sourceLoginGuard::addressCount()
{
    stackLock hold(m_lock);
    return m_addresses.size();
}

bool holdRefusalBack(delayTimer &timer, const sourceLoginGuard &guard)
{
    const std::chrono::milliseconds delay = guard.refusalDelay();
    return delay.count() > 0 && timer.start(delay);
}

timeSliceResult waitForRefusalDelay(const delayTimer &timer)
{
    timeSliceResult result;
    result.m_readSet.insert(timer.fd());
    return result;
}
