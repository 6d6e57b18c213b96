#pragma once
// The RTMP listener entry for Flash players and RTMP tools: the plain
// handshake, the AMF0 commands connect, createStream and play, then the
// frames of one local ADTS AAC file (the option rtmpaudiofile), as fast as
// the socket takes them, until the file ends. Owns its socket from
// construction on.
//
//   handshake  S0 S1 out, C1 in, S2 out, C2 in (C0 was detection's byte)
//   commands   connect -> control messages and _result; createStream ->
//              _result; other commands -> _result when they carry a
//              transaction number, else nothing; play -> onStatus and
//              onHeaderData
//   audio      the AudioSpecificConfig (0xAF 0x00), then one message per
//              frame without its ADTS header (0xAF 0x01), stamped by the
//              frame count from the time of play; nothing more is read
//              from the client; the end of the file is announced with
//              onStatus NetStream.Play.Stop
//   close      after the last reply the server shuts its side and closes
//              when the player has closed too (at most closeLingerSeconds)
//
// Work per slice is bounded (stepsPerSlice state steps, a batch of frames),
// so a client that sends without pause, or a player that takes everything,
// shares its runner with the other tasks. So is the work of one command: at
// most maxMessageLength bytes and AMFVal::maxValues values.
//
// The peer address is judged by the server-wide ban list and riponly before
// the handshake; at play the connection is counted against the listener
// limits (under stream ID 0, since it plays no stream of the server).
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/listener/AMFEncoding.h"
#include "protocols/listener/protocol_RTMPClient_adts.h"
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
    // The longest message taken from the client. Everything it reads comes
    // before play (nothing is read in the audio phase): commands and control
    // messages, a connect of a few hundred bytes being the longest a player
    // sends. A longer one ends the connection at its header.
    static constexpr uint32_t maxMessageLength = 8192;
    // State steps one slice may run before it yields to the runner: a few
    // dozen messages of the command phase.
    static constexpr unsigned stepsPerSlice = 64;
    // One send of audio: at most this many frames or bytes of chunks.
    static constexpr size_t audioFramesPerSend = 32;
    static constexpr size_t audioBytesPerSend = 16384;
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
    // The next frame of the audio file into m_adts; false at its end.
    bool nextAudioFrame();
    // The stamp of the audio after the given number of frames.
    uint32_t audioTimestamp(uint64_t frames) const;
    void writeAudio(uint8_t packetType, const std::vector<uint8_t> &data, uint32_t timestamp);
    // Appends one message on the chunk stream and message stream of the
    // message being answered.
    void writeReply(uint8_t type, const std::vector<uint8_t> &payload, uint32_t timestamp);
    void writeReply(uint8_t type, const AMFEncoding &values, uint32_t timestamp);
    timeSliceResult sendOutput(state_t next);
    timeSliceResult sendBytes(const uint8_t *data, size_t length, state_t next);
    // Sets the next state and runs it at once, unless the slice has used
    // its steps: then it yields (waits on the socket and a time-out of 1 us).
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
    size_t m_inboundStart = 0;            // bytes before it are consumed
    size_t m_inboundFill = 0;
    unsigned m_steps = 0;                 // state steps of the current slice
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
    uint32_t m_playTimestamp = 0;         // of play: the audio counts from here
    uint64_t m_audioBytes = 0;
    adtsReader m_adts;
    bool m_configSent = false;            // the AudioSpecificConfig went out
    std::vector<uint8_t> m_audioPayload;  // of the audio message being written, reused
    std::vector<uint8_t> m_fileBuffer;    // read from the audio file, not yet cut
    size_t m_fileStart = 0;
    size_t m_fileFill = 0;
    bool m_endsWithTestDone = false;      // the file ended: closing ends with "Test done!"
    bool m_writeShut = false;             // closing: the server's side is shut
    time_t m_closeStarted = 0;
    struct fileCloser {
        void operator()(FILE *file) const { std::fclose(file); }
    };
    std::unique_ptr<FILE, fileCloser> m_audioFile;
};
