// Sizing the three rings of a stream and writing audio and framed messages
// into them.
#include "core/hvanMessage.h"
#include "core/streamData.h"

#include "config/config.h"
#include "platform/logger.h"
#include "platform/stackLock.h"

#include <cmath>
#include <stdexcept>

namespace {

// Atomic because setting it and making rings may happen on different threads. Each _setupBuffers
// reads it once, so a change reaches only rings made afterwards.
std::atomic<uint32_t> g_ringStartTotal{0};

// The largest ring a 32-bit position can address with a power of two.
constexpr double largestRing = 2147483648.0;

} // namespace

void streamData::setRingStartTotal(uint32_t total) noexcept
{
    g_ringStartTotal = total;
}

// Needs m_info filled in first: the bit rate, payload limit and message type decide how both
// special files are cut, and the bit rate may decide the ring size. Running it again replaces all
// three rings, so no reader may still be using the old ones.
void streamData::_setupBuffers()
{
    const uniString::utf8 intro =
        g_config.stream_introFile_isSet(m_id) ? g_config.stream_introFile(m_id) : g_config.introFile();
    const uniString::utf8 backup =
        g_config.stream_backupFile_isSet(m_id) ? g_config.stream_backupFile(m_id) : g_config.backupFile();
    m_introFile.loadFromFile(intro, m_info.bitrate, m_info.maxPayloadSize, m_info.dataMessageType);
    m_backupFile.loadFromFile(backup, m_info.bitrate, m_info.maxPayloadSize, m_info.dataMessageType);

    const bool debug = g_config.streamDataDebug();
    const std::string prefix = toString(reinterpret_cast<uintptr_t>(this)) + " _setupBuffers";
    // Worked out in floating point and limited before it becomes an integer,
    // so that no setting or bit rate can overflow it.
    double requested = g_config.fixedBufferSize();
    if (g_config.bufferType() == 1 && m_info.bitrate != 0) {
        // The bit rate counts as kilobits per second and the setting as seconds; 1024 * 0.125
        // turns kilobits into bytes. For example 128 * 5 * 1024 * 0.125 gives 81920 bytes.
        requested = double(m_info.bitrate) * g_config.adaptiveBufferSize() * 1024.0 * 0.125;
        if (debug)
            Qel_logger::postDebug(prefix + " Calculating buffer size from time");
    }
    if (!(requested > 0))   // also a NaN from the setting
        requested = 0;
    requested = std::trunc(std::min(requested, double(g_config.bufferHardLimit())));
    if (debug)
        Qel_logger::postDebug(prefix + " Requested fixed size of " + toString(uint64_t(requested)));
    // Must come before the doubling loop: above 2^31 the 32-bit size would shift to 0 and the loop
    // would never end. Exactly 2^31 passes, and the loop stops on it.
    if (requested > largestRing)
        throw std::runtime_error(prefix + " Requested buffer size of " + toString(uint64_t(requested)) +
                                 " is above 2147483648 bytes");
    // Rounds up to a power of two, which streamRing needs for its position mask; 2 is the smallest
    // size it accepts. A request of 81920 becomes 131072, and a request of 0 stays at 2.
    uint32_t size = 2;
    while (size < requested)
        size <<= 1;
    if (debug)
        Qel_logger::postDebug(prefix + " Using fixed buffer size of " + toString(size));

    // One read for all three, so the rings start at the same total even if the setting changes
    // meanwhile. Their totals drift apart later, since the framed rings also carry framing and
    // metadata.
    const uint32_t start = g_ringStartTotal;
    m_ringRaw = std::make_unique<streamRing>(size, start);
    m_ring3901 = std::make_unique<streamRing>(size, start);
    m_ring3902 = std::make_unique<streamRing>(size, start);
}

// Swaps the pending bytes out, so each byte is handed over once and the lock is not held during
// the ring write that follows. Metadata queued after the swap waits for the next write.
streamData::bytes streamData::pvt_takePending(Qel_namespace::mutex &pendingLock, bytes &pending)
{
    bytes taken;
    stackLock hold(pendingLock);
    taken.swap(pending);
    return taken;
}

