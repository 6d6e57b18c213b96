#pragma once
// The RTMP listener entry for Flash players and RTMP tools: the plain
// handshake, the AMF0 commands connect, createStream and play, then audio
// messages cut from one local AAC file (the option rtmpaudiofile) in pieces
// of 1022 bytes, as fast as the socket takes them, until the file ends.
// Owns its socket from construction on.
//
//   handshake  S0 S1 out, C1 in, S2 out, C2 in (C0 was detection's byte)
//   commands   connect -> control messages and _result; createStream ->
//              _result; other commands -> _result when they carry a
//              transaction number, else nothing; play -> onStatus and
//              onHeaderData
//   audio      nothing more is read from the client; the end of the file is
//              announced with onStatus NetStream.Play.Stop
//   close      after the last reply the server shuts its side and closes
//              when the player has closed too (at most closeLingerSeconds)
//
// The peer address is judged by the server-wide ban list and riponly before
// the handshake; at play the connection is counted against the listener
// limits (under stream ID 0, since it plays no stream of the server).
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/listener/AMFEncoding.h"
#include "protocols/listener/rtmpChunk.h"
#include "protocols/listener/rtmpChunkReader.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

class protocol_RTMPClient : public runnable, public clientProtocol {
public:
    static constexpr size_t handshakeSize = 1536;
    static constexpr size_t inboundBufferSize = 16384;
    static constexpr size_t audioPieceSize = 1022;
    // The statistics record of every RTMP listener.
    static constexpr uint32_t statsStreamId = 0;
    // How long a closing connection waits for the player to close its side.
    static constexpr time_t closeLingerSeconds = 5;

    // firstByte: the handshake version byte protocol detection already read.
    protocol_RTMPClient(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                        const uniString::utf8 &address, int port, uint8_t firstByte);
    ~protocol_RTMPClient() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_RTMPClient"; }

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    uint8_t firstByte() const noexcept { return m_c0; }

protected:
    // Seam for tests: the clock of the listener time limit.
    virtual time_t now() const { return time(nullptr); }

private:
    using state_t = timeSliceResult (protocol_RTMPClient::*)();

    timeSliceResult state_CheckAccess();
    timeSliceResult state_SendS0();
    timeSliceResult state_SendS1();
    timeSliceResult state_WaitForC1();
    timeSliceResult state_GotC1();
    timeSliceResult state_SendS2();
    timeSliceResult state_WaitForC2();
    timeSliceResult state_GotC2();
    timeSliceResult state_WaitForMessage();
    timeSliceResult state_RecvFixedAmt();
    timeSliceResult state_RecvMsg();
    timeSliceResult state_GotMessage();
    timeSliceResult state_Send();
    timeSliceResult state_SendConnectResponse();
    timeSliceResult state_SendAudio();
    timeSliceResult state_AudioDone();
    timeSliceResult state_Close();

    timeSliceResult handle_USER_CONTROL_message();
    timeSliceResult handle_AMF0_message();
    timeSliceResult handle_AMF0_connect(const AMFEncoding &command);
    timeSliceResult handle_AMF0_createStream(const AMFEncoding &command);
    timeSliceResult handle_AMF0_play();
    timeSliceResult handle_AMF0_other(const AMFEncoding &command);

    bool listenerTimeExpired() const;
    void debug(const char *text) const;
    // Assembles one message from what the inbound buffer holds.
    bool takeBufferedMessage();
    uint32_t sessionTime() const { return nowMilliseconds() - m_timeBase; }
    // The stamp of the next message after play: the session time, but
    // always later than the stamp before (modulo 2^32).
    uint32_t nextPlayTimestamp();
    // Appends one message on the chunk stream and message stream of the
    // message being answered.
    void writeReply(uint8_t type, const std::vector<uint8_t> &payload, uint32_t timestamp);
    void writeReply(uint8_t type, const AMFEncoding &values, uint32_t timestamp);
    timeSliceResult sendOutput(state_t next);
    timeSliceResult sendBytes(const uint8_t *data, size_t length, state_t next);
    timeSliceResult moveTo(state_t state);
    // Waits on the socket; seconds of 0 or less: no time-out.
    timeSliceResult socketWait(bool forWriting, int seconds) const;
    // A fixed-size handshake read, then next.
    timeSliceResult receiveHandshake(state_t next);

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_hostName;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;
    uint8_t m_c0;                         // the client's version byte
    const uint8_t m_s0 = 3;
    std::vector<uint8_t> m_handshake;     // S1, then S2
    std::vector<uint8_t> m_inbound;       // allocated once, inboundBufferSize bytes
    size_t m_inboundFill = 0;
    size_t m_receiveTarget = 0;           // of the fixed-size handshake reads
    rtmpChunkReader m_reader;
    rtmpMessage m_message;                // the message being handled
    const uint8_t *m_sendPointer = nullptr;
    size_t m_sendRemaining = 0;
    std::vector<uint8_t> m_output;        // the chunks of the reply being sent
    uint32_t m_timeBase;                  // milliseconds; timestamps are now minus this
    uint32_t m_c1Delay = 0;
    time_t m_lastActivity;
    const time_t m_startTime;
    int64_t m_windowAckSize = -1;         // announced by the client
    int64_t m_bufferLength = -1;          // milliseconds, announced by the client
    uint32_t m_outChunkSize = rtmpDefaultChunkSize;
    int m_objectEncoding = 0;
    state_t m_state;
    state_t m_nextState = nullptr;

    bool m_reserved = false;
    bool m_admitted = false;              // counted by the statistics
    uint32_t m_audioChunkStream = 0;      // of the play command
    uint32_t m_audioMessageStream = 0;
    uint32_t m_playTimestamp = 0;         // of the last message after play
    uint64_t m_audioBytes = 0;
    bool m_endsWithTestDone = false;      // the file ended: closing ends with "Test done!"
    bool m_writeShut = false;             // closing: the server's side is shut
    time_t m_closeStarted = 0;
    struct fileCloser {
        void operator()(FILE *file) const { std::fclose(file); }
    };
    std::unique_ptr<FILE, fileCloser> m_audioFile;
};
