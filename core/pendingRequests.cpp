/*
 * Keeps the unfinished connections in two maps that must agree: one from ticket to socket and
 * address, one from address to its tickets. An accepted connection enters both in acquire, or is
 * refused there, and leaves both through forget, whether its owner releases it or it is shed.
 * Tickets sort by accept time, so the front of either collection is the oldest. Public calls take
 * the mutex, and the private helpers rely on it being held. An address whose cap was logged keeps
 * an entry after its last ticket goes, so that the logging interval still applies.
 */
#include "core/pendingRequests.h"

#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>

namespace {

// Entries that only remember when a cap was logged are swept once there
// are this many; only addresses that reached a cap leave such entries.
constexpr size_t sweepSize = 1024;

// accept() out of descriptors sheds this share of the limit at once: enough
// to drain a queue of waiting connections in a few rounds.
constexpr size_t descriptorShedShare = 16;

size_t limitInForce()
{
    rlimit limit{};
    // Without a finite limit the result is 4096 * 8 = 32768, which applyLimit turns into exactly
    // unfinishedCeiling.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return pendingRequests::unfinishedCeiling * pendingRequests::descriptorShare;
    return static_cast<size_t>(limit.rlim_cur);
}

} // namespace

pendingRequests &pendingRequests::instance()
{
    static pendingRequests table;
    return table;
}

pendingRequests::pendingRequests()
{
    // No lock is needed: other threads cannot reach the table until instance() has finished
    // constructing it.
    applyLimit(limitInForce());
}

void pendingRequests::setDescriptorLimit(size_t limit)
{
    stackLock hold(m_lock);
    applyLimit(limit);
}

void pendingRequests::applyLimit(size_t limit)
{
    m_descriptorLimit = limit;
    // A limit of 1024 gives 128 unfinished and 64 stalled; 64 gives 8, raised to 16, and 8
    // stalled; 65536 gives 8192, cut to 4096, and 256 stalled. The floor keeps the stalled cap at
    // 8 or more, so an address without connections is never refused.
    m_unfinishedLimit = std::clamp(limit / descriptorShare, unfinishedFloor, unfinishedCeiling);
    m_stalledLimit = std::min(stalledCeiling, m_unfinishedLimit / 2);
}

size_t pendingRequests::descriptorLimit()
{
    stackLock hold(m_lock);
    return m_descriptorLimit;
}

size_t pendingRequests::unfinishedLimit()
{
    stackLock hold(m_lock);
    return m_unfinishedLimit;
}

size_t pendingRequests::stalledLimit()
{
    stackLock hold(m_lock);
    return m_stalledLimit;
}

// The stalled ones are the first of the set, and acquire sheds those beyond
// the cap: the walk passes at most the cap and the connections that stalled
// since the last acquire, however many young ones a burst brought.
size_t pendingRequests::stalled(const entry &e, clock::time_point now)
{
    // The bound is inclusive: a connection accepted exactly stallAfter before now counts as
    // stalled.
    const clock::time_point youngSince = now - stallAfter;
    size_t stalledOnes = 0;
    for (auto at = e.tickets.begin(); at != e.tickets.end() && at->acceptedAt <= youngSince; ++at)
        ++stalledOnes;
    return stalledOnes;
}

std::optional<pendingRequests::ticket> pendingRequests::acquire(const uniString::utf8 &address,
                                                                const uniString::utf8 &logPrefix,
                                                                socketOps::tSOCKET socket, clock::time_point now)
{
    const time_t wallNow = time(nullptr);
    stackLock hold(m_lock);
    // The sweep erases map entries, so it has to come before the reference to this address's entry
    // is taken.
    if (m_remembered >= sweepSize)
        forgetIdle(wallNow);
    entry &e = m_addresses[address];
    const size_t stalledNow = stalled(e, now);
    // With a cap of 64 and 70 stalled, the 6 oldest are shut down and 64 stay. The new connection
    // is refused all the same, since the address is still at its cap.
    if (stalledNow >= m_stalledLimit) {
        shedStalledBeyondCap(e, stalledNow);
        logCap(e, logPrefix,
               toString(m_stalledLimit) + " connections from " + address +
                   " have not finished their request within " + toString(stallAfter.count()) + " seconds.");
        return std::nullopt;
    }
    if (e.tickets.size() >= m_unfinishedLimit) {
        logCap(e, logPrefix,
               toString(m_unfinishedLimit) + " connections from " + address +
                   " are waiting to finish their request.");
        return std::nullopt;
    }
    // The counterpart of the increment in forget: an entry kept only for its log time is in use
    // again. This must be tested before the ticket is inserted.
    if (e.tickets.empty() && e.lastLogged != 0)
        --m_remembered;
    // The serial keeps tickets distinct when two connections share an accept time; both
    // collections use the ticket as a unique key.
    const ticket t{now, m_nextSerial++};
    e.tickets.insert(t);
    m_connections.emplace(t, connection{address, socket});
    return t;
}

