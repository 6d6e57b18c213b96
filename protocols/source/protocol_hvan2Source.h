#pragma once
// The framed Halvane 2 source handler. Protocol detection hands it the
// socket and the first complete framed message; version "2.1" connections
// open with a cipher request (type 0x1009), version "2" ones with the
// password message. Owns its socket from construction on.
//
//   SendCrypto -> SendBuffer -> ConfirmPasswordGet -> GetPacket -> ConfirmPassword
//   ConfirmPassword -> SendBuffer -> StreamConfigurationGet -> GetPacket <-> StreamConfiguration
//   StreamConfiguration (0x1004 accepted) -> DataTransferGet -> GetPacket <-> DataTransfer
//   every refusal -> SendBuffer -> CloseConnection
//   a wrong password -> DelayReply -> SendBuffer -> CloseConnection
//
// Runs on one runner thread; it holds no lock of its own. The stream store
// guards the stream it writes to.
#include "core/runnable.h"
#include "core/streamData.h"
#include "platform/delayTimer.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/source/metadataAssembly.h"
#include "protocols/source/streamSetup.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

class protocol_hvan2Source : public runnable {
public:
    static constexpr size_t maxInitialPacket = 16384;
    static constexpr size_t outputBufferSize = 16384;
    // Refusals counted during configuration before every further message
    // is refused and the connection ends.
    static constexpr int nakLimit = 100;
    // Bounds of the metadata being reassembled at once: a source cannot
    // hold more than this many partial messages or bytes.
    static constexpr size_t maxAssemblies = 16;
    static constexpr size_t maxAssemblyBytes = 2 * 1024 * 1024;

    // Copies the first message at once. More than maxInitialPacket bytes
    // throw "protocol_hvan2Source Initial data packet too large (<count>)";
    // the socket then still belongs to the caller.
    protocol_hvan2Source(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                         const uniString::utf8 &address, int port, const uint8_t *firstMessage,
                         size_t count, bool firstIsNotCipher);
    // Clears the stream's cached metadata, releases it as source (the store
    // marks it sourceless) and closes the socket.
    ~protocol_hvan2Source() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_hvan2Source"; }

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    const std::string &version() const noexcept { return m_version; }
    const std::vector<uint8_t> &input() const noexcept { return m_input; }
    int streamId() const noexcept { return m_streamId; }
    const streamSetup &setup() const noexcept { return m_setup; }
    size_t assemblyCount() const noexcept { return m_assemblies.size(); }

    // The stream's own non-empty password, else the global one.
    static uniString::utf8 expectedPassword(int streamId);
    // Byte for byte; an empty expected password admits nobody.
    static bool passwordAccepted(const uniString::utf8 &given, const uniString::utf8 &expected);

private:
    using state_t = timeSliceResult (protocol_hvan2Source::*)();

    // Connection (cipher, password) and the frame shared by every phase.
    timeSliceResult state_SendCrypto();
    timeSliceResult state_ConfirmPasswordGet();
    timeSliceResult state_GetPacket();
    timeSliceResult state_ConfirmPassword();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_CloseConnection();
    // Stream configuration.
    timeSliceResult state_StreamConfigurationGet();
    timeSliceResult state_StreamConfiguration();
    // Data transfer.
    timeSliceResult state_DataTransferGet();
    timeSliceResult state_DataTransfer();

    timeSliceResult armRead(state_t handler);
    timeSliceResult sendMessage(const std::string &text, uint16_t type, state_t next);
    timeSliceResult waitFor(bool readable, int seconds) const;
    [[noreturn]] void fail(const std::string &text) const;
    static int receiveTimeout();

    // The input's header fields and its payload as a zero-terminated text.
    uint16_t inputType() const;
    const uint8_t *inputPayload() const;
    size_t inputPayloadLength() const;
    std::string payloadText() const;

    timeSliceResult passwordRefused(const std::string &logText, const char *reason);
    timeSliceResult wrongPassword();
    timeSliceResult state_DelayReply();
    timeSliceResult standby(uint16_t type);
    timeSliceResult specialFileStart(uint16_t type);
    void specialFileData();
    void resetSpecialFile();
    streamData::specialFileData &specialFileHolder();
    void cacheableMetadata(uint16_t type);
    void audio(uint16_t type);
    void clearAssemblies() { m_assemblies.clear(); }

    socketOps::tSOCKET m_socket;
    uniString::utf8 m_hostName;
    uniString::utf8 m_address;
    int m_port;
    uniString::utf8 m_logPrefix;      // gains " sid=N" once the password is accepted
    std::unique_ptr<uint8_t[]> m_output;
    const uint8_t *m_outputPosition = nullptr;
    size_t m_outputRemaining = 0;
    std::vector<uint8_t> m_input;     // the packet being received; first the initial message
    time_t m_lastActivity;
    streamData *m_stream = nullptr;
    size_t m_specialFileRemaining = 0;
    std::vector<uint8_t> m_specialFileData;
    std::string m_specialFileKind;
    int m_nakCount = 0;
    std::string m_version;            // "2" or "2.1"
    std::string m_receivedVersion;
    int m_streamId = 0;
    uniString::utf8 m_userId;
    uniString::utf8 m_password;
    streamSetup m_setup;
    uniString::utf8 m_cipherKey;
    bool m_flushPending = false;
    std::map<uint32_t, metadataAssembly> m_assemblies;
    completedMetadata m_metadataLog;
    state_t m_state;
    state_t m_nextState = nullptr;
    delayTimer m_refusalDelay;   // holds back the answer to a wrong password
};
