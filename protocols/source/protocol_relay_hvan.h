#pragma once
// The framed relay stream: continues a relay whose upstream, a server of
// this kind, answered 200 with "misc/halvane" and serves its framed listener
// protocol. The response headers describe the stream; then come framed
// messages: audio, metadata in numbered parts (put back together here) and
// metadata passed on as it is.
//
//   Initial -> StreamDataGet -> GetPacket <-> ProcessPacket
//                                   ProcessPacket -> SendBuffer (a NAK) -> StreamDataGet
//
// One slice collects and handles messages until the socket is drained or
// the slice's receives are spent (relayStream), bytes before a sync byte
// included: an upstream that keeps the socket full cannot hold the runner.
#include "protocols/source/hvanMessageCollector.h"
#include "protocols/source/metadataAssembly.h"
#include "protocols/source/relayStream.h"
#include "protocols/source/streamSetup.h"

#include <cstdint>
#include <memory>
#include <string>

class protocol_relay_hvan : public relayStream {
public:
    static constexpr size_t outputBufferSize = 16384;
    // What the framed codec of the store can carry in one message, and the
    // least a metadata part needs.
    static constexpr int minMaxPayload = 256;
    static constexpr int maxMaxPayload = 16377;

    // version20: the upstream did not say it speaks Halvane 2.1.
    protocol_relay_hvan(bool version20, const relayHandOver &handOver);
    ~protocol_relay_hvan() override;

    uniString::utf8 name() const override { return "protocol_relay_hvan"; }

    const streamSetup &setup() const noexcept { return m_setup; }
    size_t assemblyCount() const noexcept { return m_assemblies.size(); }

    // The set-up the response headers describe (type already set); the
    // failure texts without the log prefix.
    static void setupFromHeaders(const textMap &headers, streamSetup &setup);

private:
    using state_t = timeSliceResult (protocol_relay_hvan::*)();

    timeSliceResult step() override { return (this->*m_state)(); }
    timeSliceResult state_Initial();
    timeSliceResult state_StreamDataGet();
    timeSliceResult state_GetPacket();
    timeSliceResult state_ProcessPacket();
    timeSliceResult state_SendBuffer();

    timeSliceResult readNext();
    timeSliceResult sendReply(const std::string &text, uint16_t type, state_t next);
    void cacheableMetadata(uint16_t type);
    bool debugOn() const;

    std::unique_ptr<uint8_t[]> m_output;
    const uint8_t *m_sendPointer = nullptr;
    size_t m_sendRemaining = 0;
    hvanMessageCollector m_packet;
    metadataAssemblies m_assemblies;   // key: type x 65536 + message ID
    completedMetadata m_metadataLog;
    streamSetup m_setup;
    state_t m_state;
    state_t m_nextState = nullptr;
};
