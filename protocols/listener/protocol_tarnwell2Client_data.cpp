// The data states of the framed listener: the cached metadata and album art
// in effect at the start place, the framed intro, the framed ring and, while
// the stream has no source, the framed backup in a loop.
//
// Ring bytes go out straight from the ring near the live edge and from a
// copy known whole farther back; intro and backup bytes go out straight from
// their shared memory, at the stream's pace. When and how much is sent
// follows listenerConnection.h.
#include "protocols/listener/protocol_tarnwell2Client.h"

#include "config/config.h"
#include "core/hvanMessage.h"
#include "core/w3cLog.h"
#include "metadata/metadata.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <limits>

using uniString::utf8;
using listenerData::bytesLeft;
using listenerData::runAgain;

streamData::ringBuffer protocol_tarnwell2Client::ring() const
{
    return m_isVersion20 ? m_stream->getRingBuffer3901() : m_stream->getRingBuffer3902();
}

streamRing &protocol_tarnwell2Client::ringOfForm()
{
    return m_isVersion20 ? m_stream->ring3901() : m_stream->ring3902();
}

std::vector<uint8_t> protocol_tarnwell2Client::metadataAt(uint32_t position) const
{
    return m_isVersion20 ? m_stream->getMetadata3901(position) : m_stream->getMetadata3902(position);
}

timeSliceResult protocol_tarnwell2Client::state_InitiateStream()
{
    debug("state_InitiateStream");
    resetReadPtr();
    std::vector<uint8_t> messages = metadataAt(m_readPosition);
    if (messages.empty())
        return introOrStream();
    if (debugOn())
        Qel_logger::postDebug(utf8("state_InitiateStream sending metadata ")
                              + logSafeText(utf8(std::string(messages.begin(), messages.end()))));
    startPending(std::move(messages));
    m_state = &protocol_tarnwell2Client::state_SendCachedMetadata;
    return runAgain();
}

timeSliceResult protocol_tarnwell2Client::state_SendCachedMetadata()
{
    debug("state_SendCachedMetadata");
    timeSliceResult wait;
    if (!sendOutput(wait))
        return wait;
    if (m_isVersion20)
        return introOrStream();
    std::vector<uint8_t> art = m_stream->getStreamAlbumArtMessages(m_readPosition);
    if (!art.empty()) {
        startPending(std::move(art));
        m_state = &protocol_tarnwell2Client::state_SendCachedStreamAlbumArt;
        return runAgain();
    }
    art = m_stream->getPlayingAlbumArtMessages(m_readPosition);
    if (art.empty())
        return introOrStream();
    startPending(std::move(art));
    m_state = &protocol_tarnwell2Client::state_SendCachedPlayingAlbumArt;
    return runAgain();
}

timeSliceResult protocol_tarnwell2Client::state_SendCachedStreamAlbumArt()
{
    if (debugOn())
        Qel_logger::postDebug("state_SendCachedStreamAlbumArt sending stream albumart: " + toString(m_outputRemaining)
                              + " bytes, mime type: " + toString(m_stream->streamAlbumArtType()));
    timeSliceResult wait;
    if (!sendOutput(wait))
        return wait;
    std::vector<uint8_t> art = m_stream->getPlayingAlbumArtMessages(m_readPosition);
    if (art.empty())
        return introOrStream();
    startPending(std::move(art));
    m_state = &protocol_tarnwell2Client::state_SendCachedPlayingAlbumArt;
    return runAgain();
}

timeSliceResult protocol_tarnwell2Client::state_SendCachedPlayingAlbumArt()
{
    if (debugOn())
        Qel_logger::postDebug("state_SendCachedPlayingAlbumArt sending playing albumart: "
                              + toString(m_outputRemaining) + " bytes, mime type: "
                              + toString(m_stream->playingAlbumArtType()));
    timeSliceResult wait;
    if (!sendOutput(wait))
        return wait;
    return introOrStream();
}

void protocol_tarnwell2Client::startPending(std::vector<uint8_t> messages)
{
    m_pending = std::move(messages);
    m_outputPointer = m_pending.data();
    m_outputRemaining = m_pending.size();
}

