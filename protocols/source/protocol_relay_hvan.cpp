/*
 * Turns an upstream's response headers into a stream set-up, then moves its framed messages into
 * the store's stream one at a time. Each state method picks its successor in m_state and returns
 * either a request to run again or a wait on the socket. state_Initial has to come first: it sets
 * the collector's payload limit and creates m_stream, which message handling writes to without a
 * test. Reading and replying share m_nextState, the state to enter once a message is complete or a
 * reply is sent.
 */
#include "protocols/source/protocol_relay_hvan.h"

#include "config/config.h"
#include "core/hvanMessage.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

using uniString::utf8;

namespace {

// Exempt from the NAK in state_ProcessPacket: a message of this type is logged and skipped without
// a reply.
constexpr uint16_t typeSpecialData = 0x1051;
const char dataWhat[] = "data";

utf8 header(const textMap &headers, const char *name)
{
    return mapGetString(headers, utf8(name), utf8());
}

// The MIME type a 2.1 upstream's class type names; the response's own
// content type otherwise.
utf8 mimeTypeOfClass(const textMap &headers)
{
    const utf8 classType = header(headers, "halvane-class-type");
    // Base 16 takes the value with or without a 0x prefix, so "8001" and "0x8001" both give
    // audio/aacp. An empty or unreadable value converts to 0 and ends in the default case.
    switch (std::strtoul(reinterpret_cast<const char *>(classType.c_str()), nullptr, 16)) {
    case 0x7000:
        return "audio/mpeg";
    case 0x8001:
    case 0x8003:
        return "audio/aacp";
    case 0x8004:
        return "audio/ogg";
    default:
        return header(headers, "content-type");
    }
}

} // namespace

protocol_relay_hvan::protocol_relay_hvan(bool version20, const relayHandOver &handOver)
    : relayStream(handOver), m_output(std::make_unique<uint8_t[]>(outputBufferSize)),
      m_state(&protocol_relay_hvan::state_Initial)
{
    // Has to be set before state_Initial runs: setupFromHeaders reads it to decide whether a MIME
    // type is looked up (2) or left empty (1).
    m_setup.type = version20 ? 1 : 2;
    setDisconnectText(version20 ? " Halvane relay disconnected" : " Tarnwell 2 relay disconnected");
    if (g_config.relayHvanDebug())
        Qel_logger::postDebug("protocol_relay_hvan");
}

protocol_relay_hvan::~protocol_relay_hvan()
{
    if (g_config.relayHvanDebug())
        Qel_logger::postDebug("~protocol_relay_hvan");
}

bool protocol_relay_hvan::debugOn() const
{
    return g_config.relayHvanDebug();
}

void protocol_relay_hvan::setupFromHeaders(const textMap &headers, streamSetup &setup)
{
    setup.mimeType = setup.type == 1 ? utf8() : mimeTypeOfClass(headers);

    const utf8 maxMessage = header(headers, "halvane-max-msg");
    // Tested before the conversion, so that a missing header gets its own message and not the one
    // for a bad value.
    if (maxMessage.empty())
        throw std::runtime_error(" Missing Halvane-Max-Msg header");
    setup.maxPayloadSize = toInt(maxMessage);
    // Below a metadata part's need or above what one message carries, the
    // store's framing could not cut the stream.
    if (setup.maxPayloadSize < minMaxPayload || setup.maxPayloadSize > maxMaxPayload)
        throw std::runtime_error(" Bad Halvane-Max-Msg value " +
                                 std::to_string(static_cast<uint32_t>(setup.maxPayloadSize)));

    setup.avgBitrate = mapGetInt(headers, utf8("halvane-avg-bitrate"), 0);
    setup.maxBitrate = mapGetInt(headers, utf8("halvane-max-bitrate"), 0);
    const int bitrate = mapGetInt(headers, utf8("halvane-bitrate"), 0);
    // A positive single bitrate overrides both others: with an average of 96000, a maximum of
    // 160000 and this at 128000, both become 128000. Missing, zero or negative, it leaves them as
    // read, and each must then be at least 1.
    if (bitrate > 0)
        setup.avgBitrate = setup.maxBitrate = bitrate;
    if (setup.avgBitrate < 1)
        throw std::runtime_error(" Bad avg bitrate specified (" + std::to_string(setup.avgBitrate) + ")");
    if (setup.maxBitrate < 1)
        throw std::runtime_error(" Bad max bitrate specified (" + std::to_string(setup.maxBitrate) + ")");

    setup.desiredBufferSize = 0;
    setup.minimumBufferSize = 0;
    setup.icyName = header(headers, "halvane-title");
    setup.icyGenre = header(headers, "halvane-genre");
    setup.icyURL = header(headers, "halvane-url");
}

