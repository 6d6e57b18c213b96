#include "protocols/source/sourceLoginGuard.h"

#include "platform/delayTimer.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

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
    if (m_addresses.find(address) == m_addresses.end())
        makeRoom(now);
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
}

// Only when a new address would pass the bound: the forgotten ones go, and
// under a spread-out attack enough others that the next maxAddresses / 8
// new addresses fit, so the linear pass is paid once per that many.
void sourceLoginGuard::makeRoom(time_t now)
{
    if (m_addresses.size() < maxAddresses)
        return;
    std::erase_if(m_addresses, [now](const auto &item) { return idle(item.second, now); });
    while (m_addresses.size() > maxAddresses - maxAddresses / 8)
        m_addresses.erase(m_addresses.begin());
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
