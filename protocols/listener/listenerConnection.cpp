#include "protocols/listener/listenerConnection.h"

#include "config/config.h"
#include "core/logPrefix.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"

#include <algorithm>

using uniString::utf8;

listenerConnection::listenerConnection(socketOps::tSOCKET socket, const std::string &clientHost,
                                       const std::string &clientAddress, int clientPort,
                                       const httpRequestInfo &request)
    : m_socket(socket), m_clientHost(clientHost), m_clientAddress(clientAddress), m_clientPort(clientPort),
      m_logPrefix(dstLogPrefix(utf8(clientHost), clientPort)), m_lastActivity(time(nullptr)),
      m_connectTime(m_lastActivity), m_request(request)
{
}

bool listenerConnection::sliceEnds(uint32_t timeStreamId) const
{
    const unsigned minutes = g_config.stream_listenerTime_isSet(timeStreamId)
                                 ? g_config.stream_listenerTime(timeStreamId)
                                 : g_config.listenerTime();
    if (minutes != 0 && time(nullptr) - m_connectTime > static_cast<time_t>(minutes) * 60) {
        Qel_logger::postInfo(m_logPrefix + " listener time exceeded.");
        return true;
    }
    if (kicked()) {
        Qel_logger::postInfo(m_logPrefix + " kicked");
        return true;
    }
    return m_stream && m_stream->isDead();
}

int listenerConnection::streamTimeout() const
{
    return g_config.getAutoDumpSourceTime(static_cast<uint32_t>(m_streamId));
}

timeSliceResult listenerConnection::writeWait(int seconds) const
{
    timeSliceResult result;
    result.m_writeSet.insert(m_socket);
    if (seconds > 0)
        result.m_timeoutSeconds = seconds;
    return result;
}

utf8 listenerConnection::agent() const
{
    return mapGetString(m_request.headers, utf8("user-agent"), utf8());
}

void listenerConnection::pointOutputAt(const std::string &text)
{
    m_outputText = text;
    m_outputPointer = reinterpret_cast<const uint8_t *>(m_outputText.data());
    m_outputRemaining = m_outputText.size();
}

timeSliceResult listenerConnection::sendTimedPiece(const uint8_t *data, size_t length, size_t &sent)
{
    const int timeout = streamTimeout();
    const uint8_t *next = data;
    size_t remaining = length;
    const int wait = sendDataWithTimeout(m_socket, next, remaining, m_lastActivity, m_logPrefix, timeout);
    sent = length - remaining;
    return writeWait(wait == ioComplete ? timeout : wait);
}

timeSliceResult listenerConnection::liveEdgeWait()
{
    const int timeout = streamTimeout();
    // The shared send helper, given nothing to send, makes only its time-out
    // test (and throws its text when the time is up).
    size_t nothing = 0;
    const uint8_t *none = nullptr;
    sendDataWithTimeout(m_socket, none, nothing, m_lastActivity, m_logPrefix, timeout);
    m_signal.clear();
    timeSliceResult result;
    result.m_readSet.insert(m_signal.getReadFd());
    if (timeout > 0)
        result.m_timeoutSeconds =
            static_cast<int32_t>(std::max<time_t>(1, timeout - (time(nullptr) - m_lastActivity)));
    return result;
}

namespace listenerData {

timeSliceResult runAgain()
{
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

size_t bytesLeft(const streamData::sharedBytes &file, size_t position)
{
    return file && file->size() > position ? file->size() - position : 0;
}

} // namespace listenerData
