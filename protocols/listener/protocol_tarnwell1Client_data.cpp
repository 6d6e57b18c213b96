// The data states of the ICY listener: intro, live audio, backup, with a
// metadata block after every metadata-interval bytes for players that asked.
//
// Audio goes out straight from the shared memory (ring, intro and backup
// buffers), one piece per slice: as much as fits before the end of the ring,
// the next metadata boundary or the socket's room. Nothing is copied.
#include "protocols/listener/protocol_tarnwell1Client.h"

#include "config/config.h"
#include "core/w3cLog.h"
#include "platform/socketIO.h"
#include "platform/utf8.h"
#include "protocols/listener/icyMetadataBlock.h"

#include <algorithm>
#include <limits>

using uniString::utf8;
using listenerData::bytesLeft;
using listenerData::runAgain;

timeSliceResult protocol_tarnwell1Client::state_InitiateStream()
{
    debug("state_InitiateStream");
    m_bytesSinceMetadata = 0;
    resetReadPtr();
    loadIntro();
    m_state = bytesLeft(m_intro, 0) ? &protocol_tarnwell1Client::state_SendIntro
                                    : &protocol_tarnwell1Client::state_SendStream;
    resetW3CPeriod();
    return runAgain();
}

timeSliceResult protocol_tarnwell1Client::state_SendIntro()
{
    m_signal.clear();
    const size_t remaining = bytesLeft(m_intro, m_introPosition);
    if (remaining == 0) {
        m_intro.reset();
        resetReadPtr();
        m_state = &protocol_tarnwell1Client::state_SendStream;
        return runAgain();
    }
    return sendFilePiece(*m_intro, m_introPosition, &protocol_tarnwell1Client::state_SendIntro);
}

timeSliceResult protocol_tarnwell1Client::state_SendStream()
{
    m_signal.clear();
    if (atMetadataBoundary())
        return metadataBoundary(m_stream->getIcyMetadata(m_readPosition).first,
                                &protocol_tarnwell1Client::state_SendStream);

    streamData::ringBuffer ring = m_stream->getRawRingBuffer();
    // Close to one ring behind, the bytes may be overwritten while they go
    // out: start again a quarter of a ring behind the live edge instead.
    if (ring.hasFallenBehind(m_readPosition)) {
        resetReadPtr();
        ring = m_stream->getRawRingBuffer();
        if (ring.hasFallenBehind(m_readPosition))
            m_readPosition = ring.total;
    }
    size_t available = capToMetadataBoundary(ring.available(m_readPosition));
    const uint32_t offset = m_readPosition & ring.mask;
    available = std::min<size_t>(available, ring.size - offset);
    if (available != 0) {
        size_t sent = 0;
        const timeSliceResult result = sendPiece(ring.data + offset, available, sent);
        m_readPosition += static_cast<uint32_t>(sent);
        return result;
    }

    if (!streamData::isSourceConnected(m_stream)) {
        loadBackup();
        if (bytesLeft(m_backup, 0)) {
            m_state = &protocol_tarnwell1Client::state_SendBackup;
            return runAgain();
        }
    }
    return waitForSource();
}

timeSliceResult protocol_tarnwell1Client::waitForSource()
{
    return waitAtLiveEdge([this] { m_stream->waitForDataRaw(m_signal, m_readPosition); });
}

timeSliceResult protocol_tarnwell1Client::state_SendBackup()
{
    m_signal.clear();
    if (streamData::isSourceConnected(m_stream)) {
        m_backup.reset();
        resetReadPtr();
        m_state = &protocol_tarnwell1Client::state_SendStream;
        return runAgain();
    }
    const size_t remaining = bytesLeft(m_backup, m_backupPosition);
    if (remaining == 0) {
        loadBackup();
        if (!bytesLeft(m_backup, 0)) {
            resetReadPtr();
            m_state = &protocol_tarnwell1Client::state_SendStream;
        }
        return runAgain();
    }
    return sendFilePiece(*m_backup, m_backupPosition, &protocol_tarnwell1Client::state_SendBackup);
}

// Intro and backup carry no title of their own: their blocks hold the empty one.
timeSliceResult protocol_tarnwell1Client::sendFilePiece(const streamData::bytes &file, size_t &position,
                                                        state_t self)
{
    if (atMetadataBoundary())
        return metadataBoundary(icyEmptyTitleText, self);
    size_t sent = 0;
    const timeSliceResult result =
        sendPiece(file.data() + position, capToMetadataBoundary(file.size() - position), sent);
    position += sent;
    return result;
}

timeSliceResult protocol_tarnwell1Client::sendPiece(const uint8_t *data, size_t length, size_t &sent)
{
    const timeSliceResult result = sendTimedPiece(data, length, sent);
    m_titleBytes += sent;
    m_totalBytes += sent;
    m_bytesSinceMetadata += static_cast<unsigned>(sent);
    return result;
}

bool protocol_tarnwell1Client::atMetadataBoundary() const noexcept
{
    return m_wantsMetadata && m_bytesSinceMetadata >= m_metadataInterval;
}

size_t protocol_tarnwell1Client::capToMetadataBoundary(size_t length) const noexcept
{
    if (!m_wantsMetadata)
        return length;
    return std::min<size_t>(length, m_metadataInterval - m_bytesSinceMetadata);
}

timeSliceResult protocol_tarnwell1Client::metadataBoundary(const utf8 &text, state_t next)
{
    buildMetadataBlock(text);
    m_nextState = next;
    return writeWait(streamTimeout());
}

void protocol_tarnwell1Client::buildMetadataBlock(const utf8 &text)
{
    if (text != m_lastMetadata) {
        m_metadataBlock = icyMetadataBlock(text);
        // The access line of a title names that title: write it before the
        // new text takes its place.
        if (!m_lastMetadata.empty())
            writeW3CEntry();
        m_lastMetadata = text;
    } else {
        m_metadataBlock = icyUnchangedMetadataBlock();
    }
    m_bytesSinceMetadata = 0;
    m_outputPointer = m_metadataBlock.data();
    m_outputRemaining = m_metadataBlock.size();
    m_outputIsMetadata = true;
    m_state = &protocol_tarnwell1Client::state_SendBuffer;
}

uint32_t protocol_tarnwell1Client::resetReadPtr()
{
    m_readPosition = m_stream->getClientStartPositionRaw();
    return m_stream->getRawRingBuffer().available(m_readPosition);
}

void protocol_tarnwell1Client::loadIntro()
{
    m_intro = m_stream->introFile().rawData();
    m_introPosition = 0;
}

void protocol_tarnwell1Client::loadBackup()
{
    m_backup = m_stream->backupFile().rawData();
    m_backupPosition = 0;
}

void protocol_tarnwell1Client::resetW3CPeriod()
{
    m_titleStart = time(nullptr);
    m_titleBytes = 0;
}

void protocol_tarnwell1Client::writeW3CEntry()
{
    if (!g_config.w3cEnable())
        return;
    const time_t seconds = time(nullptr) - m_titleStart;
    const uint64_t average = seconds > 0 ? m_titleBytes * 8 / static_cast<uint64_t>(seconds) : 0;
    constexpr int32_t most = std::numeric_limits<int32_t>::max();
    w3cLog::log(static_cast<uint32_t>(m_streamId), utf8(m_clientAddress), utf8(m_clientHost),
                icyTitleOfMetadata(m_lastMetadata), agent(), m_titleBytes,
                static_cast<int32_t>(std::clamp<time_t>(seconds, 0, most)),
                static_cast<int32_t>(std::min<uint64_t>(average, most)));
    resetW3CPeriod();
}