// The oldest are the stalled ones: they go first. At least the cap's worth
// stay, so the entry is never emptied here.
void pendingRequests::shedStalledBeyondCap(entry &e, size_t stalledNow)
{
    for (size_t beyond = stalledNow - m_stalledLimit; beyond > 0; --beyond) {
        // Each shed removes the front ticket, so begin() is looked up afresh and yields the next
        // oldest.
        const auto at = m_connections.find(*e.tickets.begin());
        shed(at, m_addresses.find(at->second.address));
    }
}

void pendingRequests::logCap(entry &e, const uniString::utf8 &logPrefix, const uniString::utf8 &why)
{
    const time_t now = time(nullptr);
    // Both caps share this time, so a warning about one also silences the other for that address
    // until the interval has passed.
    if (e.lastLogged != 0 && now - e.lastLogged < logInterval)
        return;
    e.lastLogged = now;
    Qel_logger::postWarning(logPrefix + " " + why + " Closing new ones from there.");
}

void pendingRequests::shed(std::map<ticket, connection>::iterator at, entryRef entryAt)
{
    // The socket is read before forget, which erases the element that holds it.
    if (at->second.socket != socketOps::invalidSocket)
        ::shutdown(at->second.socket, SHUT_RDWR);
    forget(at, entryAt);
}

void pendingRequests::forget(std::map<ticket, connection>::iterator at, entryRef entryAt)
{
    entry &e = entryAt->second;
    // The ticket is erased from the address first, because its key lives in the connection element
    // erased next.
    e.tickets.erase(at->first);
    m_connections.erase(at);
    if (!e.tickets.empty())
        return;
    if (e.lastLogged == 0)
        m_addresses.erase(entryAt);
    else
        ++m_remembered;
}

void pendingRequests::release(const ticket &t)
{
    stackLock hold(m_lock);
    // A ticket that was already shed or released is not found, so a late release changes nothing.
    const auto at = m_connections.find(t);
    if (at != m_connections.end())
        forget(at, m_addresses.find(at->second.address));
}

bool pendingRequests::holds(const ticket &t)
{
    stackLock hold(m_lock);
    return m_connections.count(t) != 0;
}

size_t pendingRequests::shedOldest(size_t count)
{
    stackLock hold(m_lock);
    size_t done = 0;
    for (; done < count && !m_connections.empty(); ++done) {
        const auto oldest = m_connections.begin();
        shed(oldest, m_addresses.find(oldest->second.address));
    }
    return done;
}

size_t pendingRequests::shedForDescriptors()
{
    // A limit of 1024 sheds up to 64; below 256 the floor of 16 applies. descriptorLimit has let
    // go of the lock before shedOldest takes it.
    return shedOldest(std::max(unfinishedFloor, descriptorLimit() / descriptorShedShare));
}

size_t pendingRequests::count(const uniString::utf8 &address)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    return found == m_addresses.end() ? 0 : found->second.tickets.size();
}

size_t pendingRequests::stalledCount(const uniString::utf8 &address, clock::time_point now)
{
    stackLock hold(m_lock);
    const auto found = m_addresses.find(address);
    return found == m_addresses.end() ? 0 : stalled(found->second, now);
}

size_t pendingRequests::total()
{
    stackLock hold(m_lock);
    return m_connections.size();
}

void pendingRequests::forgetIdle(time_t now)
{
    // Once the interval has passed, a log time no longer holds back a warning, so dropping the
    // entry loses nothing.
    std::erase_if(m_addresses, [now](const auto &item) {
        return item.second.tickets.empty() && now - item.second.lastLogged >= logInterval;
    });
    m_remembered = static_cast<size_t>(std::count_if(m_addresses.begin(), m_addresses.end(),
                                                     [](const auto &item) { return item.second.tickets.empty(); }));
}

pendingRequestSlot &pendingRequestSlot::operator=(pendingRequestSlot &&other) noexcept
{
    // Without this test, assigning a slot to itself would release its own ticket. Otherwise the
    // old ticket is given back first, and the source is emptied so that just one slot releases the
    // new one.
    if (this != &other) {
        release();
        m_ticket = other.m_ticket;
        other.m_ticket.reset();
    }
    return *this;
}

bool pendingRequestSlot::shed()
{
    return m_ticket && !pendingRequests::instance().holds(*m_ticket);
}

void pendingRequestSlot::release() noexcept
{
    if (!m_ticket)
        return;
    // The slot is emptied before the call, so it no longer holds the ticket even if the release
    // throws.
    const pendingRequests::ticket t = *m_ticket;
    m_ticket.reset();
    try {
        pendingRequests::instance().release(t);
    } catch (...) {
        // Only a failing mutex throws; the connection then stays counted.
    }
}
