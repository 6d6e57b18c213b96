/*
 * Serialises every access to the count on the object's mutex.
 */
#include "httplib/refCount.h"

#include "platform/stackLock.h"

void refCountBaseMT::addRef()
{
    stackLock hold(m_lock);
    ++m_count;
}

int refCountBaseMT::release()
{
    stackLock hold(m_lock);
    // Evaluated before hold unlocks, so the result is this call's own count.
    return --m_count;
}

int refCountBaseMT::refCount()
{
    stackLock hold(m_lock);
    return m_count;
}
