#pragma once
// The ICY relay stream: continues a relay whose upstream answered 200 with a
// content type other than "misc/halvane". The bytes are audio with, when the
// upstream announced icy-metaint, a metadata block after every interval of
// audio: one length byte (units of 16 bytes) and the block, whose
// StreamTitle becomes the stream's title.
//
//   Initial -> GetStreamData <-> ProcessStreamData
//
// The split state lives in the task (audio count, block remaining, block
// bytes), so a block cut anywhere by the network resumes at the next slice.
// A block is 0 to 4080 bytes whatever the interval: an upstream with a small
// interval may still send a long title. The audio count never passes the
// interval (and stays 0 without one), so it cannot overflow on a stream
// that runs for weeks.
//
// A block without a title is logged (its text cut to 1 KiB) the first time;
// more of them are counted and reported every few seconds, so an upstream
// sending them without pause cannot fill the disk.
#include "platform/repeatedLogLine.h"
#include "protocols/source/relayStream.h"

#include <array>
#include <cstdint>

class protocol_relay_tarnwell : public relayStream {
public:
    explicit protocol_relay_tarnwell(const relayHandOver &handOver);
    ~protocol_relay_tarnwell() override;

    uniString::utf8 name() const override { return "protocol_relay_tarnwell"; }

    size_t metadataInterval() const noexcept { return m_metadataInterval; }
    size_t audioCount() const noexcept { return m_audioCount; }
    // Test seam: where the count stands, as after a long run.
    void setAudioCountForTests(size_t count) noexcept { m_audioCount = count; }

    // The title of one metadata block: what follows the first "itle='" up
    // to the next "';". False when the block holds no such title.
    static bool titleOfBlock(const uniString::utf8 &block, uniString::utf8 &title);
    // "icy-metaint" as a count of bytes; missing, not a number or not above
    // 0 all mean no blocks.
    static size_t metadataIntervalOf(const textMap &headers);

    static constexpr size_t receiveBufferSize = 32768;

private:
    using state_t = timeSliceResult (protocol_relay_tarnwell::*)();

    timeSliceResult step() override { return (this->*m_state)(); }
    timeSliceResult state_Initial();
    timeSliceResult state_GetStreamData();
    timeSliceResult state_ProcessStreamData();

    void takeBlock();
    timeSliceResult runNext(state_t next);

    size_t m_metadataInterval = 0;
    size_t m_audioCount = 0;       // audio bytes since the last block, at most the interval
    int m_metadataRemaining = -1;  // -1 until the block's length byte is read
    uniString::utf8 m_metadataBuffer;
    state_t m_state;
    // An upstream can send a bad block every few bytes: logged once, then
    // counted.
    Qel_logger::repeatedLogLine m_badMetadata{'E'};
    // Audio passes through here on its way to the store.
    std::array<uint8_t, receiveBufferSize> m_receiveBuffer{};
};