bool protocol_tarnwell2Client::sendOutput(timeSliceResult &wait)
{
    const int seconds =
        sendDataWithTimeout(m_socket, m_outputPointer, m_outputRemaining, m_lastActivity, m_logPrefix);
    if (seconds == ioComplete) {
        m_pending.clear();
        m_pending.shrink_to_fit();   // album art can be large; it is sent once
        return true;
    }
    wait = writeWait(seconds);
    return false;
}

timeSliceResult protocol_tarnwell2Client::introOrStream()
{
    loadIntro();
    if (bytesLeft(m_intro, 0)) {
        startFilePace(framedRatio(m_stream->introFile()));
        m_state = &protocol_tarnwell2Client::state_SendIntro;
    } else {
        m_state = &protocol_tarnwell2Client::state_SendStream;
    }
    return runAgain();
}

double protocol_tarnwell2Client::framedRatio(const streamData::specialFileData &file)
{
    const size_t raw = file.rawData()->size();
    return raw == 0 ? 1.0 : double(file.framedData()->size()) / double(raw);
}

timeSliceResult protocol_tarnwell2Client::state_SendIntro()
{
    if (bytesLeft(m_intro, m_introOffset) == 0) {
        m_intro.reset();
        m_state = &protocol_tarnwell2Client::state_SendStream;
        resetReadPtr();
        return runAgain();
    }
    return sendFilePiece(*m_intro, m_introOffset, nullptr);
}

timeSliceResult protocol_tarnwell2Client::state_SendStream()
{
    streamRing &buffer = ringOfForm();
    for (bool sentBefore = false;; sentBefore = true) {
        const uint32_t available = placeInRing(buffer);
        if (available == 0 && !streamData::isSourceConnected(m_stream)) {
            loadBackup();
            if (bytesLeft(m_backup, 0)) {
                leaveForBackup();
                startFilePace(framedRatio(m_stream->backupFile()));
                m_state = &protocol_tarnwell2Client::state_SendBackup;
                return runAgain();
            }
        }
        if (!liveSendDue(available))
            return waitAtLiveEdge(buffer, m_readPosition, available);
        // One send per slice; the rest at the next pass.
        if (sentBefore)
            return writeWait(streamTimeout());
        if (g_config.w3cEnable()) {
            std::vector<uint8_t> current = metadataAt(m_readPosition);
            if (current != m_lastMetadata) {
                // The line of a title names that title: write it before the
                // new one takes its place.
                writeW3CEntry();
                m_lastMetadata = std::move(current);
            }
        }
        // Near the live edge the bytes go out from where they lie; farther
        // back from a copy, which the writer may have overtaken: then
        // nothing of it goes out, and the next round places the listener anew.
        const uint32_t from = m_readPosition;
        const bool inPlace = buffer.readableInPlace(from);
        outgoing out;
        addRingBytes(out, buffer, from, std::min<size_t>(available, maxSendBytes), !inPlace);
        if (!inPlace && !buffer.intactFrom(from))
            continue;
        size_t sent = 0;
        const int wait = sendOutgoing(out, sent);
        if (inPlace)
            checkSentInPlace(buffer, from);
        count(sent);
        m_readPosition += static_cast<uint32_t>(sent);
        if (wait != ioComplete)
            return writeWait(wait);
    }
}

timeSliceResult protocol_tarnwell2Client::state_SendBackup()
{
    if (streamData::isSourceConnected(m_stream)) {
        m_backup.reset();
        m_readPosition = returnPosition(ringOfForm(), m_isVersion20 ? m_stream->getClientStartPosition3901()
                                                                    : m_stream->getClientStartPosition3902());
        m_state = &protocol_tarnwell2Client::state_SendStream;
        return runAgain();
    }
    if (bytesLeft(m_backup, m_backupOffset) == 0) {
        loadBackup();
        if (!bytesLeft(m_backup, 0)) {
            resetReadPtr();
            m_state = &protocol_tarnwell2Client::state_SendStream;
        }
        return runAgain();
    }
    return sendFilePiece(*m_backup, m_backupOffset, &ringOfForm());
}

