#pragma once
// The framed Halvane 2 source handler. Protocol detection hands it the
// socket and the first complete framed message; version "2.1" connections
// open with a cipher request (type 0x1009), version "2" ones with the
// password message. Owns its socket from construction on.
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/source/streamSetup.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class protocol_hvan2Source : public runnable {
public:
    static constexpr size_t maxInitialPacket = 16384;

    // Copies the first message at once. More than maxInitialPacket bytes
    // throw "protocol_hvan2Source Initial data packet too large (<count>)";
    // the socket then still belongs to the caller.
    protocol_hvan2Source(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                         const uniString::utf8 &address, int port, const uint8_t *firstMessage,
                         size_t count, bool firstIsNotCipher);
    ~protocol_hvan2Source() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_hvan2Source"; }

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    const std::string &version() const noexcept { return m_version; }
    const std::vector<uint8_t> &input() const noexcept { return m_input; }

private:
    using state_t = timeSliceResult (protocol_hvan2Source::*)();
    timeSliceResult state_Unavailable();

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_hostName;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;      // "[SRC addr:port]" until the stream is known
    std::vector<uint8_t> m_input;     // the packet being received; first the initial message
    time_t m_lastActivity;
    std::string m_version;            // "2" or "2.1"
    streamSetup m_setup;
    state_t m_state;
};
