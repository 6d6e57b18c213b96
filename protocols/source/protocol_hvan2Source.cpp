#include "protocols/source/protocol_hvan2Source.h"

#include "config/config.h"
#include "core/hvanMessage.h"
#include "core/logPrefix.h"
#include "core/unbuiltHandler.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <stdexcept>

namespace {

// Checked before anything is copied, so a refused packet costs nothing.
const uint8_t *checkedInitialPacket(const uint8_t *data, size_t count)
{
    if (count > protocol_hvan2Source::maxInitialPacket)
        throw std::runtime_error(std::string("protocol_hvan2Source") + " Initial data packet too large (" +
                                 toString(count) + ")");
    return data;
}

} // namespace

protocol_hvan2Source::protocol_hvan2Source(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                           const uniString::utf8 &address, int port,
                                           const uint8_t *firstMessage, size_t count, bool firstIsNotCipher)
    : m_socket(socket), m_hostName(hostName), m_address(address), m_port(port),
      m_logPrefix(srcLogPrefix(address, port)),
      m_input(checkedInitialPacket(firstMessage, count), firstMessage + count),
      m_lastActivity(time(nullptr)), m_version(firstIsNotCipher ? "2" : "2.1"),
      m_state(&protocol_hvan2Source::state_Unavailable)
{
    m_setup.type = firstIsNotCipher ? 1 : 2;
    m_setup.maxPayloadSize = static_cast<int32_t>(hvanMessage::maxFormPayload);
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug("protocol_hvan2Source");
    Qel_logger::postInfo(m_logPrefix + " " + (firstIsNotCipher ? "Halvane" : "Tarnwell 2") +
                         " source connection.");
}

protocol_hvan2Source::~protocol_hvan2Source()
{
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_hvan2Source::timeSlice()
{
    return (this->*m_state)();
}

timeSliceResult protocol_hvan2Source::state_Unavailable()
{
    return closeUnbuiltHandler(m_logPrefix, "The framed source protocol");
}
