#pragma once
// An encoder speaking the framed protocol, version 2, for black-box tests:
// it logs in to a stream, sends its set-up messages, then audio and
// metadata messages, framed here byte by byte rather than by the server's
// own writer.
#include "tests/support/rawClient.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testSupport {

// One framed message: 0x5A, 0, type and payload length (big-endian), the
// payload, 0.
std::string framedMessage(uint16_t type, const std::string &payload);

class framedTestSource {
public:
    using setupMessage = std::pair<uint16_t, std::string>;   // type, text (sent zero-terminated)

    // Logs in to stream sid, sends the set-up messages and asks for data
    // transfer. Empty when every reply was an ACK, else what went wrong.
    std::string start(int port, int sid, const std::string &password, const std::vector<setupMessage> &setup = {});
    // In messages of 4000 bytes of type 0x7000.
    bool sendAudio(const std::string &bytes);
    // A metadata document in as many parts as it needs (16000 bytes each),
    // under the next message ID.
    bool sendMetadata(uint16_t type, const std::string &document);
    rawClient &connection() { return m_client; }

private:
    std::string readReply();

    rawClient m_client;
    uint16_t m_messageId = 0;
};

} // namespace testSupport
