#include "protocols/listener/protocol_HTTPStyle.h"

#include "core/logPrefix.h"
#include "core/unbuiltHandler.h"

protocol_HTTPStyle::protocol_HTTPStyle(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                                       const uniString::utf8 &address, int port,
                                       const std::string &requestLine, int flags, bool isPost)
    : m_socket(socket), m_clientHost(uniString::toStdString(hostName)), m_clientAddress(uniString::toStdString(address)),
      m_clientPort(port), m_logPrefix(dstLogPrefix(hostName, port)), m_requestLine(requestLine),
      m_postPhase(isPost ? 1 : 0), m_listenerFlags(flags), m_lastActivity(time(nullptr)),
      m_state(&protocol_HTTPStyle::state_Unavailable)
{
}

protocol_HTTPStyle::~protocol_HTTPStyle()
{
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_HTTPStyle::timeSlice()
{
    return (this->*m_state)();
}

timeSliceResult protocol_HTTPStyle::state_Unavailable()
{
    return closeUnbuiltHandler(m_logPrefix, "The HTTP request handler");
}
