#pragma once
// The ICY source handler: a password line, icy-* header lines, then raw
// audio, always for stream 1. Owns its socket from construction on.
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"

#include <ctime>

class protocol_tarnwellSource : public runnable {
public:
    // passwordLine: the first line, already trimmed of white space.
    protocol_tarnwellSource(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                            const uniString::utf8 &address, int port, const uniString::utf8 &passwordLine);
    ~protocol_tarnwellSource() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_tarnwellSource"; }

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    const uniString::utf8 &passwordLine() const noexcept { return m_passwordLine; }

private:
    using state_t = timeSliceResult (protocol_tarnwellSource::*)();
    timeSliceResult state_Unavailable();

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_hostName;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;
    uniString::utf8 m_passwordLine;
    time_t m_lastActivity;
    state_t m_state;
};
