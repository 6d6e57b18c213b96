/*
 * Loops over the given bytes in one of two states: gathering a chunk header in m_header or, while
 * m_current is set, copying that chunk's payload into its stream. headerLength tells how far the
 * header must be filled, beginChunk applies it and sets m_chunkLeft, and finishChunk hands the
 * message out once the stream holds its full length. Progress is kept in members, so a call may
 * end at any byte and the next one goes on from there. Broken rules and exceeded limits leave
 * through fail as exceptions.
 */
#include "protocols/listener/rtmpChunkReader.h"

#include "config/config.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <stdexcept>

using uniString::utf8;

namespace {

constexpr size_t extendedTimestampSize = 4;

[[noreturn]] void fail(const utf8 &text)
{
    throw std::runtime_error(uniString::toStdString(text));
}

} // namespace

rtmpChunkReader::status rtmpChunkReader::read(const uint8_t *data, size_t length, size_t &consumed,
                                              rtmpMessage &message)
{
    consumed = 0;
    for (;;) {
        // m_current points into m_streams. That holds across calls because a std::map keeps its
        // elements in place on insertion and no entry is erased here.
        if (m_current) {
            if (consumed == length)
                return status::needMore;
            const size_t take = std::min(m_chunkLeft, length - consumed);
            m_current->payload.insert(m_current->payload.end(), data + consumed, data + consumed + take);
            consumed += take;
            m_chunkLeft -= take;
            if (m_chunkLeft > 0)
                continue;
            chunkStream &stream = *m_current;
            // Cleared before finishChunk, so that the next pass, or the next call after a finished
            // message, starts with a header.
            m_current = nullptr;
            if (finishChunk(stream, consumed, message) == status::messageReady)
                return status::messageReady;
            continue;
        }
        const size_t want = headerLength();
        if (m_headerFill < want) {
            if (consumed == length)
                return status::needMore;
            takeUpTo(m_header, m_headerFill, want, data, length, consumed);
            continue;   // what the header still needs may grow with what it now shows
        }
        chunkStream &stream = beginChunk();
        // Reset only after beginChunk, which still reads the fields from m_header.
        m_headerFill = 0;
        // A message of length 0 has no payload to wait for and is finished at once; the payload
        // branch would hold it back until another byte arrived.
        if (m_chunkLeft > 0)
            m_current = &stream;
        else if (finishChunk(stream, consumed, message) == status::messageReady)
            return status::messageReady;
    }
}

// Works in stages, since each part of the header shows how long the next is, and looks at no byte
// that has not arrived. An fmt-0 chunk on chunk stream 3 asks for 1 byte, then 12, then 16 if its
// timestamp field is the mark.
size_t rtmpChunkReader::headerLength() const
{
    if (m_headerFill == 0)
        return 1;
    size_t want = basicHeaderSize(m_header);
    if (m_headerFill < want)
        return want;
    want += messageHeaderSize(m_header);
    if (m_headerFill < want)
        return want;
    bool extended = hasExtendedTimestamp(m_header);
    if (chunkFmt(m_header) == 3) {
        // An fmt-3 header cannot show the mark itself, so the stream's last full header decides.
        // An unknown stream counts as not extended here and is refused when the header is applied.
        const auto found = m_streams.find(chunkStreamId(m_header));
        extended = found != m_streams.end() && found->second.extended;
    }
    return extended ? want + extendedTimestampSize : want;
}

rtmpChunkReader::chunkStream &rtmpChunkReader::streamFor(uint32_t id)
{
    const auto found = m_streams.find(id);
    if (found != m_streams.end())
        return found->second;
    // Counts the distinct IDs seen on the connection, not the messages in progress: a finished
    // stream keeps its entry because later headers inherit from it.
    if (m_streams.size() >= maxChunkStreams)
        fail(m_prefix + " more than " + toString(maxChunkStreams) + " chunk streams");
    chunkStream &stream = m_streams[id];
    stream.id = id;
    return stream;
}

rtmpChunkReader::chunkStream &rtmpChunkReader::beginChunk()
{
    const uint32_t id = chunkStreamId(m_header);
    chunkStream &stream = streamFor(id);
    // Read before the header is applied, because a first chunk may set new values while a
    // continuation must repeat the old ones.
    const bool starting = !stream.inProgress;
    takeHeaderFields(stream, id, starting);
    if (starting) {
        stream.payload.clear();
        stream.inProgress = true;
    }
    // With 500 bytes announced, 384 held and a chunk size of 128, the last chunk brings 116. The
    // difference cannot go below zero, as a continuation may not change the length.
    m_chunkLeft = std::min<size_t>(stream.length - stream.payload.size(), m_chunkSize);
    return stream;
}

