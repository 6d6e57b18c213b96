/*
 * Builds framed messages and walks an encoder session over one rawClient. start() has to come
 * first: it connects, then sends login, set-up and data-transfer messages in lockstep, reading the
 * reply to each before the next. sendAudio() and sendMetadata() then only write, in bounded
 * pieces, and read no replies.
 */
#include "tests/support/framedTestSource.h"

#include <chrono>

namespace testSupport {

namespace {

// Keeps the low 16 bits, high byte first: 4000 gives 0x0F 0xA0. A payload above 65535 bytes would
// therefore not match its length field.
std::string bigEndian16(size_t value)
{
    return {char((value >> 8) & 0xFF), char(value & 0xFF)};
}

} // namespace

std::string framedMessage(uint16_t type, const std::string &payload)
{
    return std::string{char(0x5A), char(0)} + bigEndian16(type) + bigEndian16(payload.size()) + payload + char(0);
}

std::string framedTestSource::start(int port, int sid, const std::string &password,
                                    const std::vector<setupMessage> &setup)
{
    if (!m_client.connect(port))
        return "no connection";
    std::vector<setupMessage> steps = {{0x1001, "2:" + std::to_string(sid) + ":encoder:" + password}};
    steps.insert(steps.end(), setup.begin(), setup.end());
    steps.push_back({0x1004, ""});
    for (const auto &[type, text] : steps) {
        // An empty text goes out as an empty payload, without even the terminating zero.
        if (!m_client.send(framedMessage(type, text.empty() ? text : text + '\0')))
            return "send failed";
        const std::string reply = readReply();
        if (reply.rfind("ACK", 0) != 0)
            return "message " + std::to_string(type) + " answered [" + reply + "]";
    }
    return "";
}

bool framedTestSource::sendAudio(const std::string &bytes)
{
    for (size_t at = 0; at < bytes.size(); at += 4000)
        if (!m_client.send(framedMessage(0x7000, bytes.substr(at, 4000))))
            return false;
    return true;
}

bool framedTestSource::sendMetadata(uint16_t type, const std::string &document)
{
    constexpr size_t partBytes = 16000;
    // Rounds up: 40000 bytes make 3 parts of 16000, 16000 and 8000. An empty document still sends
    // one part, holding just the header.
    const size_t span = document.empty() ? 1 : (document.size() + partBytes - 1) / partBytes;
    // All parts of a document share this ID; the first document gets 1.
    const std::string id = bigEndian16(++m_messageId);
    for (size_t index = 1; index <= span; ++index) {
        const std::string header = id + bigEndian16(span) + bigEndian16(index);
        if (!m_client.send(framedMessage(type, header + document.substr((index - 1) * partBytes, partBytes))))
            return false;
    }
    return true;
}

std::string framedTestSource::readReply()
{
    const auto head = m_client.readExactly(6, std::chrono::seconds(5));
    if (!head.ok())
        return "(none)";
    // Bytes 4 and 5 of the head hold the payload length. The extra byte read below is the frame's
    // closing zero, which must be consumed so that the next reply starts at its own head.
    const size_t length = static_cast<unsigned char>(head.data[4]) << 8 | static_cast<unsigned char>(head.data[5]);
    std::string text = m_client.readExactly(length + 1, std::chrono::seconds(5)).data.substr(0, length);
    if (!text.empty() && text.back() == '\0')
        text.pop_back();
    return text;
}

} // namespace testSupport