void streamData::pvt_writeFramedMessage(streamRing &ring, Qel_namespace::mutex &pendingLock, bytes &pending,
                                        const uint8_t *message, size_t length)
{
    // An empty message returns before the pending metadata is taken, so that metadata stays queued
    // for the next real message.
    if (length == 0)
        return;
    // Metadata that arrived since the last write stands directly before the
    // next message, without a frame start: no reader starts on it.
    const bytes taken = pvt_takePending(pendingLock, pending);
    ring.write(taken.data(), taken.size(), false);
    ring.write(message, length, true);
    // Once, after both writes, so that a woken reader finds the metadata and the message together.
    ring.wakeWaiters();
}

// Unlike pvt_writeFramedMessage, this sends pending metadata even when there is no audio.
// m_scratch is shared by the calls for both rings, and a ring takes one writing thread, so only
// one thread at a time may run this for a stream.
void streamData::pvt_cutIntoMessages(streamRing &ring, Qel_namespace::mutex &pendingLock, bytes &pending,
                                     const uint8_t *data, size_t length, int maxPayload, uint16_t type)
{
    const bytes taken = pvt_takePending(pendingLock, pending);
    ring.write(taken.data(), taken.size(), false);
    bool wrote = false;
    while (length > 0) {
        // The result is the number of bytes not yet carried. If 1500 of 2500 are left, 1000 were
        // carried, the write covers 1000 plus framingSize, and data moves on by 1000.
        const size_t left = formMessageIntoBuffer(data, length, size_t(maxPayload), type, m_scratch.data(),
                                                  m_scratch.size());
        const size_t carried = length - left;
        if (carried == 0)
            break;   // only for a payload limit below 1, which createStream refuses
        ring.write(m_scratch.data(), carried + hvanMessage::framingSize, true);
        data += carried;
        length = left;
        wrote = true;
    }
    if (wrote || !taken.empty())
        ring.wakeWaiters();
}

void streamData::writeRawData(const uint8_t *data, size_t length)
{
    int maxPayload;
    uint16_t type;
    {
        // Copies both values together, so the two framed rings are cut alike. The lock is let go
        // before the writes and before pvt_directoryReport, which takes m_lock itself.
        stackLock hold(m_lock);
        maxPayload = m_info.maxPayloadSize;
        type = static_cast<uint16_t>(m_info.dataMessageType);
    }
    // The whole block counts as one frame start, so a new reader of the raw ring begins at the
    // start of some block and not inside it.
    m_ringRaw->write(data, length, true);
    if (length > 0)
        m_ringRaw->wakeWaiters();
    pvt_cutIntoMessages(*m_ring3901, m_metadata3901Lock, m_pendingMetadata3901, data, length, maxPayload, type);
    pvt_cutIntoMessages(*m_ring3902, m_metadata3902Lock, m_pendingMetadata3902, data, length, maxPayload, type);
    pvt_directoryReport();
}

// The raw ring gets the payload without its framing, while the two framed rings get the message
// unchanged. An empty message writes nothing but still gives the directory report its chance to
// run.
void streamData::writeHvanPacket(const bytes &message)
{
    if (!message.empty()) {
        const size_t payload =
            message.size() >= hvanMessage::headerSize ? hvanMessage::payloadLength(message.data()) : 0;
        // Stands before any write, so a bad message reaches none of the rings. It also keeps the
        // payload read below inside the message; one shorter than the header counts as payload 0
        // and fails here too.
        if (message.size() < hvanMessage::headerSize + payload)
            throw std::runtime_error("writeHvanPacket Message of " + toString(message.size()) +
                                     " bytes is shorter than its header says");
        if (payload > 0) {
            m_ringRaw->write(message.data() + hvanMessage::headerSize, payload, true);
            m_ringRaw->wakeWaiters();
        }
    }
    writeFramedPacket(message);
    pvt_directoryReport();
}

// Touches neither the raw ring nor the directory report; writeHvanPacket adds those. Each framed
// ring has its own pending metadata and lock, so the two may put different metadata before the
// same message.
void streamData::writeFramedPacket(const bytes &message)
{
    pvt_writeFramedMessage(*m_ring3901, m_metadata3901Lock, m_pendingMetadata3901, message.data(), message.size());
    pvt_writeFramedMessage(*m_ring3902, m_metadata3902Lock, m_pendingMetadata3902, message.data(), message.size());
}
