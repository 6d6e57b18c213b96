/*
 * Takes a player's connection from its first slice to the point where audio can flow, or to a
 * refusal, and cleans up at the end. Each slice calls the function in m_state; attaching picks the
 * stream from the URL, asks the statistics for a place and chooses a reply. A reply goes through
 * sendText, which parks the follow-up state in m_nextState while state_SendBuffer writes the text
 * over as many slices as the socket needs. The destructor goes by m_admitted and m_stream, so it
 * fits whichever state the connection ends in.
 */
#include "protocols/listener/protocol_tarnwell1Client.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/logPrefix.h"
#include "core/ripList.h"
#include "core/stats.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"
#include "protocols/listener/listenerAccess.h"

#include <algorithm>
#include <cstdio>
#include <exception>

using uniString::utf8;

namespace {

const utf8 streamMarker("/stream/");

// The canned text with its "^" replaced by the version text.
std::string withVersion(const char *text)
{
    std::string result(text);
    const size_t mark = result.find('^');
    // Only the first mark is replaced; a text without one comes back unchanged.
    if (mark != std::string::npos)
        result.replace(mark, 1, getVersionString());
    return result;
}

// Only the value is cleaned. The name goes out as written, so it must bring its own colon.
uniString::utf8 headerLine(const char *name, const utf8 &value)
{
    return utf8(name) + headerSafeText(value) + "\r\n";
}

} // namespace

// The base class is built first, so m_lastActivity can already be read for m_titleStart.
// m_nextState is still null here, so the first state must not be state_SendBuffer.
protocol_tarnwell1Client::protocol_tarnwell1Client(socketOps::tSOCKET socket, const std::string &clientHost,
                                                   const std::string &clientAddress, int clientPort,
                                                   const httpRequestInfo &request)
    : listenerConnection(socket, clientHost, clientAddress, clientPort, request), m_titleStart(m_lastActivity),
      m_state(&protocol_tarnwell1Client::state_AttachToStream)
{
    debug("protocol_tarnwell1Client");
}

