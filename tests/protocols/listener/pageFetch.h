#pragma once
// Shared by the page tests: one request through a real local socket pair,
// served by the HTTP handler on a real runner, and everything it answered
// until it closed.
#include "core/threadedRunner.h"
#include "protocols/listener/protocol_HTTPStyle.h"
#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

namespace pagetest {

constexpr int allFlags = 0x3F;

// The header block is in the socket before the handler starts, as when a
// browser sends its request at once.
inline std::string fetch(const std::string &requestLine, const std::string &headerBlock = "\r\n",
                         int flags = allFlags)
{
    coretest::socketPair pair;
    pair.send(headerBlock);
    auto *handler = new protocol_HTTPStyle(pair.ours, uniString::utf8("host"), uniString::utf8("10.1.2.3"), 1234,
                                           requestLine, flags, false);
    pair.ours = -1;   // the handler owns it now
    if (!threadedRunner::scheduleRunnable(handler)) {
        delete handler;
        ADD_FAILURE() << "no runner took the request";
        return "";
    }
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char chunk[4096];
    while (std::chrono::steady_clock::now() < until) {
        const ssize_t n = ::recv(pair.peer, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0)
            return got;
        if (n > 0) {
            got.append(chunk, static_cast<size_t>(n));
            continue;
        }
        pollfd watched{pair.peer, POLLIN, 0};
        ::poll(&watched, 1, 20);
    }
    ADD_FAILURE() << "the connection stayed open";
    return got;
}

// "HTTP/1.1 200 OK" with a type and a length, then the body.
inline std::string withLength(const std::string &contentType, const std::string &body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" + std::to_string(body.size())
           + "\r\n\r\n" + body;
}

} // namespace pagetest
