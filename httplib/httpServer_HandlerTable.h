#pragma once
// The handlers of one listener by path (compared exactly: no decoding, no
// case folding) and the default for every other path. Any thread may change
// it while requests are served; a request keeps the copy it looked up.
#include "httplib/httpServer_Handler.h"
#include "platform/mutex.h"

#include <map>
#include <string>

class httpServer_HandlerTable {
public:
    // The default answers with a 200 response carrying the Not Found page.
    httpServer_HandlerTable();

    // A copy, or a handler of kind HANDLER_NONE.
    httpServer_Handler find(const std::string &path);
    httpServer_Handler getDefault();
    // The handler for a request: the path's, else the default.
    httpServer_Handler lookup(const std::string &path);

    void set(const std::string &path, const httpServer_Handler &handler);
    void remove(const std::string &path);
    // std::logic_error for a handler of kind HANDLER_NONE.
    void setDefault(const httpServer_Handler &handler);

private:
    Qel_namespace::mutex m_lock;
    std::map<std::string, httpServer_Handler> m_handlers;   // guarded by m_lock
    httpServer_Handler m_default;                           // guarded by m_lock
};
