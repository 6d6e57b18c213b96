#pragma once
// Where the relay tasks are made. The relay connection (protocol_relay)
// continues with one of two relay streams, and a relay stream whose
// upstream goes away starts a fresh relay connection; making them all here
// keeps their headers from including one another. The other half of the
// factory is scheduleRelay (core/globals.h), defined in relayFactory.cpp.
#include "config/config.h"
#include "core/globals.h"
#include "core/streamData.h"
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
    time_t reconnectedAt = 0;                               // when a reconnection got through; 0: a fresh relay
};

// Makes the relay stream for a 200 response — the framed one when the
// content type is "misc/halvane", else the ICY one — and schedules it.
// False when no runner takes it: the stream task is deleted again, which
// closes the socket. wait: the stream's wait for this relay, when it is a
// reconnection; the relay stream ends it once it has the stream again.
bool scheduleRelayStream(relayHandOver handOver, streamData::relayWait wait = streamData::relayWait());

// A relay stream's reconnection after its upstream went away (start:
// reconnectNow or reconnectLater), with the stream's wait for it.
void scheduleReconnection(const config::streamConfig &stream, relayStart start, streamData::relayWait wait);
