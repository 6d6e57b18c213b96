/*
 * Brings a Tarnwell 2 player from its request to a response header in one of two layouts, or to a
 * refusal or redirect. m_state holds the step for the next slice, and sendText queues a text
 * together with the state to enter once state_SendBuffer has written all of it. The URL rules and
 * the redirect text come from protocol_tarnwell1Client, so a change there changes both listeners.
 * m_counted and m_stream tell the destructor what has to be given back.
 */
#include "protocols/listener/protocol_tarnwell2Client.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/logPrefix.h"
#include "core/ripList.h"
#include "core/stats.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"
#include "protocols/listener/listenerAccess.h"
#include "protocols/listener/protocol_tarnwell1Client.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <exception>
#include <vector>

using uniString::utf8;

namespace {

// The template with its %s, %d and %X directives replaced, in order, by
// the given texts: a result as long as the values need.
std::string filled(const char *format, std::initializer_list<std::string> values)
{
    // Values are appended without being scanned again, so a "%s" inside a stream name stays plain
    // text. For example, "a:%s b:%X" with "x" and "FF" gives "a:x b:FF".
    std::string text;
    auto next = values.begin();
    for (const char *c = format; *c; ++c) {
        // The letter only marks a place and does no formatting, so numbers must arrive as finished
        // text. Once the values run out, further directives are copied as they stand; surplus
        // values are dropped. Reading c[1] is within bounds, as at the last character it is the
        // terminator.
        if (*c == '%' && (c[1] == 's' || c[1] == 'd' || c[1] == 'X') && next != values.end()) {
            text += *next++;
            ++c;
        } else {
            text += *c;
        }
    }
    return text;
}

std::string upperHex(unsigned value)
{
    // A 32-bit value needs at most 8 digits and the terminator, so 16 bytes suffice; 255 gives
    // "FF".
    char text[16];
    std::snprintf(text, sizeof(text), "%X", value);
    return text;
}

std::string headerValue(const utf8 &text)
{
    return uniString::toStdString(headerSafeText(text));
}

} // namespace

// m_lastActivity belongs to the base class, which is built first, so it can start the W3C period
// here.
protocol_tarnwell2Client::protocol_tarnwell2Client(socketOps::tSOCKET socket, const std::string &clientHost,
                                                   const std::string &clientAddress, int clientPort,
                                                   const httpRequestInfo &request, bool isVersion20)
    : listenerConnection(socket, clientHost, clientAddress, clientPort, request),
      m_w3cPeriodStart(m_lastActivity), m_isVersion20(isVersion20),
      m_state(&protocol_tarnwell2Client::state_AttachToStream)
{
    debug("protocol_tarnwell2Client");
}

