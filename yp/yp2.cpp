#include "yp/yp2.h"

#include "config/config.h"
#include "core/globals.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <climits>
#include <stdexcept>

namespace {
Qel_namespace::mutex g_yp2Lock;
yp2 *g_yp2 = nullptr;   // guarded by g_yp2Lock

std::string keyText(int key)
{
    return "key=" + toString(key);
}

void logFailure(const std::exception &e)
{
    Qel_logger::postError(uniString::utf8("[YP2] ") + e.what());
}
} // namespace

yp2::stationInfo::stationInfo() : updatefreq(g_config.ypReportInterval())
{
}

yp2::yp2() : webClient("[YP2] ")
{
    stackLock hold(g_yp2Lock);
    m_nextKey = 1;
    g_yp2 = this;
}

yp2::~yp2()
{
    stackLock hold(g_yp2Lock);
    if (g_yp2 == this)
        g_yp2 = nullptr;
}

int yp2::pendingRequests()
{
    stackLock hold(g_yp2Lock);
    return g_yp2 ? g_yp2->requestQueueSize() : 0;
}

std::pair<int, bool> yp2::add(int key, const uniString::utf8 &authHash, uint32_t sid, int, const urlComponents &,
                              unsigned, const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &)
{
    if (authHash.empty()) {
        Qel_logger::postError("[YP2] No authhash found for stream config #" + toString(sid) +
                              ". Aborting registering stream with YP.");
        return {0, false};
    }
    stackLock hold(g_yp2Lock);
    if (!g_yp2 || stopRequested())
        return {0, false};
    try {
        return g_yp2->pvt_add(key, authHash);
    } catch (const std::exception &e) {
        logFailure(e);
        return {0, false};
    }
}

std::pair<int, bool> yp2::update(int key, const uniString::utf8 &, unsigned, int, unsigned, unsigned,
                                 const uniString::utf8 &, const uniString::utf8 &)
{
    stackLock hold(g_yp2Lock);
    if (g_yp2) {
        try {
            return g_yp2->pvt_update(key);
        } catch (const std::exception &e) {
            logFailure(e);
        }
    }
    return {g_config.ypReportInterval(), false};
}

void yp2::remove(int key, const uniString::utf8 &)
{
    stackLock hold(g_yp2Lock);
    if (!g_yp2)
        return;
    try {
        g_yp2->pvt_remove(key);
    } catch (const std::exception &e) {
        logFailure(e);
    }
}

int yp2::getStationInfo(int key, stationInfo &info)
{
    stackLock hold(g_yp2Lock);
    return g_yp2 ? g_yp2->pvt_getStationInfo(key, info) : 0;
}

int yp2::takeNewKey()
{
    const int key = m_nextKey;
    // Wraps through the negative keys and never hands out 0, the "no key yet".
    m_nextKey = m_nextKey == INT_MAX ? INT_MIN : m_nextKey + 1;
    if (m_nextKey == 0)
        m_nextKey = 1;
    return key;
}

yp2::serverMapEntry &yp2::knownEntry(int key)
{
    auto it = m_serverMap.find(key);
    if (it == m_serverMap.end())
        throw std::runtime_error("Internal error. " + keyText(key) + " does not exist in server map.");
    return it->second;
}

std::pair<int, bool> yp2::pvt_add(int key, const uniString::utf8 &authHash)
{
    stackLock hold(m_lock);
    if (key == 0)
        key = takeNewKey();
    serverMapEntry &entry = m_serverMap[key];
    entry.authHash = authHash;
    entry.key = key;
    // No sending engine yet: the entry stays new and nothing is queued.
    return {key, false};
}

std::pair<int, bool> yp2::pvt_update(int key)
{
    stackLock hold(m_lock);
    const serverMapEntry &entry = knownEntry(key);
    return {entry.station.updatefreq, false};
}

void yp2::pvt_remove(int key)
{
    stackLock hold(m_lock);
    const serverMapEntry &entry = knownEntry(key);
    // An entry the directory never listed has nothing to take back.
    if (entry.state == stateNew || entry.state == stateAddFailed)
        m_serverMap.erase(key);
}

int yp2::pvt_getStationInfo(int key, stationInfo &info)
{
    stackLock hold(m_lock);
    auto it = m_serverMap.find(key);
    if (it == m_serverMap.end())
        return 0;
    if (it->second.state == stateListed)
        info = it->second.station;
    return it->second.state;
}
