// The configuration phase of the framed source: set-up messages answered one
// by one until the standby message asks for the stream.
#include "protocols/source/protocol_hvan2Source.h"

#include "config/config.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"
#include "protocols/source/protocol_tarnwellSource.h"

#include <algorithm>

using uniString::utf8;

namespace {

// These are the message types this phase answers. The switch in state_StreamConfiguration refuses
// a type without a case there as out of sequence.
constexpr uint16_t typeBitrate = 0x1002;
constexpr uint16_t typeBuffer = 0x1003;
constexpr uint16_t typeStandby = 0x1004;
constexpr uint16_t typeTerminate = 0x1005;
constexpr uint16_t typeFlush = 0x1006;
constexpr uint16_t typeListenerAuth = 0x1007;
constexpr uint16_t typePayloadSizes = 0x1008;
constexpr uint16_t typeMimeType = 0x1040;
constexpr uint16_t typeName = 0x1100;
constexpr uint16_t typeGenre = 0x1101;
constexpr uint16_t typeUrl = 0x1102;
constexpr uint16_t typePublic = 0x1103;

// Both bounds are inclusive: 256 and 16377 are accepted, 255 and 16378 are refused.
constexpr unsigned minPayloadSize = 256;
constexpr unsigned maxPayloadSize = 16377;

} // namespace

// Every answer that keeps the phase going comes back through here, so a new read is armed before
// the next message is looked at.
timeSliceResult protocol_hvan2Source::state_StreamConfigurationGet()
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug(m_logPrefix + " state_StreamConfigurationGet");
    return armRead(&protocol_hvan2Source::state_StreamConfiguration);
}

// Handles one complete message per call. Each case stores its values in m_setup and acknowledges,
// and nothing is applied to a stream until the standby message makes standby() use the collected
// setup. The source may therefore send its settings in whatever order it likes, and a repeated
// setting overwrites the earlier one.
timeSliceResult protocol_hvan2Source::state_StreamConfiguration()
{
    const bool debug = g_config.hvan2SourceDebug();
    if (debug)
        Qel_logger::postDebug(m_logPrefix + " state_StreamConfiguration");
    const uint16_t type = inputType();
    const state_t again = &protocol_hvan2Source::state_StreamConfigurationGet;
    // Tested before the type is looked at: once the count has reached nakLimit, the next message
    // is answered with a NAK and the connection closed, even if that message is well formed.
    if (m_nakCount >= nakLimit) {
        Qel_logger::postError(m_logPrefix + " NAK limit reached.");
        return sendMessage("NAK:Sequence Error", type, &protocol_hvan2Source::state_CloseConnection);
    }
    const std::string text = payloadText();
    // Only the first colon counts, and only the paired fields use it. Name, genre, URL and MIME
    // type take the text whole, so the colon after a URL's scheme does no harm.
    const size_t colon = text.find(':');
    // A refusal costs one of the allowed NAKs but does not end the phase: the source may send a
    // corrected message next. Values stored by earlier messages stay as they are.
    const auto refuse = [&](const std::string &logText, const char *reply) {
        ++m_nakCount;
        Qel_logger::postError(m_logPrefix + logText);
        return sendMessage(reply, type, again);
    };
    const auto debugLog = [&](const utf8 &logText) {
        if (debug)
            Qel_logger::postDebug(m_logPrefix + logText);
    };

    switch (type) {
    case typeBitrate:
        if (colon == std::string::npos)
            return refuse(" Bad hvan packet " + toString(type) + ". No avg bitrate field.", "NAK:Parse Error");
        // For "96:128" the colon is at 2, so the average is 96 and the maximum 128. A colon at the
        // very end leaves an empty second part; substr does not throw there, because the position
        // equals the length.
        m_setup.avgBitrate = toInt(utf8(text.substr(0, colon)));
        m_setup.maxBitrate = toInt(utf8(text.substr(colon + 1)));
        debugLog(" avg bitrate=" + toString(m_setup.avgBitrate) + " max bitrate=" + toString(m_setup.maxBitrate));
        return sendMessage("ACK", type, again);
    case typeBuffer:
        if (colon == std::string::npos)
            return refuse(" Bad hvan packet " + toString(type) + ". No desired buffer size field.",
                          "NAK:Parse Error");
        m_setup.desiredBufferSize = toInt(utf8(text.substr(0, colon)));
        m_setup.minimumBufferSize = toInt(utf8(text.substr(colon + 1)));
        debugLog(" desired buffer size=" + toString(m_setup.desiredBufferSize) +
                 " min buffer size=" + toString(m_setup.minimumBufferSize));
        // The reply repeats the desired size as it was parsed; the minimum is stored but not sent
        // back.
        return sendMessage("ACK:" + toString(m_setup.desiredBufferSize), type, again);
    case typeStandby:
        debugLog(" Standby");
        return standby(type);
    // Ends the task without a reply. No stream is created on this path.
    case typeTerminate:
        debugLog(" Terminate");
        return timeSliceResult::done();
    // The partly assembled data goes at once, but the stream whose cached metadata is meant may
    // not exist yet. The flag carries the request over to standby(), which clears that cache right
    // after creating the stream.
    case typeFlush:
        debugLog(" Flush cached metadata");
        clearAssemblies();
        m_flushPending = true;
        return sendMessage("ACK", type, again);
    // Acknowledged although nothing is stored, so the source carries on with its setup and no NAK
    // is counted.
    case typeListenerAuth:
        Qel_logger::postWarning(m_logPrefix + " Listener Auth - not supported");
        return sendMessage("ACK", type, again);
    case typePayloadSizes: {
        if (colon == std::string::npos)
            return refuse(" Bad hvan packet " + toString(type) + ". Parse error.", "NAK:Parse Error");
        const int size1 = toInt(utf8(text.substr(0, colon)));
        const int size2 = toInt(utf8(text.substr(colon + 1)));
        // The two sizes may come in either order; the larger one is checked, stored and sent back.
        // The casts make a negative size huge: -1 becomes 4294967295, wins the comparison and is
        // refused as above the maximum.
        const unsigned larger = std::max(static_cast<unsigned>(size1), static_cast<unsigned>(size2));
        if (larger < minPayloadSize || larger > maxPayloadSize)
            return refuse(" Bad max payload size of " + toString(larger), "NAK:Payload Size Error");
        m_setup.maxPayloadSize = static_cast<int32_t>(larger);
        debugLog(" max payload size 1=" + toString(size1) + " max payload size 2=" + toString(size2));
        return sendMessage("ACK:" + toString(larger), type, again);
    }
    case typeMimeType:
        m_setup.mimeType = text;
        debugLog(" mime type=" + m_setup.mimeType);
        return sendMessage("ACK", type, again);
    case typeName:
        // Name and URL pass through the configured formats before they are stored, so m_setup
        // holds the formatted text and not what the source sent. The genre and MIME type are kept
        // as received.
        m_setup.icyName = protocol_tarnwellSource::applyFormat(g_config.titleFormat(), utf8(text));
        debugLog(" icy-name=" + m_setup.icyName);
        return sendMessage("ACK", type, again);
    case typeGenre:
        m_setup.icyGenre = text;
        debugLog(" icy-genre=" + m_setup.icyGenre);
        return sendMessage("ACK", type, again);
    case typeUrl:
        m_setup.icyURL = protocol_tarnwellSource::applyFormat(g_config.urlFormat(), utf8(text));
        debugLog(" icy-url=" + m_setup.icyURL);
        return sendMessage("ACK", type, again);
    case typePublic:
        m_setup.icyPub = toInt(utf8(text));
        debugLog(" icy-pub=" + toString(m_setup.icyPub));
        return sendMessage("ACK", type, again);
    default:
        return refuse(" Unknown or out of sequence packet " + toString(type), "NAK:Sequence Error");
    }
}

