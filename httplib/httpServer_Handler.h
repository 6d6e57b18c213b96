#pragma once
// How a server answers the requests for one path.
#include "httplib/httpServer_RequestEntry.h"
#include "platform/socketOps.h"

#include <string>

struct httpServer_Handler {
    static constexpr int HANDLER_NONE = 0;      // the path has no entry
    static constexpr int HANDLER_QUEUED = 1;    // an application thread answers from the listener's queue
    static constexpr int HANDLER_POLLED = 2;    // pollFunction is called each slice until it returns true
    static constexpr int HANDLER_FILE = 3;      // the whole file named by data, with contentType
    static constexpr int HANDLER_CONTENT = 4;   // data, with contentType
    static constexpr int HANDLER_SOCKET = 5;    // socketFunction takes over the request and the socket

    using pollFunction_t = bool (*)(refPtr<httpServer_RequestEntry>);
    using socketFunction_t = void (*)(refPtr<httpServer_RequestEntry>, socketOps::tSOCKET);

    int kind = HANDLER_NONE;
    pollFunction_t pollFunction = nullptr;
    socketFunction_t socketFunction = nullptr;
    std::string contentType;
    std::string data;             // the body, or the file name
    int value = 0;                // the application's, copied into the entry's handlerValue
};
