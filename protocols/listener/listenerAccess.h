#pragma once
// The one rule for whom the ban and reserved-IP lists keep out or let in,
// shared by the request router and the listener handlers: the server-wide
// list always applies, and so does the list of the stream a request names.
// A stream's own list adds to the server-wide one; it never replaces it.
#include "config/config.h"
#include "platform/utf8.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstdint>

namespace listenerAccess {

// The stream a request names, whose own lists apply besides the
// server-wide ones: the one its path selects (a configured stream path, or
// "/stream/N"), else the one its sid names; 0 when it names none.
std::uint32_t namedStream(const httpRequestInfo &request, const config::streamConfigMap &streams);

// The stream a listener handler will serve the path from, when the path
// names one: the first configured path that selects it, else the number
// after "/stream/"; 0 otherwise.
std::uint32_t streamOfPath(const uniString::utf8 &url, const config::streamConfigMap &streams);

// Banned in the server-wide list, or in stream's own (stream 0: none).
bool isBanned(const uniString::utf8 &address, std::uint32_t stream);
// Reserved in the server-wide list, or in stream's own (stream 0: none).
bool isReserved(const uniString::utf8 &address, std::uint32_t stream);

} // namespace listenerAccess
