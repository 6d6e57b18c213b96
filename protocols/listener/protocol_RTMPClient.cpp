#include "protocols/listener/protocol_RTMPClient.h"

#include "config/config.h"
#include "core/logPrefix.h"
#include "core/unbuiltHandler.h"
#include "platform/logger.h"

protocol_RTMPClient::protocol_RTMPClient(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                         const uniString::utf8 &address, int port, uint8_t firstByte)
    : m_socket(socket), m_hostName(hostName), m_address(address), m_port(port),
      m_logPrefix(dstLogPrefix(hostName, port)), m_c0(firstByte), m_lastActivity(time(nullptr)),
      m_startTime(m_lastActivity), m_state(&protocol_RTMPClient::state_Unavailable)
{
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug("protocol_RTMPClient");
}

protocol_RTMPClient::~protocol_RTMPClient()
{
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug("~protocol_RTMPClient");
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_RTMPClient::timeSlice()
{
    if (kicked()) {
        Qel_logger::postInfo(m_logPrefix + " kicked");
        return timeSliceResult::done();
    }
    return (this->*m_state)();
}

timeSliceResult protocol_RTMPClient::state_Unavailable()
{
    return closeUnbuiltHandler(m_logPrefix, "RTMP");
}