// Updates what the header carries and leaves the rest inherited: fmt 0 and 1 bring length and
// type, and fmt 0 also the message stream ID. A full header in the middle of a message is accepted
// if it repeats the same values.
void rtmpChunkReader::takeHeaderFields(chunkStream &stream, uint32_t id, bool starting)
{
    const int fmt = chunkFmt(m_header);
    if (fmt != 3)
        stream.extended = hasExtendedTimestamp(m_header);
    // For fmt 3 this value goes unused: a message that starts with such a chunk adds the stored
    // delta.
    const uint32_t timestamp =
        stream.extended ? readUInt32BE(m_header + chunkHeaderSize(m_header)) : chunkTimestamp(m_header);
    const utf8 forStream = " for chunk with chunk stream ID " + toString(id);

    if (fmt <= 1) {
        const auto length = static_cast<uint32_t>(chunkMessageLength(m_header));
        const auto type = static_cast<uint8_t>(chunkMessageTypeId(m_header));
        if (!starting && length != stream.length)
            fail(m_prefix + " mismatch message length" + forStream + " initially got " + toString(stream.length) +
                 " then received " + toString(length));
        if (!starting && type != stream.type)
            fail(m_prefix + " mismatch message type ID" + forStream + " initially got " + toString(+stream.type) +
                 " then received " + toString(+type));
        if (length > m_maxMessageLength)
            fail(m_prefix + " message length " + toString(length) + " on chunk stream ID " + toString(id) +
                 " is over the limit of " + toString(m_maxMessageLength) + " bytes");
        stream.length = length;
        stream.type = type;
        stream.hasLength = true;
    } else if (!stream.hasLength) {
        // fmt 2 and 3 inherit length and type, so a chunk stream cannot begin with them.
        fail(m_prefix + " No message length" + forStream);
    }

    if (fmt == 0) {
        const auto messageStreamId = static_cast<uint32_t>(chunkMessageStreamId(m_header));
        if (!starting && messageStreamId != stream.messageStreamId)
            fail(m_prefix + " mismatch message stream ID for chunk with stream ID " + toString(id) +
                 " initially got " + toString(stream.messageStreamId) + " then received " +
                 toString(messageStreamId));
        stream.messageStreamId = messageStreamId;
        stream.hasStreamId = true;
    } else if (!stream.hasStreamId) {
        // An fmt-1 header passes the length check but still needs an earlier fmt 0 on its stream.
        fail(m_prefix + " No message stream ID" + forStream);
    }

    // A message takes its time from its first chunk; unsigned sums wrap as
    // RTMP's timestamps do.
    if (!starting)
        return;
    // A message at 1000 by fmt 0, then one by fmt 1 with delta 20, gives 1020; a third that starts
    // with fmt 3 repeats the delta and gives 1040.
    if (fmt == 0)
        stream.timestamp = timestamp;
    else if (fmt != 3)
        stream.timestamp += timestamp;
    else
        stream.timestamp += stream.delta;
    // After fmt 0 the absolute time is stored as the delta too, so a message started by fmt 3
    // right after one at 1000 lands at 2000.
    if (fmt != 3)
        stream.delta = timestamp;
}

rtmpChunkReader::status rtmpChunkReader::finishChunk(chunkStream &stream, size_t consumed, rtmpMessage &message)
{
    // Here needMore means that the chunk ended before its message did; read then goes on with the
    // next header.
    if (stream.payload.size() < stream.length)
        return status::needMore;
    // Only the progress flag is reset; length, type, stream ID and times stay for the next
    // message's shorter headers.
    stream.inProgress = false;
    message.chunkStreamId = stream.id;
    message.messageStreamId = stream.messageStreamId;
    message.type = stream.type;
    message.timestamp = stream.timestamp;
    message.payload = std::move(stream.payload);
    // A moved-from vector has unspecified contents, so it is emptied explicitly.
    stream.payload.clear();
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug(m_prefix + " recv\n CSID=" + toString(message.chunkStreamId) + "\n MSID=" +
                              toString(message.messageStreamId) + "\n Time=" + toString(message.timestamp) +
                              "\n MTYPE=" + toString(+message.type) + "\n LEN=" +
                              toString(message.payload.size()) + "\n REMOVED=" + toString(consumed));
    return status::messageReady;
}

void rtmpChunkReader::setChunkSize(uint32_t size)
{
    // A size of 0 would give chunks without payload, and a message with content would never
    // complete.
    if (size < 1 || size > maxChunkSize)
        fail(m_prefix + " Set Chunk Size " + toString(size) + " is out of range (1 to " + toString(maxChunkSize) +
             ")");
    m_chunkSize = size;
}

// An unknown ID is ignored, and the stream's header fields stay for later chunks to inherit. Right
// after read has handed out a message no chunk is half read, so dropping the payload then does not
// upset m_chunkLeft.
void rtmpChunkReader::abortMessage(uint32_t chunkStreamId)
{
    const auto found = m_streams.find(chunkStreamId);
    if (found == m_streams.end())
        return;
    found->second.inProgress = false;
    found->second.payload.clear();
}
