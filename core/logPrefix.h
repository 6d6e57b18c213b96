#pragma once
// Connection tags that begin every log and exception text of a connection
// handler. Sources show the peer's dotted address; listeners, the HTTP and
// RTMP handlers the host text they were given (the resolved name when name
// look-ups are on and succeeded).
#include "platform/utf8.h"

#include <cstdint>

// peer + ":" + port
uniString::utf8 addrPortString(const uniString::utf8 &peer, int port);
// "[SRC peer:port]" and "[SRC peer:port sid=N]"
uniString::utf8 srcLogPrefix(const uniString::utf8 &peer, int port);
uniString::utf8 srcLogPrefix(const uniString::utf8 &peer, int port, uint32_t streamId);
// "[DST peer:port]" and "[DST peer:port sid=N]"
uniString::utf8 dstLogPrefix(const uniString::utf8 &peer, int port);
uniString::utf8 dstLogPrefix(const uniString::utf8 &peer, int port, uint32_t streamId);
