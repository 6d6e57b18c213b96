#pragma once
// Where the relay tasks are made. The relay connection (protocol_relay)
// continues with one of two relay streams, and a relay stream whose
// upstream goes away starts a fresh relay connection; making them all here
// keeps their headers from including one another. The other half of the
// factory is scheduleRelay (core/globals.h), defined in relayFactory.cpp.
#include "config/config.h"
#include "platform/socketOps.h"
#include "platform/stringUtil.h"
#include "platform/utf8.h"

#include <ctime>

// What the relay connection hands to the relay stream that continues it.
struct relayHandOver {
    socketOps::tSOCKET socket = socketOps::invalidSocket;   // connected; the stream owns it from here
    config::streamConfig stream;                            // as configured, never a redirect target
    uniString::utf8 host;                                   // the upstream actually connected
    int port = 0;
    uniString::utf8 path;
    textMap headers;                                        // lower-cased names
    time_t reconnectedAt = 0;                               // see protocol_relay::reconnectedAt
};

// Makes the relay stream for a 200 response — the framed one when the
// content type is "misc/halvane", else the ICY one — and schedules it.
// False when no runner takes it: the stream task is deleted again, which
// closes the socket.
bool scheduleRelayStream(relayHandOver handOver);
