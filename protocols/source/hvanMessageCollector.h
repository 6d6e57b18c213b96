#pragma once
// Collects framed messages from a byte stream one at a time, never asking
// for a byte past the end of the message, so that no look-ahead buffer is
// needed and a message cut anywhere resumes where it stopped. Bytes before a
// sync byte (0x5A) are dropped. The state is the message gathered so far.
//
//   fill(receive): receive(into, count) -> bytes received, 0 when none now
//     needMore  the source had no more for now; call again later
//     complete  message() holds one whole message; clear() before the next
//     tooLarge  the message passed maxPayload + 7 bytes; message() holds
//               the bytes up to one past the limit
#include "core/hvanMessage.h"

#include <cstddef>
#include <cstdint>
#include <vector>

class hvanMessageCollector {
public:
    enum class status { needMore, complete, tooLarge };

    explicit hvanMessageCollector(size_t maxPayload = hvanMessage::maxFormPayload) : m_maxPayload(maxPayload) {}

    void setMaxPayload(size_t maxPayload) noexcept { m_maxPayload = maxPayload; }
    size_t limit() const noexcept { return m_maxPayload + hvanMessage::framingSize; }
    void clear() noexcept { m_message.clear(); }

    template <typename Receive>
    status fill(Receive receive)
    {
        for (;;) {
            const size_t wanted = wantedNow();
            if (wanted == 0)
                return outcome();
            const size_t held = m_message.size();
            m_message.resize(held + wanted);
            const size_t got = receive(m_message.data() + held, wanted);
            m_message.resize(held + got);
            if (got == 0)
                return status::needMore;
            dropBeforeSync();
        }
    }

    const std::vector<uint8_t> &message() const noexcept { return m_message; }
    uint16_t type() const noexcept { return hvanMessage::type(m_message.data()); }
    const uint8_t *payload() const noexcept { return m_message.data() + hvanMessage::headerSize; }
    size_t payloadLength() const noexcept { return hvanMessage::payloadLength(m_message.data()); }

private:
    // Bytes to ask for next; 0 once the message is complete or too large.
    size_t wantedNow() const noexcept;
    status outcome() const noexcept;
    void dropBeforeSync();

    size_t m_maxPayload;
    std::vector<uint8_t> m_message;
};
