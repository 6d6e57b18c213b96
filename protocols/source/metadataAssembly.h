#pragma once
// Puts a long metadata payload back together from its numbered parts. Each
// part is a framed message whose payload starts with payload ID, part count
// (span) and part number (index), 16 bits each, big-endian. A plain value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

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
};
