/*
 * Cuts a byte stream into raw AAC frames by alternating between two phases, header and payload,
 * told apart by comparing the header bytes held with the header bytes wanted. The read loop fills
 * the header, has it checked and measured once seven bytes are in, then copies payload until the
 * frame is whole. Position lives in members, so input may be split anywhere. The first error is
 * kept and ends all further reading.
 */
#include "protocols/listener/protocol_RTMPClient_adts.h"

#include "platform/stringUtil.h"
#include "protocols/listener/rtmpChunk.h"

#include <algorithm>

using uniString::utf8;

namespace {

constexpr uint32_t sampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};

} // namespace

uint32_t adtsReader::sampleRate(int index) noexcept
{
    // Indexes 13 to 15 fit the header's four-bit field but have no table entry, so they give 0,
    // which takeHeader rejects.
    return index >= 0 && index < static_cast<int>(std::size(sampleRates)) ? sampleRates[index] : 0;
}

std::vector<uint8_t> adtsReader::audioSpecificConfig(const audioConfig &config)
{
    // The index straddles both bytes: object type 2, index 4 and 2 channels give 0x12 0x10.
    return {static_cast<uint8_t>(config.objectType << 3 | config.sampleRateIndex >> 1),
            static_cast<uint8_t>((config.sampleRateIndex & 1) << 7 | config.channels << 3)};
}

bool adtsReader::reject(const utf8 &text)
{
    m_error = text + " at byte " + toString(m_offset);
    return false;
}

bool adtsReader::takeHeader()
{
    const uint8_t *h = m_header;
    if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0)
        return reject("no ADTS sync word");
    if ((h[1] >> 1 & 3) != 0)
        return reject("layer " + toString(h[1] >> 1 & 3) + " is not ADTS (0)");
    audioConfig config;
    config.objectType = (h[2] >> 6) + 1;
    config.sampleRateIndex = h[2] >> 2 & 0xF;
    config.channels = (h[2] & 1) << 2 | h[3] >> 6;
    if (sampleRate(config.sampleRateIndex) == 0)
        return reject("reserved sampling frequency index " + toString(config.sampleRateIndex));
    // Channel configuration 0 puts the layout in the raw data, which a
    // two-byte AudioSpecificConfig cannot carry.
    if (config.channels == 0)
        return reject("channel configuration 0 is not supported");
    if ((h[6] & 3) != 0)
        return reject("frames of more than one raw data block are not supported");
    if (m_frames == 0)
        m_config = config;
    else if (!(config == m_config))
        return reject("the AAC configuration changes");

    const bool withCrc = (h[1] & 1) == 0;
    m_headerWant = headerSize + (withCrc ? crcSize : 0);
    // With h[3] & 3 = 0, h[4] = 46 and h[5] = 0x7F the length is 368 + 3 = 371, leaving 364
    // payload bytes without a CRC.
    const size_t frameLength = static_cast<size_t>(h[3] & 3) << 11 | static_cast<size_t>(h[4]) << 3 | h[5] >> 5;
    if (frameLength <= m_headerWant)
        return reject("frame length " + toString(frameLength) + " leaves no raw data");
    m_payloadLeft = frameLength - m_headerWant;
    return true;
}

adtsReader::status adtsReader::read(const uint8_t *data, size_t length, size_t &consumed)
{
    consumed = 0;
    if (!m_error.empty())
        return status::bad;
    // Clearing waits until this call so that the caller could use the frame in between.
    if (m_frameOut) {
        m_frame.clear();
        m_frameOut = false;
    }
    for (;;) {
        if (inPayload()) {
            const size_t take = std::min(m_payloadLeft, length - consumed);
            m_frame.insert(m_frame.end(), data + consumed, data + consumed + take);
            consumed += take;
            m_payloadLeft -= take;
            if (m_payloadLeft > 0)
                return status::needMore;
            // Must precede the reset of m_headerFill, since the offset advances by header plus
            // payload.
            m_offset += m_headerFill + m_frame.size();
            m_headerFill = 0;
            m_headerWant = headerSize;
            ++m_frames;
            m_frameOut = true;
            return status::frameReady;
        }
        // Without this return, input ending after byte seven of a nine-byte header would check
        // that header again endlessly.
        if (consumed == length)
            return status::needMore;
        takeUpTo(m_header, m_headerFill, m_headerWant, data, length, consumed);
        // The fixed part tells whether a CRC follows; the CRC is not checked.
        if (m_headerFill == headerSize && !takeHeader())
            return status::bad;
    }
}
