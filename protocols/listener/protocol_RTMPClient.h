#pragma once
// The RTMP listener entry for Flash players: the handshake, the AMF0
// commands connect, createStream and play, then audio. Owns its socket from
// construction on.
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"

#include <cstdint>
#include <ctime>

class protocol_RTMPClient : public runnable, public clientProtocol {
public:
    // firstByte: the handshake version byte protocol detection already read.
    protocol_RTMPClient(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                        const uniString::utf8 &address, int port, uint8_t firstByte);
    ~protocol_RTMPClient() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_RTMPClient"; }

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    uint8_t firstByte() const noexcept { return m_c0; }

private:
    using state_t = timeSliceResult (protocol_RTMPClient::*)();
    timeSliceResult state_Unavailable();

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_hostName;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;
    uint8_t m_c0;                     // the client's version byte
    time_t m_lastActivity;
    time_t m_startTime;
    state_t m_state;
};