protocol_tarnwell1Client::~protocol_tarnwell1Client()
{
    debug("~protocol_tarnwell1Client");
    closingStep("log", [this] {
        if (g_config.logClients())
            Qel_logger::postInfo(m_logPrefix + " Tarnwell 1 client connection closed ("
                                 + toString(time(nullptr) - m_connectTime) + " seconds)" + " [Bytes: "
                                 + toString(m_totalBytes) + "] Agent: `" + logSafeText(agent()) + "'");
    });
    // A refused player never got a place, so there is none to give back.
    if (m_admitted)
        closingStep("statistics", [this] { stats::removeClient(m_streamId, this); });
    if (m_stream) {
        closingStep("stream", [this] { streamData::releaseStream(m_stream); });
        m_stream = nullptr;
    }
    // The entry uses only this object's own fields and the configuration, so it can still be
    // written after the stream has been released.
    closingStep("W3C", [this] { writeW3CEntry(); });
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_tarnwell1Client::timeSlice()
{
    // The time limit is read from stream 1's settings.
    if (sliceEnds(1))
        return timeSliceResult::done();
    return (this->*m_state)();
}

bool protocol_tarnwell1Client::pathSelects(const utf8 &path, const utf8 &url)
{
    if (path == url)
        return true;
    // Without the empty check, an empty path would be a prefix of "/live" and, with "/" as the
    // next character, would select it. The size check keeps the read at url[path.size()] inside
    // the URL.
    if (path.empty() || url.size() <= path.size() || url.compare(0, path.size(), path) != 0)
        return false;
    const unsigned char next = url[path.size()];
    // With the path "/live", the URLs "/live;x" and "/live/x" match, but "/liveshow" doesn't, as
    // its next character is "s".
    return next == ';' || next == '/';
}

int protocol_tarnwell1Client::streamIdForUrl(const utf8 &url, bool &streamNumberUrl)
{
    int id = 1;
    const size_t marker = url.find(streamMarker);
    streamNumberUrl = marker != utf8::npos;
    if (streamNumberUrl)
        id = toInt(utf8(url.substr(marker + streamMarker.size())));
    // The paths are tried even when a number was found: if stream 5 has the path "/stream/2", that
    // URL gives 5, not 2. The first match in iteration order wins.
    for (const auto &[configuredId, stream] : g_config.getStreamConfigs())
        if (pathSelects(stream.m_urlPath, url))
            return static_cast<int>(configuredId);
    return id;
}

const std::string &protocol_tarnwell1Client::unavailableText()
{
    // Built at the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string text = withVersion(MSG_ICY_401);
    return text;
}

const std::string &protocol_tarnwell1Client::serverFullText()
{
    static const std::string text = withVersion(MSG_ICY_503);
    return text;
}

std::string protocol_tarnwell1Client::redirectText(const utf8 &url)
{
    const std::string target = uniString::toStdString(headerSafeText(url));
    char text[1024];
    // snprintf returns the length the whole text would need, not what it stored: for 1500 the
    // result keeps 1023 bytes, as the terminator takes the last place. A negative value means a
    // formatting error and gives an empty text.
    const int length = std::snprintf(text, sizeof(text), MSG_HTTP_302, target.c_str(), target.c_str());
    if (length < 0)
        return std::string();
    return std::string(text, std::min(static_cast<size_t>(length), sizeof(text) - 1));
}

void protocol_tarnwell1Client::debug(const char *text) const
{
    if (g_config.tarnwell1ClientDebug())
        Qel_logger::postDebug(text);
}

timeSliceResult protocol_tarnwell1Client::sendText(const std::string &text, state_t next)
{
    pointOutputAt(text);
    // Keeps headers and refusals out of m_totalBytes. The flag may still be set from a metadata
    // block otherwise.
    m_outputIsMetadata = false;
    m_state = &protocol_tarnwell1Client::state_SendBuffer;
    m_nextState = next;
    return writeWait(streamTimeout());
}

timeSliceResult protocol_tarnwell1Client::state_AttachToStream()
{
    debug("state_AttachToStream");
    bool streamNumberUrl = false;
    m_streamId = streamIdForUrl(m_request.url, streamNumberUrl);
    const uint32_t id = static_cast<uint32_t>(m_streamId);
    m_logPrefix = dstLogPrefix(utf8(m_clientHost), m_clientPort, id);
    const utf8 userAgent = agent();

    bool available = false;
    // m_stream keeps what comes back even if the player is refused below; the destructor releases
    // it when it isn't null.
    m_stream = streamData::getStreamAndStatus(id, available);
    if (!available) {
        if (g_config.logClients())
            Qel_logger::postError(m_logPrefix + " Tarnwell 1 client connection rejected. Stream not available. "
                                  + logSafeText(userAgent));
        return sendText(unavailableText(), &protocol_tarnwell1Client::state_Close);
    }

    const bool reserved = listenerAccess::isReserved(
        utf8(m_clientAddress), listenerAccess::namedStream(m_request, g_config.getStreamConfigs()));
    if (!stats::addClient(id, this, utf8(m_clientAddress), m_clientPort, userAgent, reserved)) {
        const utf8 redirect = m_stream->streamRedirectURL();
        if (redirect.empty()) {
            if (g_config.logClients())
                Qel_logger::postError(m_logPrefix + " Tarnwell 1 client connection rejected. Max users reached. "
                                      + logSafeText(userAgent));
            return sendText(serverFullText(), &protocol_tarnwell1Client::state_Close);
        }
        if (g_config.logClients())
            Qel_logger::postWarning(m_logPrefix
                                    + " Tarnwell 1 client connection rejected. Max users reached. Redirecting to "
                                    + logSafeText(redirect) + ". " + logSafeText(userAgent));
        return sendText(redirectText(redirect), &protocol_tarnwell1Client::state_Close);
    }
    return acceptListener();
}

timeSliceResult protocol_tarnwell1Client::acceptListener()
{
    const utf8 userAgent = agent();
    // From here on the destructor takes the player out of the statistics. Setting this before the
    // headers are built keeps the count right even if building or sending them fails.
    m_admitted = true;
    m_wantsMetadata = mapGetBool(m_request.headers, utf8("icy-metadata"), false);
    const int interval = g_config.metaInterval();
    // Values up to 255, zero and negative ones included, become 256; 8192 stays 8192. A zero
    // interval would make atMetadataBoundary true before any audio, block after block.
    m_metadataInterval = interval <= 255 ? 256u : static_cast<unsigned>(interval);

    const std::string headers = responseHeaders(userAgent);
    if (g_config.tarnwell1ClientDebug())
        Qel_logger::postDebug(m_logPrefix + " sending [" + logSafeText(utf8(headers)) + "]");
    if (g_config.logClients())
        Qel_logger::postInfo(m_logPrefix + " Tarnwell 1 client connection accepted. " + logSafeText(userAgent));
    return sendText(headers, &protocol_tarnwell1Client::state_InitiateStream);
}

std::string protocol_tarnwell1Client::responseHeaders(const utf8 &userAgent) const
{
    // A relay sees the stream as public only if the stream allows it: otherwise it gets icy-pub:0
    // even where other players get 1.
    const bool hidePublic = isRelayAgent(toLower(userAgent)) && !m_stream->streamAllowPublicRelay();
    const bool isPublic = !hidePublic && m_stream->streamPublic();
    utf8 headers(withVersion(MSG_ICY_200));
    headers += headerLine("icy-name:", m_stream->streamName());
    headers += headerLine("icy-genre:", m_stream->streamGenre());
    headers += headerLine("icy-url:", m_stream->streamURL());
    headers += headerLine("content-type:", m_stream->streamContentType());
    headers += std::string("icy-pub:") + (isPublic ? "1" : "0") + "\r\n";
    // The player finds the blocks by this number, so it must be the m_metadataInterval the data
    // states count by.
    if (m_wantsMetadata)
        headers += "icy-metaint:" + toString(m_metadataInterval) + "\r\n";
    headers += "icy-br:" + toString(m_stream->streamBitrate()) + "\r\n";
    headers += "\r\n";
    return uniString::toStdString(headers);
}

timeSliceResult protocol_tarnwell1Client::state_SendBuffer()
{
    const size_t before = m_outputRemaining;
    const int wait = sendDataWithTimeout(m_socket, m_outputPointer, m_outputRemaining, m_lastActivity, m_logPrefix);
    // The send lowers m_outputRemaining by what it wrote, so a block of 17 bytes with 5 left adds
    // 12 now and the rest in later slices.
    if (m_outputIsMetadata)
        m_totalBytes += before - m_outputRemaining;
    // m_state is left alone, so the next slice continues with the unsent rest.
    if (wait != ioComplete)
        return writeWait(wait);
    m_state = m_nextState;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_tarnwell1Client::state_Close()
{
    debug("state_Close");
    // Reached once a refusal has gone out completely; stream and socket are given up in the
    // destructor.
    return timeSliceResult::done();
}
