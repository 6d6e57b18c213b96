// The data phase of the framed source: audio, metadata (reassembled from
// its parts), intro and backup transfers and the few control messages.
#include "protocols/source/protocol_hvan2Source.h"

#include "config/config.h"
#include "core/hvanMessage.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <cstdio>
#include <stdexcept>

using uniString::utf8;

namespace {

// typeSpecialStart is 4176 in decimal, the number its parse error line shows.
constexpr uint16_t typeTerminate = 0x1005;
constexpr uint16_t typeFlush = 0x1006;
constexpr uint16_t typeSpecialStart = 0x1050;
constexpr uint16_t typeSpecialData = 0x1051;

} // namespace

// Reached after a reply has gone out. sendMessage leaves the answered message in m_input, so it is
// emptied here before the next one is read.
timeSliceResult protocol_hvan2Source::state_DataTransferGet()
{
    return armRead(&protocol_hvan2Source::state_DataTransfer);
}

// Handles one whole message. The control types are matched first, then the ranges from low to
// high, so the order of the tests matters. The stream must have been set before this state is
// entered, as the branches use it directly.
timeSliceResult protocol_hvan2Source::state_DataTransfer()
{
    const uint16_t type = inputType();
    const state_t next = &protocol_hvan2Source::state_DataTransferGet;
    if (type == typeSpecialStart)
        return specialFileStart(type);
    if (type == typeSpecialData) {
        specialFileData();
    } else if (type == typeFlush) {
        Qel_logger::postInfo(m_logPrefix + " Flush cached metadata");
        m_stream->clearCachedMetadata();
        // Partial messages go too; otherwise parts sent before the flush could be completed after
        // it and put old metadata back.
        clearAssemblies();
        return sendMessage("ACK", typeFlush, next);
    } else if (type == typeTerminate) {
        Qel_logger::postInfo(m_logPrefix + " Terminate");
        return timeSliceResult::done();
    } else if (type >= 0x3000 && type <= 0x4FFF) {
        cacheableMetadata(type);
    } else if (type >= 0x5000 && type <= 0x6FFF) {
        if (g_config.hvan2SourceDebug())
            Qel_logger::postDebug(m_logPrefix + " Pass thru metadata");
        // Hands on the whole framed message, header included, not just its payload.
        m_stream->writeFramedPacket(m_input);
    } else if (type < 0x7000) {
        // The branches above have taken 0x3000 to 0x6FFF, so only types below 0x3000 arrive here.
        // Those below 0x2000 are answered with a refusal; 0x2000 to 0x2FFF are logged and get no
        // reply.
        Qel_logger::postError(m_logPrefix + " Unknown or out of sequence packet " + toString(type));
        if (type < 0x2000)
            return sendMessage("NAK:Unsupported packet type", type, next);
    } else {
        audio(type);
    }
    // No reply: straight on to the next message.
    return armRead(&protocol_hvan2Source::state_DataTransfer);
}

timeSliceResult protocol_hvan2Source::specialFileStart(uint16_t type)
{
    const state_t next = &protocol_hvan2Source::state_DataTransferGet;
    // Version "2" has no such transfers: specialFileData ignores its chunks as well, so there is
    // nothing to reset.
    if (m_version != "2.1")
        return sendMessage("NAK:Version Error", type, next);
    // Any start, refused or not, ends the transfer before it: chunks that
    // follow a refusal must not finish the earlier file.
    resetSpecialFile();
    const std::string text = payloadText();
    // "Intro:2048" splits into the kind "intro", as case is ignored, and the size 2048.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        ++m_nakCount;
        Qel_logger::postError(m_logPrefix + " Bad hvan packet 4176. Parse error.");
        return sendMessage("NAK:Parse Error", type, next);
    }
    const std::string kind = toLower(text.substr(0, colon));
    if (kind != "intro" && kind != "backup") {
        ++m_nakCount;
        Qel_logger::postError(m_logPrefix + " Special file type (" + kind + ") is not supported");
        return sendMessage("NAK:Type Error", type, next);
    }
    // A size of -1 becomes 4294967295 in the unsigned comparison below and is refused there.
    const int size = toInt(utf8(text.substr(colon + 1)));
    // Unsigned, so that a negative size counts as too large.
    if (static_cast<unsigned>(size) > g_config.maxSpecialFileSize()) {
        ++m_nakCount;
        Qel_logger::postError(m_logPrefix + " Bad special file size " + toString(size) + ". Parse error.");
        return sendMessage("NAK:Size Error", type, next);
    }
    // Set only after every check has passed. From here a nonzero remaining count is what marks a
    // transfer as open.
    m_specialFileKind = kind;
    m_specialFileRemaining = static_cast<size_t>(size);
    // No chunk would ever complete an empty file, so the stored one is cleared at once. The
    // remaining count is 0, so chunks sent anyway are ignored.
    if (size == 0) {
        Qel_logger::postInfo(m_logPrefix + " Clearing " + m_specialFileKind + " file.");
        specialFileHolder().setData(nullptr, 0, m_stream->streamMaxPayloadSize(), m_stream->streamDataMessageType());
    } else {
        Qel_logger::postInfo(m_logPrefix + " Beginning " + m_specialFileKind + " file transfer of size " +
                             toString(size));
    }
    return sendMessage("ACK", type, next);
}

void protocol_hvan2Source::resetSpecialFile()
{
    m_specialFileRemaining = 0;
    m_specialFileData.clear();
    // clear() alone keeps the capacity, and the buffer of a large file could then stay allocated
    // as long as the connection lives.
    m_specialFileData.shrink_to_fit();
}

