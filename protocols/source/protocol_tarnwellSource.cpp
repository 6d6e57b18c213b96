#include "protocols/source/protocol_tarnwellSource.h"

#include "core/logPrefix.h"
#include "core/unbuiltHandler.h"
#include "platform/logger.h"

protocol_tarnwellSource::protocol_tarnwellSource(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                                 const uniString::utf8 &address, int port,
                                                 const uniString::utf8 &passwordLine)
    : m_socket(socket), m_hostName(hostName), m_address(address), m_port(port),
      m_logPrefix(srcLogPrefix(address, port, 1)), m_passwordLine(passwordLine),
      m_lastActivity(time(nullptr)), m_state(&protocol_tarnwellSource::state_Unavailable)
{
    Qel_logger::postInfo(m_logPrefix + " Tarnwell 1 source connection.");
}

protocol_tarnwellSource::~protocol_tarnwellSource()
{
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_tarnwellSource::timeSlice()
{
    return (this->*m_state)();
}

timeSliceResult protocol_tarnwellSource::state_Unavailable()
{
    return closeUnbuiltHandler(m_logPrefix, "The ICY source protocol");
}
