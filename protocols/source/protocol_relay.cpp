#include "protocols/source/protocol_relay.h"

#include "core/unbuiltHandler.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

protocol_relay::protocol_relay(const config::streamConfig &stream)
    : m_workingConfig(stream), m_baseConfig(stream), m_state(&protocol_relay::state_Unavailable)
{
    if (g_config.relayDebug())
        Qel_logger::postDebug("protocol_relay");
}

protocol_relay::~protocol_relay()
{
    if (g_config.relayDebug())
        Qel_logger::postDebug("~protocol_relay");
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_relay::timeSlice()
{
    return (this->*m_state)();
}

timeSliceResult protocol_relay::state_Unavailable()
{
    const config::relayUrl &url = m_workingConfig.m_relayUrl;
    m_logPrefix = "[" + url.server() + ":" + toString(url.port()) + url.path() + "]";
    return closeUnbuiltHandler(m_logPrefix, "Relaying");
}
