/*
 * Builds connection tags as text: the source and listener functions only choose the opening word,
 * and the two tag overloads share addrPortString for the peer and port.
 */
#include "core/logPrefix.h"

#include "platform/stringUtil.h"

namespace {

// kind must bring its own opening bracket and trailing space, since only the closing bracket is
// added: "[SRC " with peer "host" and port 8000 gives "[SRC host:8000]".
uniString::utf8 tag(const char *kind, const uniString::utf8 &peer, int port)
{
    return kind + addrPortString(peer, port) + "]";
}

uniString::utf8 tag(const char *kind, const uniString::utf8 &peer, int port, uint32_t streamId)
{
    return kind + addrPortString(peer, port) + " sid=" + toString(streamId) + "]";
}

} // namespace

// The peer text goes in unchanged and the port is not range-checked.
uniString::utf8 addrPortString(const uniString::utf8 &peer, int port)
{
    return peer + ":" + toString(port);
}

uniString::utf8 srcLogPrefix(const uniString::utf8 &peer, int port)
{
    return tag("[SRC ", peer, port);
}

uniString::utf8 srcLogPrefix(const uniString::utf8 &peer, int port, uint32_t streamId)
{
    return tag("[SRC ", peer, port, streamId);
}

uniString::utf8 dstLogPrefix(const uniString::utf8 &peer, int port)
{
    return tag("[DST ", peer, port);
}

uniString::utf8 dstLogPrefix(const uniString::utf8 &peer, int port, uint32_t streamId)
{
    return tag("[DST ", peer, port, streamId);
}
