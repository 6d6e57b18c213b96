#pragma once
// The outgoing relay task: pulls a stream from another server and feeds it
// into the local stream of its configuration, as a source would.
#include "config/config.h"
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"

class protocol_relay : public runnable {
public:
    // stream: a configured stream whose relay URL is set.
    explicit protocol_relay(const config::streamConfig &stream);
    ~protocol_relay() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_relay"; }

    const config::streamConfig &workingConfig() const noexcept { return m_workingConfig; }

private:
    using state_t = timeSliceResult (protocol_relay::*)();
    timeSliceResult state_Unavailable();

    config::streamConfig m_workingConfig;   // a redirect replaces its relay URL
    config::streamConfig m_baseConfig;      // as configured; restored before a retry
    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
    uniString::utf8 m_logPrefix;
    state_t m_state;
};