streamData::specialFileData &protocol_hvan2Source::specialFileHolder()
{
    // Anything but "intro" means backup, which holds because specialFileStart stores only these
    // two kinds.
    return m_specialFileKind == "intro" ? m_stream->introFile() : m_stream->backupFile();
}

void protocol_hvan2Source::specialFileData()
{
    // Also drops chunks that follow a refused start or a finished file, since both leave the count
    // at 0.
    if (m_version != "2.1" || m_specialFileRemaining == 0)
        return;
    size_t length = inputPayloadLength();
    // With 5000 bytes announced and two chunks of 3000, the first leaves 2000 and the second is
    // cut to 2000, which completes the file.
    if (length > m_specialFileRemaining) {
        Qel_logger::postWarning(m_logPrefix + " Received too many bytes during special file transfer for " +
                                m_specialFileKind + ". Data will be truncated");
        length = m_specialFileRemaining;
    }
    m_specialFileData.insert(m_specialFileData.end(), inputPayload(), inputPayload() + length);
    m_specialFileRemaining -= length;
    if (m_specialFileRemaining != 0)
        return;
    // The stream gets the file only when it is whole, so a broken transfer leaves the earlier file
    // in place. This must come before the reset, which empties the buffer passed here.
    specialFileHolder().setData(m_specialFileData.data(), m_specialFileData.size(), m_stream->streamMaxPayloadSize(),
                                m_stream->streamDataMessageType());
    resetSpecialFile();
    // The reset leaves m_specialFileKind alone, so it can still be named here.
    Qel_logger::postInfo(m_logPrefix + " " + m_specialFileKind + " file transfer complete.");
}

void protocol_hvan2Source::cacheableMetadata(uint16_t type)
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug(m_logPrefix + " Cacheable metadata received");
    const size_t length = inputPayloadLength();
    const uint8_t *payload = inputPayload();
    metadataAssembly::partHeader header;
    if (!m_metadataLog.readPartHeader(type, payload, length, m_logPrefix, header))
        return;
    const uint16_t id = header.id, span = header.span, index = header.index;
    // The type fills the upper 16 bits and the low 16 bits of the stream ID the lower: type 0x3000
    // on stream 7 gives 0x30000007. Messages of different types can thus be gathered side by side.
    const uint32_t key = (static_cast<uint32_t>(type) << 16) | (static_cast<uint32_t>(m_streamId) & 0xFFFF);
    // Cannot wrap below zero, as readPartHeader has refused payloads too short for the part
    // header.
    const size_t partBytes = length - hvanMessage::partHeaderSize;

    // A source that leaves parts unfinished cannot make the server hold
    // more and more: past either bound every partial message is dropped.
    size_t held = 0;
    // Counted afresh for each part, so there is no running total to keep in step with resets and
    // erasures.
    for (const auto &entry : m_assemblies)
        held += entry.second.byteCount();
    // Only a key not yet held adds an entry, so parts of the 16 open messages are still taken when
    // the map is full. A 17th message drops those 16 and becomes the only one.
    const bool newKey = m_assemblies.find(key) == m_assemblies.end();
    if (newKey && m_assemblies.size() >= maxAssemblies) {
        Qel_logger::postError(m_logPrefix + " Cacheable metadata discarded: more than " + toString(maxAssemblies) +
                              " messages awaiting reassembly");
        clearAssemblies();
    } else if (held + partBytes > maxAssemblyBytes) {
        Qel_logger::postError(m_logPrefix + " Cacheable metadata discarded: more than " +
                              toString(maxAssemblyBytes) + " bytes awaiting reassembly");
        clearAssemblies();
    }

    // Taken after the bounds checks because clearing the map would leave the reference dangling. A
    // missing entry is created empty.
    metadataAssembly &assembly = m_assemblies[key];
    const metadataAssembly::addResult added =
        assembly.add(span, index, payload + hvanMessage::partHeaderSize, partBytes);
    if (g_config.hvan2SourceDebug()) {
        if (added.resetForSpan)
            Qel_logger::postDebug(m_logPrefix + " Cacheable metadata reset due to span change");
        if (added.resetForDuplicate)
            Qel_logger::postDebug(m_logPrefix + " Cacheable metadata reset due to duplicate fragment");
    }
    if (!added.complete)
        return;
    // Joined into a vector of its own before the erase, which destroys the assembly. Erasing lets
    // the next message of this type start from nothing.
    const std::vector<uint8_t> whole = assembly.joined();
    m_assemblies.erase(key);
    m_metadataLog.store(*m_stream, type, whole, m_logPrefix,
                        " [" + toString(whole.size()) + " bytes] id=" + toString(id) + " span=" + toString(span));
}

void protocol_hvan2Source::audio(uint16_t type)
{
    if (m_setup.mimeType.empty()) {
        // Only fills in a content type that is still empty. The first audio message of a listed
        // type decides it; other types leave it empty, so a later message can still set it.
        const char *derived = type == 0x7000                     ? "audio/mpeg"
                              : type == 0x8001 || type == 0x8003 ? "audio/aacp"
                              : type == 0x8004                   ? "audio/ogg"
                                                                 : nullptr;
        if (derived) {
            m_setup.mimeType = derived;
            m_stream->setStreamContentType(m_setup.mimeType);
        }
    }
    // Written after the content type is set, so the stream knows the type before it gets the audio
    // that revealed it.
    m_stream->writeHvanPacket(m_input);
}
