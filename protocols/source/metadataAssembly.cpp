/*
 * Rebuilds metadata messages that arrive in numbered parts and passes whole ones to the stream.
 * readPartHeader decodes and checks a part's header, metadataAssemblies::add files the part under
 * its key, and that key's metadataAssembly collects parts in any order until none is missing. The
 * joined bytes then leave the map, and completedMetadata::store hands such a message to streamData
 * and logs it.
 */
#include "protocols/source/metadataAssembly.h"

#include "core/hvanMessage.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstdio>

void metadataAssembly::clear()
{
    for (fragment &f : fragments)
        f.clear();
    // span is left alone: add sets it itself, and after a duplicate the assembly goes on with the
    // same span.
    received = 0;
}

size_t metadataAssembly::byteCount() const
{
    size_t total = 0;
    for (const fragment &f : fragments)
        total += f.bytes.size();
    return total;
}

bool metadataAssembly::validPart(uint16_t partSpan, uint16_t index) noexcept
{
    // Indexes count from 1: with a span of 3 the values 1, 2 and 3 pass, and 0 is refused because
    // add uses index - 1 as the slot.
    return partSpan >= 1 && partSpan <= maxSpan && index >= 1 && index <= partSpan;
}

metadataAssembly::addResult metadataAssembly::add(uint16_t partSpan, uint16_t index, const uint8_t *data,
                                                  size_t length)
{
    addResult result;
    if (!validPart(partSpan, index))
        return result;   // unreachable for callers that checked; never index out of the slots
    // A different span cannot belong to the message being gathered, so the parts held are dropped
    // and this one starts afresh.
    if (span != partSpan) {
        clear();
        result.resetForSpan = span != 0;   // a fresh assembly has nothing to throw away
    }
    span = partSpan;
    fragment &slot = fragments[index - 1];
    // A part that comes twice starts the message over. With parts 1 and 2 of 3 held, a second part
    // 2 leaves received at 1, and part 1 must come again.
    if (slot.filled) {
        clear();
        result.resetForDuplicate = true;
    }
    slot.filled = true;
    slot.bytes.insert(slot.bytes.end(), data, data + length);
    ++received;
    // A filled slot is never counted twice, so received equals span only when there is no gap.
    result.complete = received == span;
    return result;
}

std::vector<uint8_t> metadataAssembly::joined() const
{
    std::vector<uint8_t> out;
    out.reserve(byteCount());
    // Goes by slot and not by arrival, so parts received as 3, 1, 2 are joined as 1, 2, 3.
    for (uint16_t i = 0; i < span && i < maxSpan; ++i)
        out.insert(out.end(), fragments[i].bytes.begin(), fragments[i].bytes.end());
    return out;
}

// Reads id, span and index as big-endian 16-bit values at offsets 0, 2 and 4. On false the fault
// has been posted; a payload that is too short leaves header untouched.
bool metadataAssembly::readPartHeader(uint16_t type, const uint8_t *payload, size_t length,
                                      const uniString::utf8 &logPrefix, partHeader &header,
                                      Qel_logger::repeatedLogLine &faults)
{
    const uniString::utf8 subject = logPrefix + " Badly formed metadata packet";
    if (length < hvanMessage::partHeaderSize) {
        faults.post(subject, " type=" + std::to_string(type) +
                                 " content of packet is too small payloadsize=" + std::to_string(length));
        return false;
    }
    header.id = readBigEndian16(payload);
    header.span = readBigEndian16(payload + 2);
    header.index = readBigEndian16(payload + 4);
    if (validPart(header.span, header.index))
        return true;
    faults.post(subject, " type=" + std::to_string(type) + " id=" + std::to_string(header.id) +
                             " span=" + std::to_string(header.span) + " index=" + std::to_string(header.index));
    return false;
}

size_t metadataAssemblies::heldBytes() const
{
    size_t total = 0;
    for (const auto &entry : m_messages)
        total += entry.second.byteCount();
    return total;
}

metadataAssemblies::result metadataAssemblies::add(uint32_t key, uint16_t span, uint16_t index,
                                                   const uint8_t *data, size_t length)
{
    result r;
    const auto found = m_messages.find(key);
    // The count limit stops new keys only; messages already begun can still be completed.
    if (found == m_messages.end() && m_messages.size() >= maxMessages) {
        r.outcome = status::tooManyMessages;
        return r;
    }
    // The limit covers the parts of all keys together. It is checked before an entry is created,
    // so a refused part leaves no empty assembly behind.
    if (heldBytes() + length > maxBytes) {
        r.outcome = status::tooManyBytes;
        return r;
    }
    metadataAssembly &assembly = found != m_messages.end() ? found->second : m_messages[key];
    r.added = assembly.add(span, index, data, length);
    if (!r.added.complete)
        return r;
    r.outcome = status::complete;
    // Joined before the erase, which destroys the object that assembly refers to.
    r.whole = assembly.joined();
    m_messages.erase(key);
    return r;
}

void completedMetadata::store(streamData &stream, uint16_t type, const std::vector<uint8_t> &whole,
                              const uniString::utf8 &logPrefix, const uniString::utf8 &detail)
{
    try {
        stream.addHvanMetadata(type, whole);
    } catch (const std::exception &e) {
        // Bad metadata is the peer's loss, not the end of its stream.
        m_refused.post(logPrefix + " Bad metadata message",
                       " type=" + hexType(type) + " dropped: " + logSafeText(std::string(e.what())));
    }
    uniString::utf8 text = " type=" + hexType(type) + detail;
    if (type <= 0x3FFF)
        text += " content=\n" + Qel_logger::excerpt(whole.data(), whole.size());
    m_stored.post(logPrefix + " Got complete metadata message", text);
}

std::string hexType(uint16_t type)
{
    // A 16-bit value has at most four hex digits, so the buffer suffices. There is no prefix or
    // padding: 255 gives ff.
    char text[8];
    std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(type));
    return text;
}
