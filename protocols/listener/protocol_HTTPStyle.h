#pragma once
// The first handler of every HTTP connection: reads the header lines after
// the request line that protocol detection already took, then routes the
// request to a page, the administration interface or a listener handler.
// Owns its socket from construction on.
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"

#include <ctime>
#include <map>
#include <string>

// A parsed HTTP request; copied by value into the handlers the router makes.
struct httpRequestInfo {
    std::string method;
    uniString::utf8 url;              // path before "?", percent-decoded
    std::string protocolVersion;      // "HTTP/1.1"
    std::string protocol;             // "HTTP"
    std::string version;              // "1.1"
    std::map<uniString::utf8, uniString::utf8> queryParams;
    std::map<uniString::utf8, uniString::utf8> headers;   // names lower-cased
    uniString::utf8 body;             // the body line of a POST
};

class protocol_HTTPStyle : public runnable {
public:
    // requestLine: the first line, trimmed; flags: the listener's protocol
    // mask (bits 0x01, 0x02 and 0x04 apply to the request).
    protocol_HTTPStyle(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                       const uniString::utf8 &address, int port, const std::string &requestLine,
                       int flags, bool isPost);
    ~protocol_HTTPStyle() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_HTTPStyle"; }

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    const std::string &requestLine() const noexcept { return m_requestLine; }
    int listenerFlags() const noexcept { return m_listenerFlags; }
    bool isPost() const noexcept { return m_postPhase != 0; }

private:
    using state_t = timeSliceResult (protocol_HTTPStyle::*)();
    timeSliceResult state_Unavailable();

    socketOps::tSOCKET m_socket;
    std::string m_clientHost;
    std::string m_clientAddress;
    int m_clientPort;
    uniString::utf8 m_logPrefix;
    std::string m_requestLine;
    int m_postPhase;                  // 0: not a POST; 1: POST headers; 2: POST body line
    int m_listenerFlags;
    httpRequestInfo m_request;
    time_t m_lastActivity;
    state_t m_state;
};
