/*
 * Maps exact paths to handlers, with a default for the rest. Every access after construction holds
 * m_lock, and handlers are returned as copies, so callers use them without the lock.
 */
#include "httplib/httpServer_HandlerTable.h"

#include "httplib/httpServer_responses.h"
#include "platform/stackLock.h"

#include <stdexcept>

httpServer_HandlerTable::httpServer_HandlerTable()
{
    m_default.kind = httpServer_Handler::HANDLER_CONTENT;
    m_default.contentType = "text/html";
    m_default.data = httpServer_notFoundBody;
}

httpServer_Handler httpServer_HandlerTable::find(const std::string &path)
{
    stackLock hold(m_lock);
    const auto found = m_handlers.find(path);
    return found == m_handlers.end() ? httpServer_Handler() : found->second;
}

httpServer_Handler httpServer_HandlerTable::getDefault()
{
    stackLock hold(m_lock);
    return m_default;
}

// Path and default are read under one lock, so no change can slip in between, as it could with
// find followed by getDefault.
httpServer_Handler httpServer_HandlerTable::lookup(const std::string &path)
{
    stackLock hold(m_lock);
    const auto found = m_handlers.find(path);
    return found == m_handlers.end() ? m_default : found->second;
}

void httpServer_HandlerTable::set(const std::string &path, const httpServer_Handler &handler)
{
    stackLock hold(m_lock);
    m_handlers[path] = handler;
}

void httpServer_HandlerTable::remove(const std::string &path)
{
    stackLock hold(m_lock);
    m_handlers.erase(path);
}

void httpServer_HandlerTable::setDefault(const httpServer_Handler &handler)
{
    // HANDLER_NONE is how find reports a missing path, so it cannot serve as an answer.
    if (handler.kind == httpServer_Handler::HANDLER_NONE)
        throw std::logic_error("The default handler cannot be of kind HANDLER_NONE");
    stackLock hold(m_lock);
    m_default = handler;
}
