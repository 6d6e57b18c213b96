#pragma once
// Puts a long metadata payload back together from its numbered parts. Each
// part is a framed message whose payload starts with payload ID, part count
// (span) and part number (index), 16 bits each, big-endian. A plain value.
#include "platform/repeatedLogLine.h"
#include "platform/utf8.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class streamData;

struct metadataAssembly {
    static constexpr uint16_t maxSpan = 32;

    struct fragment {
        std::vector<uint8_t> bytes;
        bool filled = false;
        void clear()
        {
            filled = false;
            bytes.clear();
        }
    };

    uint16_t span = 0;
    uint16_t received = 0;
    std::array<fragment, maxSpan> fragments;   // slot i holds part i + 1

    // Every slot emptied; the span stays.
    void clear();
    // Bytes held in all slots.
    size_t byteCount() const;

    // A header the assembly can take: 1 <= span <= 32, 1 <= index <= span.
    static bool validPart(uint16_t span, uint16_t index) noexcept;

    struct addResult {
        bool resetForSpan = false;       // an earlier span differed: started over
        bool resetForDuplicate = false;  // the index was already filled: started over
        bool complete = false;           // every part is in; joined() gives the payload
    };
    // Stores one part; the caller checked validPart. A part of another span
    // or a repeated index throws away what was gathered and starts again
    // with this part, so the assembly never holds more than maxSpan parts.
    addResult add(uint16_t partSpan, uint16_t index, const uint8_t *data, size_t length);
    // Parts 1 to span in index order.
    std::vector<uint8_t> joined() const;

    // The header that starts every part's payload.
    struct partHeader {
        uint16_t id = 0;
        uint16_t span = 0;
        uint16_t index = 0;
    };
    // Reads the header of a part's payload. False for a badly formed part
    // (too short, or a span or index validPart refuses), which is posted to
    // faults as logPrefix + " Badly formed metadata packet ...".
    static bool readPartHeader(uint16_t type, const uint8_t *payload, size_t length,
                               const uniString::utf8 &logPrefix, partHeader &header,
                               Qel_logger::repeatedLogLine &faults);
};

// The metadata messages one connection is reassembling at once, under keys
// the caller makes. Bounded, so that fragments whose message never
// completes cannot make the server hold more and more: a part that would
// start a message beyond maxMessages, or hold more than maxBytes in all,
// is refused and changes nothing.
class metadataAssemblies {
public:
    static constexpr size_t maxMessages = 16;
    static constexpr size_t maxBytes = 2 * 1024 * 1024;

    enum class status {
        partial,           // stored; more parts to come
        complete,          // the message is whole: in `whole`, and no longer held
        tooManyMessages,   // refused: maxMessages are open already
        tooManyBytes,      // refused: the parts held would pass maxBytes
    };
    struct result {
        status outcome = status::partial;
        metadataAssembly::addResult added;
        std::vector<uint8_t> whole;
    };

    // One part whose header the caller checked with validPart.
    result add(uint32_t key, uint16_t span, uint16_t index, const uint8_t *data, size_t length);
    void clear() { m_messages.clear(); }
    size_t size() const noexcept { return m_messages.size(); }

private:
    // Linear in the parts held, at most 16 x 32 slots; once per part.
    size_t heldBytes() const;

    std::map<uint32_t, metadataAssembly> m_messages;
};

// The log lines of one connection's metadata parts and messages. A peer can
// send a part or complete a message every few bytes, so every line is
// bounded per connection: the few messages a sound source gives at a song
// change are logged whole, a flood is counted.
class completedMetadata {
public:
    static constexpr size_t wholeLinesPerInterval = 8;

    // metadataAssembly::readPartHeader, its faults logged here.
    bool readPartHeader(uint16_t type, const uint8_t *payload, size_t length, const uniString::utf8 &logPrefix,
                        metadataAssembly::partHeader &header)
    {
        return metadataAssembly::readPartHeader(type, payload, length, logPrefix, header, m_badParts);
    }

    // detail: what follows "type=<hex>" in the line about the message.
    void store(streamData &stream, uint16_t type, const std::vector<uint8_t> &whole,
               const uniString::utf8 &logPrefix, const uniString::utf8 &detail);

private:
    static Qel_logger::repeatedLogLine line(int kind)
    {
        return Qel_logger::repeatedLogLine(kind, Qel_logger::repeatedLogLine::defaultIntervalSeconds,
                                           &Qel_logger::repeatedLogLine::wallClock, wholeLinesPerInterval);
    }

    Qel_logger::repeatedLogLine m_stored = line('I');
    Qel_logger::repeatedLogLine m_refused = line('E');
    Qel_logger::repeatedLogLine m_badParts = line('E');
};

// A message type as the log lines write it, in lower-case hexadecimal.
std::string hexType(uint16_t type);