protocol_tarnwell2Client::~protocol_tarnwell2Client()
{
    debug("~protocol_tarnwell2Client");
    closingStep("log", [this] {
        if (g_config.logClients())
            Qel_logger::postInfo(m_logPrefix + formName() + " client connection closed ("
                                 + toString(time(nullptr) - m_connectTime) + " seconds) " + " [Bytes: "
                                 + toString(m_bytesSent) + "] Agent: `" + logSafeText(agent()) + "'");
    });
    // Set only after stats::addClient has said yes, so a refused player isn't removed from a count
    // it never entered.
    if (m_counted)
        closingStep("statistics", [this] { stats::removeClient(static_cast<uint32_t>(m_streamId), this); });
    if (m_stream) {
        closingStep("stream", [this] { streamData::releaseStream(m_stream); });
        m_stream = nullptr;
        // m_stream is already null when this runs, so writeW3CEntry must not reach for the stream.
        // A connection that never got a stream writes no entry.
        closingStep("W3C", [this] { writeW3CEntry(); });
    }
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_tarnwell2Client::timeSlice()
{
    // m_streamId is set in state_AttachToStream, so the first slice makes this check before the
    // URL has been read.
    if (sliceEnds(static_cast<uint32_t>(m_streamId)))
        return timeSliceResult::done();
    return (this->*m_state)();
}

std::string protocol_tarnwell2Client::header21(bool isPublic, int streamId, int avgBitrate, const utf8 &name,
                                               const utf8 &genre, const utf8 &url, int maxPayload,
                                               int dataMessageType)
{
    // The values must stand in the order of the directives in MSG_HVAN21_OK, since filled matches
    // them by position alone. The three texts pass through headerValue first, and the message type
    // is turned into hex digits here because filled wouldn't do it.
    return filled(MSG_HVAN21_OK, {isPublic ? "1" : "0", std::to_string(streamId), std::to_string(avgBitrate),
                                  headerValue(name), headerValue(genre), headerValue(url), std::to_string(maxPayload),
                                  upperHex(static_cast<unsigned>(dataMessageType))});
}

std::string protocol_tarnwell2Client::header20(bool isPublic, int maxPayload, int streamId, int avgBitrate,
                                               int maxBitrate)
{
    // Unlike in header21, the payload size comes before the stream number. Swapping two values
    // would still compile, as all of them are strings by then.
    return filled(MSG_HVAN20_OK, {isPublic ? "1" : "0", std::to_string(maxPayload), std::to_string(streamId),
                                  std::to_string(avgBitrate), std::to_string(maxBitrate)});
}

bool protocol_tarnwell2Client::debugOn() const
{
    return g_config.tarnwell2ClientDebug();
}

void protocol_tarnwell2Client::debug(const utf8 &text) const
{
    if (debugOn())
        Qel_logger::postDebug(text);
}

timeSliceResult protocol_tarnwell2Client::sendText(const std::string &text, state_t next)
{
    // The text may be a temporary, as the redirect is, while sending can last several slices; the
    // output therefore has to point at a copy kept in the object.
    pointOutputAt(text);
    m_state = &protocol_tarnwell2Client::state_SendBuffer;
    m_nextState = next;
    return writeWait(streamTimeout());
}

timeSliceResult protocol_tarnwell2Client::state_AttachToStream()
{
    debug("state_AttachToStream");
    bool streamNumberUrl = false;
    // The Tarnwell 1 rules apply unchanged: a configured path wins over the number in the URL, and
    // without either the stream is 1. streamNumberUrl is required by the call but not used
    // afterwards.
    m_streamId = protocol_tarnwell1Client::streamIdForUrl(m_request.url, streamNumberUrl);
    const uint32_t id = static_cast<uint32_t>(m_streamId);
    m_logPrefix = dstLogPrefix(utf8(m_clientHost), m_clientPort, id);
    const utf8 userAgent = agent();

    bool available = false;
    // The stream is stored before the check, so the destructor also releases it after a refusal if
    // it isn't null.
    m_stream = streamData::getStreamAndStatus(id, available);
    if (!available) {
        if (g_config.logClients())
            Qel_logger::postError(m_logPrefix + formName() + " client connection rejected. Stream not available. "
                                  + logSafeText(userAgent));
        return sendText(MSG_HTTP_404, &protocol_tarnwell2Client::state_Close);
    }

    const bool reserved = listenerAccess::isReserved(
        utf8(m_clientAddress), listenerAccess::namedStream(m_request, g_config.getStreamConfigs()));
    if (!stats::addClient(id, this, utf8(m_clientAddress), m_clientPort, userAgent, reserved)) {
        // The stream is still held although the player got no place, so its redirect URL can be
        // read. An empty URL leads to the plain 503 answer.
        const utf8 redirect = m_stream->streamRedirectURL();
        if (redirect.empty()) {
            if (g_config.logClients())
                Qel_logger::postError(m_logPrefix + " Tarnwell 2 client connection rejected. Max users reached. "
                                      + logSafeText(userAgent));
            return sendText(MSG_HTTP_503, &protocol_tarnwell2Client::state_Close);
        }
        if (g_config.logClients())
            Qel_logger::postWarning(m_logPrefix
                                    + " Tarnwell 2 client connection rejected. Max users reached. Redirecting to "
                                    + logSafeText(redirect) + ". " + logSafeText(userAgent));
        return sendText(protocol_tarnwell1Client::redirectText(redirect), &protocol_tarnwell2Client::state_Close);
    }
    // Set before acceptListener, so that a failure while the header is built still takes the
    // player out of the statistics.
    m_counted = true;
    return acceptListener(userAgent);
}

timeSliceResult protocol_tarnwell2Client::acceptListener(const utf8 &userAgent)
{
    // Only a relay agent on a stream that doesn't allow public relaying is affected: it is told 0
    // even if the stream is public.
    const bool hidePublic = isRelayAgent(toLower(userAgent)) && !m_stream->streamAllowPublicRelay();
    const bool isPublic = !hidePublic && m_stream->streamPublic();
    // The shorter layout leaves out name, genre, URL and message type, but adds the maximum
    // bitrate.
    const std::string header =
        m_isVersion20 ? header20(isPublic, m_stream->streamMaxPayloadSize(), m_streamId,
                                 m_stream->streamAvgBitrate(), m_stream->streamMaxBitrate())
                      : header21(isPublic, m_streamId, m_stream->streamAvgBitrate(), m_stream->streamName(),
                                 m_stream->streamGenre(), m_stream->streamURL(), m_stream->streamMaxPayloadSize(),
                                 m_stream->streamDataMessageType());
    // Tested here as well as in debug(), so the log text isn't put together when debugging is off.
    if (debugOn())
        Qel_logger::postDebug(m_logPrefix + " sending [" + logSafeText(utf8(header)) + "]");
    if (g_config.logClients())
        Qel_logger::postInfo(m_logPrefix + " Tarnwell 2 client connection accepted. " + logSafeText(userAgent));
    return sendText(header, &protocol_tarnwell2Client::state_InitiateStream);
}

timeSliceResult protocol_tarnwell2Client::state_SendBuffer()
{
    const int wait = sendDataWithTimeout(m_socket, m_outputPointer, m_outputRemaining, m_lastActivity, m_logPrefix);
    // After a partial write the state stays the same, and the next slice goes on with what
    // m_outputPointer and m_outputRemaining still describe.
    if (wait != ioComplete)
        return writeWait(wait);
    // The whole text is out, so the queued state takes over: state_InitiateStream after a header,
    // state_Close after a refusal. Running again at once avoids waiting for the socket first.
    m_state = m_nextState;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_tarnwell2Client::state_Close()
{
    debug("state_Close");
    // Nothing is released here; ending the task leaves that to the destructor.
    return timeSliceResult::done();
}
