#include "yp/yp1.h"

#include "config/config.h"
#include "core/globals.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

namespace {
Qel_namespace::mutex g_yp1Lock;
yp1 *g_yp1 = nullptr;   // guarded by g_yp1Lock
} // namespace

yp1::serverInfo::serverInfo() : m_touchInterval(g_config.ypReportInterval()), m_serverId(0)
{
}

yp1::yp1() : webClient("[YP1] ")
{
    stackLock hold(g_yp1Lock);
    g_yp1 = this;
}

yp1::~yp1()
{
    stackLock hold(g_yp1Lock);
    if (g_yp1 == this)
        g_yp1 = nullptr;
}

yp1::streamKey yp1::keyOf(const streamData *stream, uint32_t sid)
{
    streamKey key;
    key.m_who = toString(static_cast<const void *>(stream));
    key.m_sid = static_cast<int>(sid);
    return key;
}

yp1::serverInfo &yp1::record(const streamKey &key)
{
    return m_listings.try_emplace(key).first->second;
}

int yp1::pendingRequests()
{
    stackLock hold(g_yp1Lock);
    return g_yp1 ? g_yp1->requestQueueSize() : 0;
}

void yp1::addsrv(const streamData *, uint32_t, int, int, unsigned, const uniString::utf8 &,
                 const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &,
                 const uniString::utf8 &, const uniString::utf8 &, const uniString::utf8 &,
                 const uniString::utf8 &, int)
{
    stackLock hold(g_yp1Lock);
    // Without the sending engine there is nothing to queue the request on.
}

yp1::serverInfo yp1::tchsrv(const streamData *stream, uint32_t sid, unsigned, unsigned, int, unsigned, unsigned,
                            const uniString::utf8 &)
{
    stackLock hold(g_yp1Lock);
    if (!g_yp1)
        return serverInfo();
    stackLock holdObject(g_yp1->m_lock);
    return g_yp1->record(keyOf(stream, sid));
}

void yp1::remsrv(const streamData *, uint32_t, int)
{
    stackLock hold(g_yp1Lock);
}

bool yp1::hasServerId(const streamData *stream, uint32_t sid)
{
    stackLock hold(g_yp1Lock);
    if (!g_yp1)
        return false;
    stackLock holdObject(g_yp1->m_lock);
    return g_yp1->record(keyOf(stream, sid)).m_serverId != 0;
}
