#pragma once
// Reassembles the chunks of an RTMP connection into whole messages. It takes
// bytes as they arrive, keeps a part header or a part message in its own
// state and resumes with the next bytes, so a message may come in any number
// of reads.
//
// Each chunk stream keeps its own last header (length, type, message stream
// ID, timestamp and delta), which the shorter headers of that stream
// inherit, and its own message in progress, so messages on different chunk
// streams may interleave chunk by chunk.
//
// Bounds, each refused with a named error: a message length of at most the
// limit the owner gives (refused at the header, before any of its payload is
// held), at most maxChunkStreams chunk streams, a chunk size of 1 to
// maxChunkSize. Memory per connection is therefore at most maxChunkStreams
// part messages of the limit's length.
#include "protocols/listener/rtmpChunk.h"
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <map>

class rtmpChunkReader {
public:
    enum class status {
        messageReady,   // one whole message was handed out
        needMore,       // every byte given was taken; a message is not complete yet
    };

    static constexpr size_t maxChunkStreams = 16;
    // The longest message a header can describe: a larger chunk size could
    // never change how a message is cut.
    static constexpr uint32_t maxChunkSize = 0xFFFFFF;

    // prefix: the connection's log tag, which starts every error text;
    // maxMessageLength: the longest message it takes.
    rtmpChunkReader(const uniString::utf8 &prefix, uint32_t maxMessageLength)
        : m_prefix(prefix), m_maxMessageLength(maxMessageLength)
    {
    }
    uint32_t maxMessageLength() const noexcept { return m_maxMessageLength; }

    // Takes bytes from data until one message is complete or the bytes run
    // out; consumed tells how many it took. It stops after each message, so
    // that a Set Chunk Size applies to the chunks right after it. Throws
    // std::runtime_error (prefix + text) on chunks that break the protocol
    // or the bounds; the reader is then unusable.
    status read(const uint8_t *data, size_t length, size_t &consumed, rtmpMessage &message);

    // The client's Set Chunk Size: applies to the chunks that follow.
    void setChunkSize(uint32_t size);
    uint32_t chunkSize() const noexcept { return m_chunkSize; }
    // The client's Abort Message: drops the part message of that chunk stream.
    void abortMessage(uint32_t chunkStreamId);

private:
    struct chunkStream {
        uint32_t id = 0;
        bool hasLength = false;      // a header of this stream carried length and type
        bool hasStreamId = false;    // a header of this stream carried the message stream ID
        bool extended = false;       // the last full header had an extended timestamp
        bool inProgress = false;     // a message is part read
        uint32_t length = 0;
        uint8_t type = 0;
        uint32_t messageStreamId = 0;
        uint32_t timestamp = 0;      // of the message in progress or the last one
        uint32_t delta = 0;
        std::vector<uint8_t> payload;
    };

    // Bytes the header of the chunk being read needs, from what it holds so far.
    size_t headerLength() const;
    chunkStream &streamFor(uint32_t id);
    // Applies the complete header; returns the stream it continues.
    chunkStream &beginChunk();
    void takeHeaderFields(chunkStream &stream, uint32_t id, bool starting);
    status finishChunk(chunkStream &stream, size_t consumed, rtmpMessage &message);

    uniString::utf8 m_prefix;
    uint32_t m_maxMessageLength;
    uint32_t m_chunkSize = rtmpDefaultChunkSize;
    std::map<uint32_t, chunkStream> m_streams;

    // The chunk being read: its header bytes, then its payload.
    uint8_t m_header[3 + 11 + 4] = {};
    size_t m_headerFill = 0;
    chunkStream *m_current = nullptr;   // set while its payload is read
    size_t m_chunkLeft = 0;             // payload bytes of the current chunk still to come
};
