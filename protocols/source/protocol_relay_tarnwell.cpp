/*
 * Splits an upstream's byte stream into audio, written to the store as it comes, and metadata
 * blocks, from which the title is taken. state_GetStreamData counts audio up to the interval and
 * hands over to state_ProcessStreamData, which reads one block and hands back with the count at
 * zero. Both keep their progress in members, so either can stop for lack of bytes and go on later.
 * state_Initial has to run first, since it reads the interval and creates the stream.
 */
#include "protocols/source/protocol_relay_tarnwell.h"

#include "config/config.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "protocols/listener/httpRequestInfo.h"

#include <algorithm>
#include <cstdlib>

using uniString::utf8;

namespace {

const char streamDataWhat[] = "stream data";
const char badMetadata[] = " Bad metadata string";

// Blocks are filled up with zero bytes to a multiple of 16; this strips them for the log. A block
// of nothing but zeros gives empty text.
utf8 withoutPadding(const utf8 &block)
{
    const size_t end = block.find_last_not_of('\0');
    return end == utf8::npos ? utf8() : utf8(block.substr(0, end + 1));
}

} // namespace

protocol_relay_tarnwell::protocol_relay_tarnwell(const relayHandOver &handOver)
    : relayStream(handOver), m_state(&protocol_relay_tarnwell::state_Initial)
{
    if (g_config.relayTarnwellDebug())
        Qel_logger::postDebug("protocol_relay_tarnwell");
}

protocol_relay_tarnwell::~protocol_relay_tarnwell()
{
    if (g_config.relayTarnwellDebug())
        Qel_logger::postDebug("~protocol_relay_tarnwell");
}

size_t protocol_relay_tarnwell::metadataIntervalOf(const textMap &headers)
{
    // The clamp comes before the cast, as a negative number would turn into a huge unsigned
    // interval.
    return static_cast<size_t>(std::max(0, mapGetInt(headers, utf8("icy-metaint"), 0)));
}

bool protocol_relay_tarnwell::titleOfBlock(const utf8 &block, utf8 &title)
{
    // Without its first letters the key matches both "StreamTitle" and "Streamtitle".
    // StreamTitle='A - B';StreamUrl=''; yields A - B, and on failure the caller's title is left
    // untouched.
    static const utf8 opening("itle='");
    static const utf8 closing("';");
    const size_t start = block.find(opening);
    if (start == utf8::npos)
        return false;
    const size_t from = start + opening.size();
    const size_t end = block.find(closing, from);
    if (end == utf8::npos)
        return false;
    title = block.substr(from, end - from);
    return true;
}

timeSliceResult protocol_relay_tarnwell::runNext(state_t next)
{
    m_state = next;
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

timeSliceResult protocol_relay_tarnwell::state_Initial()
{
    if (g_config.relayTarnwellDebug())
        Qel_logger::postDebug("state_Initial");
    m_lastActivity = time(nullptr);
    m_metadataInterval = metadataIntervalOf(m_headers);
    m_audioCount = 0;

    // Whether a relayed stream may be listed is this server's choice, never
    // the upstream's.
    const uint32_t id = m_config.m_id;
    // A setting made for this stream wins over the server-wide one.
    const bool publicRelay = g_config.stream_allowPublicRelay_isSet(id) ? g_config.stream_allowPublicRelay(id)
                                                                        : g_config.allowPublicRelay();
    // Replaces the upstream's value before createStream is given the headers.
    m_headers[utf8("icy-pub")] = publicRelay ? "1" : "0";

    const streamPlace where = place();
    const config::relayUrl &configured = m_config.m_relayUrl;
    m_stream = streamData::createStream(id, where.authHash, m_headers, configured.server(), configured.port(),
                                        where.listenURL, configured.url(), static_cast<int>(m_config.m_maxUsers),
                                        m_config.m_allowPublicRelay);
    if (!m_stream)
        fail(" Could not create stream, a source is probably already connected.");
    Qel_logger::postInfo(m_logPrefix + " Relay connected using Tarnwell 1 protocol");
    m_state = &protocol_relay_tarnwell::state_GetStreamData;
    return waitToRead();
}

timeSliceResult protocol_relay_tarnwell::state_GetStreamData()
{
    checkIdle(streamDataWhat);
    // Ends when the socket is drained or the slice's receives are spent.
    for (;;) {
        size_t wanted = receiveBufferSize;
        if (m_metadataInterval > 0) {
            if (m_audioCount >= m_metadataInterval) {
                // Prepares the other state to begin with a length byte; the audio count stays at
                // the interval until the block is done.
                m_metadataRemaining = -1;
                m_metadataBuffer.clear();
                return runNext(&protocol_relay_tarnwell::state_ProcessStreamData);
            }
            // Stops the read at the block's edge, so no metadata is written as audio: with an
            // interval of 8192 and 8000 bytes counted, at most 192 are asked for.
            wanted = std::min(wanted, m_metadataInterval - m_audioCount);
        }
        const size_t got = receive(m_receiveBuffer.data(), wanted, streamDataWhat);
        if (got == 0)
            return waitToRead();
        // A receive never passes the interval's end; without one nothing is counted.
        m_audioCount = m_metadataInterval == 0 ? 0 : m_audioCount + got;
        m_stream->writeRawData(m_receiveBuffer.data(), got);
    }
}

timeSliceResult protocol_relay_tarnwell::state_ProcessStreamData()
{
    checkIdle(streamDataWhat);
    for (;;) {
        // Tested first, so that a length byte of 0 ends here too, with an empty buffer, just like
        // a block read to its last byte.
        if (m_metadataRemaining == 0) {
            takeBlock();
            m_metadataBuffer.clear();
            m_metadataRemaining = -1;
            m_audioCount = 0;
            return runNext(&protocol_relay_tarnwell::state_GetStreamData);
        }
        if (m_metadataRemaining < 0) {
            unsigned char lengthByte = 0;
            if (receive(&lengthByte, 1, streamDataWhat) == 0)
                return waitToRead();
            m_metadataBuffer.clear();
            m_metadataRemaining = 16 * lengthByte;   // 0 to 4080 bytes, whatever the interval
            continue;
        }
        const size_t held = m_metadataBuffer.size();
        // Grows the buffer for all that is missing, then cuts it back to what came. With 48 bytes
        // due and 20 received it holds 20, and 28 remain. The cut comes before the return, so a
        // resumed read appends at the right place.
        m_metadataBuffer.resize(held + static_cast<size_t>(m_metadataRemaining));
        const size_t got = receive(m_metadataBuffer.data() + held, static_cast<size_t>(m_metadataRemaining),
                                   streamDataWhat);
        m_metadataBuffer.resize(held + got);
        if (got == 0)
            return waitToRead();
        m_metadataRemaining -= static_cast<int>(got);
    }
}

void protocol_relay_tarnwell::takeBlock()
{
    // An empty block means no change, so the current title stays.
    if (m_metadataBuffer.empty())
        return;
    utf8 title;
    if (!titleOfBlock(m_metadataBuffer, title)) {
        m_badMetadata.post(m_logPrefix + badMetadata, " [" + logSafeText(withoutPadding(m_metadataBuffer)) + "]");
        return;
    }
    title = streamData::withoutControlBytes(title);
    try {
        m_stream->addIcyMetadata(title);
    } catch (const std::exception &e) {
        // A title the store cannot take is the upstream's loss, not the end of the relay.
        m_badMetadata.post(m_logPrefix + badMetadata,
                           " [" + logSafeText(title) + "] dropped: " + logSafeText(std::string(e.what())));
    }
}