// Intro and backup carry no title of their own: the title heard before
// them gets its line when they start.
timeSliceResult protocol_tarnwell2Client::sendFilePiece(const streamData::bytes &file, size_t &offset,
                                                        streamRing *returnRing)
{
    if (!m_lastMetadata.empty()) {
        writeW3CEntry();
        m_lastMetadata.clear();
    }
    const size_t remaining = file.size() - offset;
    const size_t allowed = fileSendable(remaining);
    if (allowed == 0)
        return waitForFilePace(remaining, returnRing);
    // The file's memory is shared and never changes: no copy is needed.
    size_t out = 0;
    const int wait = sendBytes(file.data() + offset, allowed, out);
    count(out);
    offset += out;
    m_pacer.sent(out);
    return afterFileSend(wait, file.size() - offset, returnRing);
}

void protocol_tarnwell2Client::count(size_t sent)
{
    m_w3cPeriodBytes += sent;
    m_bytesSent += sent;
}

uint32_t protocol_tarnwell2Client::resetReadPtr()
{
    m_readPosition = m_isVersion20 ? m_stream->getClientStartPosition3901() : m_stream->getClientStartPosition3902();
    const uint32_t amount = ring().available(m_readPosition);
    if (debugOn())
        Qel_logger::postDebug("resetReadPtr readPtr=" + toString(m_readPosition) + " amt=" + toString(amount));
    return amount;
}

void protocol_tarnwell2Client::loadIntro()
{
    m_intro = m_stream->introFile().framedData();
    m_introOffset = 0;
}

void protocol_tarnwell2Client::loadBackup()
{
    m_backup = m_stream->backupFile().framedData();
    m_backupOffset = 0;
}

void protocol_tarnwell2Client::resetW3CPeriod()
{
    m_w3cPeriodStart = time(nullptr);
    m_w3cPeriodBytes = 0;
}

utf8 protocol_tarnwell2Client::metadataXml(const std::vector<uint8_t> &messages)
{
    constexpr size_t fragmentHeader = hvanMessage::partHeaderSize;
    constexpr size_t minimum = hvanMessage::framingSize + fragmentHeader;   // 13
    utf8 xml;
    size_t at = 0;
    while (messages.size() - at >= minimum) {
        const size_t length = hvanMessage::payloadLength(messages.data() + at);
        const size_t whole = length + hvanMessage::framingSize;
        if (whole > messages.size() - at)
            break;
        // A payload too short for its part header carries no text; reading
        // "length - 6" bytes of it would run far past the message.
        if (length > fragmentHeader) {
            const uint8_t *text = messages.data() + at + hvanMessage::headerSize + fragmentHeader;
            xml.append(text, text + (length - fragmentHeader));
        }
        at += whole;
    }
    return xml;
}

void protocol_tarnwell2Client::writeW3CEntry()
{
    if (!g_config.w3cEnable())
        return;
    const time_t seconds = time(nullptr) - m_w3cPeriodStart;
    const uint64_t average = seconds > 0 ? m_w3cPeriodBytes * 8 / static_cast<uint64_t>(seconds) : 0;
    const utf8 xml = metadataXml(m_lastMetadata);
    utf8 title;
    if (!xml.empty()) {
        // A document the metadata reader cannot take still ends the period:
        // the line is written without a title.
        try {
            title = metadata::metadata3902ToSongTitle(m_isVersion20 ? metadata::metadata3901To3902(xml) : xml);
        } catch (const std::exception &e) {
            Qel_logger::postError(m_logPrefix + " W3C title: " + e.what());
        }
    }
    constexpr int32_t most = std::numeric_limits<int32_t>::max();
    w3cLog::log(static_cast<uint32_t>(m_streamId), utf8(m_clientAddress), utf8(m_clientHost), title, agent(),
                m_w3cPeriodBytes, static_cast<int32_t>(std::clamp<time_t>(seconds, 0, most)),
                static_cast<int32_t>(std::min<uint64_t>(average, most)));
    resetW3CPeriod();
}
