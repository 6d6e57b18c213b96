#pragma once
// One request received by a server connection and the response to it. The
// connection fills the request fields before it hands the entry on; an
// application thread that answers a queued request reads them, sets the
// response (by hand or with respondOK) and calls complete, after which the
// entry belongs to the connection again.
#include "httplib/httpLibWait.h"
#include "httplib/refCount.h"
#include "platform/event.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class httpServer_RequestEntry : public refCountBaseMT {
public:
    httpServer_RequestEntry() = default;

    bool hasHeader(const std::string &lowerCaseName) const;
    // The value, or an empty text when there is none.
    const std::string &header(const std::string &lowerCaseName) const;

    // Sets response to a 200 response with the body and calls complete.
    // A content type with CR, LF or NUL throws std::invalid_argument.
    void respondOK(const void *data, unsigned length, const std::string &contentType);
    // The response is ready: doneEvent first, then the byte on the pipe, so
    // the connection never finds the byte without the signal.
    void complete();

    // Makes the response pipe that a queued request waits on;
    // "httpServer_RequestEntry error creating response pipe".
    void openResponsePipe();
    int responsePipeReadFd() const noexcept { return m_responsePipe.readFd(); }
    void readResponseByte() noexcept { m_responsePipe.readByte(); }

    event doneEvent{false};
    std::string response;         // status line, header lines, empty line, body
    size_t sentBytes = 0;
    int handlerValue = 0;
    bool queued = false;

    std::string uri;              // as received
    std::string method;
    std::string version;          // the rest of the request line after the URI
    std::string path;             // the URI's path, without the query
    std::vector<std::pair<std::string, std::string>> query;   // decoded, in order
    std::map<std::string, std::string> headers;   // lower-case names; trailers too
    std::string body;
    int64_t contentLength = 0;    // during a chunked body: the current chunk's size
    std::string peerAddress;
    int peerPort = 0;

private:
    httpLib::wakePipe m_responsePipe;
};

using httpServer_RequestPtr = refPtr<httpServer_RequestEntry>;
