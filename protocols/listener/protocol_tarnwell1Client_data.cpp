// The data states of the ICY listener: intro, live audio, backup, with a
// metadata block after every metadata-interval bytes for players that asked.
//
// One send carries as much audio as is due (see listenerConnection.h), with
// the metadata blocks that fall inside it: audio runs and blocks go out as
// the buffers of one send. A block whose title changed is not gathered: the
// send stops before it, and the block goes out on its own once the W3C line
// of the title it ends has been written.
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
    if (bytesLeft(m_intro, 0)) {
        startFilePace(1.0);
        m_state = &protocol_tarnwell1Client::state_SendIntro;
    } else {
        m_state = &protocol_tarnwell1Client::state_SendStream;
    }
    resetW3CPeriod();
    return runAgain();
}

timeSliceResult protocol_tarnwell1Client::state_SendIntro()
{
    const size_t remaining = bytesLeft(m_intro, m_introPosition);
    if (remaining == 0) {
        m_intro.reset();
        resetReadPtr();
        m_state = &protocol_tarnwell1Client::state_SendStream;
        return runAgain();
    }
    return sendFilePiece(*m_intro, m_introPosition, &protocol_tarnwell1Client::state_SendIntro, nullptr);
}

timeSliceResult protocol_tarnwell1Client::state_SendStream()
{
    streamRing &ring = m_stream->rawRing();
    for (bool sentBefore = false;; sentBefore = true) {
        if (atMetadataBoundary())
            return metadataBoundary(m_stream->getIcyMetadata(m_readPosition).first,
                                    &protocol_tarnwell1Client::state_SendStream);
        const uint32_t available = placeInRing(ring);
        if (available == 0 && !streamData::isSourceConnected(m_stream)) {
            loadBackup();
            if (bytesLeft(m_backup, 0)) {
                leaveForBackup();
                startFilePace(1.0);
                m_state = &protocol_tarnwell1Client::state_SendBackup;
                return runAgain();
            }
        }
        if (!liveSendDue(available))
            return waitAtLiveEdge(ring, m_readPosition, available);
        // One send per slice; the rest at the next pass.
        if (sentBefore)
            return writeWait(streamTimeout());
        // Near the live edge the bytes go out from where they lie; farther
        // back from a copy, which the writer may have overtaken: then
        // nothing of it goes out, and the next round places the listener anew.
        const uint32_t from = m_readPosition;
        const bool inPlace = ring.readableInPlace(from);
        outgoing out;
        gather(out, available, [&](uint32_t at, size_t n) { addRingBytes(out, ring, from + at, n, !inPlace); },
               [&](uint32_t at) { return m_stream->getIcyMetadata(from + at).first; });
        if (!inPlace && !ring.intactFrom(from))
            continue;
        size_t sent = 0;
        const int wait = sendOutgoing(out, sent);
        if (inPlace)
            checkSentInPlace(ring, from);
        m_readPosition += static_cast<uint32_t>(account(sent));
        if (wait != ioComplete)
            return writeWait(wait);
    }
}

timeSliceResult protocol_tarnwell1Client::state_SendBackup()
{
    if (streamData::isSourceConnected(m_stream)) {
        m_backup.reset();
        m_readPosition = returnPosition(m_stream->rawRing(), m_stream->getClientStartPositionRaw());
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
    return sendFilePiece(*m_backup, m_backupPosition, &protocol_tarnwell1Client::state_SendBackup,
                         &m_stream->rawRing());
}

// Intro and backup carry no title of their own: their blocks hold the empty one.
timeSliceResult protocol_tarnwell1Client::sendFilePiece(const streamData::bytes &file, size_t &position,
                                                        state_t self, streamRing *returnRing)
{
    if (atMetadataBoundary())
        return metadataBoundary(icyEmptyTitleText, self);
    const size_t remaining = file.size() - position;
    const size_t allowed = fileSendable(remaining);
    if (allowed == 0)
        return waitForFilePace(remaining, returnRing);
    const uint8_t *from = file.data() + position;
    outgoing out;
    gather(out, static_cast<uint32_t>(allowed), [&](uint32_t at, size_t n) { out.add(from + at, n); },
           [](uint32_t) { return utf8(icyEmptyTitleText); });
    size_t sent = 0;
    const int wait = sendOutgoing(out, sent);
    const size_t audio = account(sent);
    position += audio;
    m_pacer.sent(audio);
    return afterFileSend(wait, file.size() - position, returnRing);
}

template <typename AddAudio, typename TextAt>
void protocol_tarnwell1Client::gather(outgoing &out, uint32_t audioBytes, AddAudio addAudio, TextAt textAt)
{
    // The block of an unchanged title: one zero byte, the same for everyone.
    static const uint8_t unchangedBlock = 0;
    uint32_t audio = 0;
    unsigned since = m_bytesSinceMetadata;
    while (out.hasRoom()) {
        if (m_wantsMetadata && since >= m_metadataInterval) {
            if (textAt(audio) != m_lastMetadata)
                break;
            out.add(&unchangedBlock, 1);
            since = 0;
            continue;
        }
        size_t n = std::min<size_t>(audioBytes - audio, maxSendBytes - out.length);
        if (m_wantsMetadata)
            n = std::min<size_t>(n, m_metadataInterval - since);
        if (n == 0)
            break;
        addAudio(audio, n);
        audio += static_cast<uint32_t>(n);
        since += static_cast<unsigned>(n);
    }
}

size_t protocol_tarnwell1Client::account(size_t sent)
{
    // The gathered bytes follow one rule: a block (one byte) wherever the
    // audio since the last one reaches the interval. Walking that rule over
    // what went out tells audio from blocks.
    size_t audio = 0;
    while (sent > 0) {
        if (atMetadataBoundary()) {
            --sent;
            ++m_totalBytes;
            m_bytesSinceMetadata = 0;
            continue;
        }
        const size_t n = std::min<size_t>(sent, capToMetadataBoundary(sent));
        sent -= n;
        audio += n;
        m_titleBytes += n;
        m_totalBytes += n;
        m_bytesSinceMetadata += static_cast<unsigned>(n);
    }
    return audio;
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
