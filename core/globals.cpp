/*
 * Defines the process-wide objects, with the stop flag in an atomic so threads can poll it without
 * a lock.
 */
#include "core/globals.h"

#include "platform/stringUtil.h"

#include <atomic>
#include <cerrno>
#include <ctime>

const uniString::utf8 g_userAgentBase("tw_vive2 Halvane/2.1 Tarnwell ");
uniString::utf8 g_userAgent;
uniString::utf8 g_publicHost;
int g_portBase = 0;
std::vector<Win32SyncObject *> g_waitObjects;

namespace {
std::atomic<bool> g_stopFlag{false};
}

bool stopRequested() noexcept
{
    return g_stopFlag.load();
}

void setStopRequested(bool value) noexcept
{
    g_stopFlag.store(value);
}

bool isRelayAgent(const uniString::utf8 &userAgent)
{
    static const uniString::utf8 productWord("tarnwell");
    // Tested first, since this text contains the product word too.
    if (userAgent == "tarnwell directory tester")
        return false;
    return toLower(userAgent).find(productWord) != uniString::utf8::npos;
}

void selectSleep(int seconds, int microseconds) noexcept
{
    int64_t total = int64_t(seconds) * 1000000 + microseconds;
    if (total <= 0)
        return;
    timespec left{static_cast<time_t>(total / 1000000), static_cast<long>((total % 1000000) * 1000)};
    // nanosleep stores the unslept time back into left, so an interrupted sleep continues with the
    // remainder, not from the start.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