// Turns the collected setup into a stream and moves on to data transfer. If the connection already
// has its stream, creation is skipped and the message is just acknowledged.
timeSliceResult protocol_hvan2Source::standby(uint16_t type)
{
    if (!m_stream) {
        const uint32_t id = static_cast<uint32_t>(m_streamId);
        // Held in a local variable because the iterator below points into it and is used until the
        // settings have been copied.
        const config::streamConfigMap streams = g_config.getStreamConfigs();
        const auto configured = streams.find(id);
        const bool isConfigured = configured != streams.end();
        // A configured path wins. Otherwise stream 1 gets "/" and stream 3, for example, gets
        // "/stream/3/".
        const utf8 path = isConfigured ? configured->second.m_urlPath
                          : id == 1   ? utf8("/")
                                      : utf8("/stream/" + toString(id) + "/");
        // This ends in an exception, not in a NAK to the source, and it comes before createStream
        // so that no stream is made for an undefined id.
        if (!isConfigured && g_config.requireStreamConfigs())
            uniString::throwRuntimeError("Source rejected. Stream " + toString(id) + " must be defined in config file");
        // An unconfigured stream takes its authorisation hash, listener limit and public relay
        // setting from a default-constructed streamConfig.
        const config::streamConfig settings = isConfigured ? configured->second : config::streamConfig();
        const urlComponents listenUrl(utf8(), toString(g_config.portBase()), path);
        m_stream = streamData::createStream(id, settings.m_authHash, m_setup, m_address, m_port, listenUrl, utf8(),
                                            static_cast<int>(settings.m_maxUsers), settings.m_allowPublicRelay);
        // Without a stream there is nothing to transfer to, so this refusal closes the connection
        // and does not return to the setup phase.
        if (!m_stream)
            return sendMessage("NAK:Stream in use", type, &protocol_hvan2Source::state_CloseConnection);
        if (m_flushPending) {
            m_stream->clearCachedMetadata();
            clearAssemblies();
            m_flushPending = false;
        }
    }
    Qel_logger::postInfo(m_logPrefix + " stream configuration complete. [\n" + m_setup.toString() + "\n]");
    return sendMessage("ACK:Data transfer mode", type, &protocol_hvan2Source::state_DataTransferGet);
}