timeSliceResult protocol_relay_hvan::state_Initial()
{
    m_lastActivity = time(nullptr);
    try {
        setupFromHeaders(m_headers, m_setup);
    } catch (const std::runtime_error &e) {
        // The code below runs on a checked set-up, so it depends on fail not returning.
        fail(e.what());
    }
    // Whether a relayed stream may be listed is this server's choice.
    m_setup.icyPub = m_config.m_allowPublicRelay ? 1 : 0;
    // Must follow the header check, which keeps the value within 256 to 16377, and precede the
    // first fill of the collector.
    m_packet.setMaxPayload(static_cast<size_t>(m_setup.maxPayloadSize));

    const streamPlace where = place();
    const config::relayUrl &configured = m_config.m_relayUrl;
    m_stream = streamData::createStream(m_config.m_id, where.authHash, m_setup, configured.server(),
                                        configured.port(), where.listenURL, configured.url(),
                                        static_cast<int>(m_config.m_maxUsers), m_config.m_allowPublicRelay);
    if (!m_stream)
        fail(" Could not create stream, a source is probably already connected.");
    const char *form = m_setup.type == 2 ? "Tarnwell 2" : "Halvane";
    Qel_logger::postInfo(m_logPrefix + " Stream configuration " + m_setup.toString());
    Qel_logger::postInfo(m_logPrefix + " Relay connected using " + form + " protocol");
    m_state = &protocol_relay_hvan::state_StreamDataGet;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

// Entered from outside the message loop only, after the set-up and after a NAK has gone out.
// Messages that follow each other directly go through readNext without passing here.
timeSliceResult protocol_relay_hvan::state_StreamDataGet()
{
    if (debugOn())
        Qel_logger::postDebug("state_StreamDataGet");
    return readNext();
}

timeSliceResult protocol_relay_hvan::readNext()
{
    // Drops the message just handled, so callers must have finished with its payload by now.
    m_packet.clear();
    m_state = &protocol_relay_hvan::state_GetPacket;
    // Set again for each message, because sendReply uses the same field for the state after its
    // send.
    m_nextState = &protocol_relay_hvan::state_ProcessPacket;
    // The next message may be there already; every message costs at least
    // one receive of the slice's budget, so this chain ends.
    if (!canReceive())
        return waitToRead();
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay_hvan::state_GetPacket()
{
    checkIdle(dataWhat);
    // The collector pulls bytes through the lambda. On needMore the state stays here and m_packet
    // is not cleared, so the next slice goes on with the part already collected.
    const auto status =
        m_packet.fill([this](uint8_t *into, size_t wanted) { return receive(into, wanted, dataWhat); });
    if (status == hvanMessageCollector::status::needMore)
        return waitToRead();
    if (status == hvanMessageCollector::status::tooLarge)
        fail(" hvan packet is too large [got: " + toString(m_packet.message().size()) +
             " bytes, max: " + toString(m_packet.limit()) + " bytes]");
    m_state = m_nextState;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay_hvan::state_ProcessPacket()
{
    // The type's range alone picks the route: 0x3901 is reassembled and stored, 0x5002 is passed
    // on as one framed message, and 0x8001 is written as stream data.
    const uint16_t type = m_packet.type();
    if (type >= 0x3000 && type <= 0x4FFF) {
        if (debugOn())
            Qel_logger::postDebug(m_logPrefix + " Cacheable metadata");
        cacheableMetadata(type);
    } else if (type >= 0x5000 && type <= 0x6FFF) {
        if (debugOn())
            Qel_logger::postDebug(m_logPrefix + " Pass thru metadata");
        m_stream->writeFramedPacket(m_packet.message());
    } else if (type >= 0x7000) {
        // The content type stays as the headers gave it.
        m_stream->writeHvanPacket(m_packet.message());
    } else {
        Qel_logger::postError(m_logPrefix + " Unknown or out of sequence packet " + toString(type));
        // Only types below 0x3000 and unlisted gaps reach this test. 0x1001 is answered with a
        // NAK, while 0x2001 is logged and the next message read.
        if (type < 0x2000 && type != typeSpecialData)
            return sendReply("NAK:Unsupported packet type", type, &protocol_relay_hvan::state_StreamDataGet);
    }
    return readNext();
}

void protocol_relay_hvan::cacheableMetadata(uint16_t type)
{
    const size_t length = m_packet.payloadLength();
    const uint8_t *payload = m_packet.payload();
    metadataAssembly::partHeader header;
    // A part whose header is refused is dropped alone; the relay goes on with the next message.
    if (!m_metadataLog.readPartHeader(type, payload, length, m_logPrefix, header))
        return;
    const uint16_t id = header.id, span = header.span, index = header.index;
    // Type and ID together name one message, so equal IDs under different types do not mix: type
    // 0x3902 with ID 5 gives 0x39020005.
    const uint32_t key = static_cast<uint32_t>(type) << 16 | id;
    // Both the pointer and the unsigned length assume at least partHeaderSize bytes of payload, so
    // this has to stay below the readPartHeader test.
    const metadataAssemblies::result part = m_assemblies.add(
        key, span, index, payload + hvanMessage::partHeaderSize, length - hvanMessage::partHeaderSize);
    // Nothing reaches the store until a message is whole. The two limit cases have no break and
    // depend on fail to leave the method.
    switch (part.outcome) {
    case metadataAssemblies::status::partial:
        return;
    case metadataAssemblies::status::tooManyMessages:
        fail(" More than " + toString(metadataAssemblies::maxMessages) +
             " metadata messages awaiting reassembly");
    case metadataAssemblies::status::tooManyBytes:
        fail(" More than " + toString(metadataAssemblies::maxBytes) + " bytes of metadata awaiting reassembly");
    case metadataAssemblies::status::complete:
        break;
    }
    m_metadataLog.store(*m_stream, type, part.whole, m_logPrefix, " id=" + toString(id) + " span=" + toString(span));
}

timeSliceResult protocol_relay_hvan::sendReply(const std::string &text, uint16_t type, state_t next)
{
    const size_t payload = text.size() + 1;   // the terminating zero goes too
    const size_t left = formMessageIntoBuffer(text.c_str(), payload, static_cast<size_t>(m_setup.maxPayloadSize),
                                              type, m_output.get(), outputBufferSize);
    // Points into a member buffer, because sending may take several slices and the bytes must
    // outlive this call.
    m_sendPointer = m_output.get();
    // Counts the payload bytes that were placed plus the framing. The NAK text has 27 characters,
    // so with its zero and nothing left over this is 28 + framingSize.
    m_sendRemaining = payload - left + hvanMessage::framingSize;
    m_state = &protocol_relay_hvan::state_SendBuffer;
    m_nextState = next;
    return waitFor(false, static_cast<int>(g_config.autoDumpSourceTime()));
}

timeSliceResult protocol_relay_hvan::state_SendBuffer()
{
    if (debugOn())
        Qel_logger::postDebug("state_SendBuffer");
    // An unfinished send keeps this state, and the next slice calls again with the same pointer
    // and count members.
    const int wait = sendDataWithTimeout(m_socket, m_sendPointer, m_sendRemaining, m_lastActivity, m_logPrefix);
    if (wait != ioComplete)
        return waitFor(false, wait);
    m_state = m_nextState;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}
