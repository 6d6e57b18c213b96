/*
 * Serves one RTMP player on an accepted connection: it checks the address, does the handshake,
 * answers AMF0 commands and then sends an ADTS AAC file as audio messages. It is a state machine
 * in which timeSlice calls the method m_state points to, and that method names the next state and
 * says whether to run on or wait for the socket. state_Send, state_RecvFixedAmt and state_RecvMsg
 * work as shared subroutines that continue at m_nextState, so a caller sets that member before
 * entering them. Replies gather in m_output, which must stay unchanged until state_Send has sent
 * it. Protocol errors leave timeSlice as exceptions, and the destructor gives back the listener's
 * place and the socket.
 */
#include "protocols/listener/protocol_RTMPClient.h"

#include "config/config.h"
#include "core/banList.h"
#include "core/logPrefix.h"
#include "core/ripList.h"
#include "core/stats.h"
#include "platform/fileUtil.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <random>
#include <stdexcept>
#include <utility>

using uniString::utf8;

namespace {

// What the connect response announces: the acknowledgement window and the
// peer bandwidth (limit type 2, dynamic).
constexpr uint32_t announcedWindowSize = 2500000;
constexpr uint8_t peerBandwidthLimitType = 2;
// A double because AMF0 numbers are doubles; createStream answers with this id each time.
constexpr double newStreamId = 1;
constexpr uint16_t setBufferLengthEvent = 3;
const char *const serverVersion = "FMS/3,5,3,824a";

// Audio message header: AAC (whose real rate and channels are in the
// AudioSpecificConfig), then the AAC packet type.
constexpr uint8_t audioTagByte = 0xAF;
constexpr uint8_t aacSequenceHeader = 0x00;
constexpr uint8_t aacRawPacket = 0x01;
// Smaller than the longest ADTS frame (8191 bytes), so a frame may span several reads; m_adts
// keeps the part it has between them.
constexpr size_t audioFileReadSize = 4096;

// Ends the connection's work by exception: no state catches it, so it passes out through
// timeSlice.
[[noreturn]] void fail(const utf8 &text)
{
    throw std::runtime_error(uniString::toStdString(text));
}

// Lets a reply spell out an object as a brace list; the const char * and double values convert to
// AMFVal on the way.
AMFPropertyMap properties(std::initializer_list<std::pair<const char *, AMFVal>> list)
{
    AMFPropertyMap map;
    for (const auto &[name, value] : list)
        addProperty(map, name, value);
    return map;
}

// Keeps the list order, which carries meaning in a command: name, transaction number, command
// object or null, then the arguments.
AMFEncoding values(std::initializer_list<AMFVal> list)
{
    AMFEncoding encoding(amfEncoding0);
    for (const AMFVal &value : list)
        encoding.append(value);
    return encoding;
}

// The standard status event: name, transaction 0, null, an info object.
AMFEncoding onStatus(const char *level, const char *code, const char *description)
{
    return values({"onStatus", 0.0, AMFVal(),
                   AMFVal::object(properties({{"code", code}, {"description", description}, {"level", level}}))});
}

// Network byte order, as RTMP control messages want it: 2500000 becomes 00 26 25 A0.
std::vector<uint8_t> uint32Payload(uint32_t value)
{
    std::vector<uint8_t> payload(4);
    writeUInt32BE(payload.data(), value);
    return payload;
}

// A number from the peer as an int; what no int can hold counts as 0.
int truncatedInt(double number)
{
    // The range test must come before the cast, because converting a double outside int's range is
    // undefined. So 3.9 gives 3, while 1e12 and NaN give 0.
    if (!std::isfinite(number) || number < INT_MIN || number > INT_MAX)
        return 0;
    return static_cast<int>(number);
}

// Only for error texts. The default stands for windowAckSize, since state_GotMessage calls this
// for just the three types that share the four-byte check.
const char *controlMessageName(uint8_t type)
{
    switch (type) {
    case rtmpType::setChunkSize:
        return "Set Chunk Size";
    case rtmpType::abortMessage:
        return "Abort";
    default:
        return "Window Acknowledgement";
    }
}

// One generator for each thread, seeded at its first use, so runner threads need no lock here.
uint8_t pseudoRandomByte()
{
    // The handshake's random bytes carry no secret; they only make S1 unlike
    // another server's.
    thread_local std::minstd_rand generator{std::random_device{}()};
    return static_cast<uint8_t>(generator());
}

} // namespace

// Members are initialised in the order the class declares them, not in the order written here:
// m_reader uses m_logPrefix and m_startTime copies m_lastActivity, so each must be declared after
// the member it reads.
protocol_RTMPClient::protocol_RTMPClient(socketOps::tSOCKET socket, const utf8 &hostName, const utf8 &address,
                                         int port, uint8_t firstByte)
    : m_socket(socket), m_hostName(hostName), m_address(address), m_port(port),
      m_logPrefix(dstLogPrefix(hostName, port)), m_c0(firstByte), m_handshake(handshakeSize, 0),
      m_inbound(inboundBufferSize), m_reader(m_logPrefix, maxMessageLength), m_timeBase(nowMilliseconds()),
      m_lastActivity(time(nullptr)), m_startTime(m_lastActivity), m_state(&protocol_RTMPClient::state_CheckAccess)
{
    // Builds S1 in place: the time in bytes 0 to 3, zeros in 4 to 7, ten pseudo-random bytes from
    // 8 on, and zeros for the rest from the initial fill.
    writeUInt32BE(m_handshake.data(), m_timeBase);
    for (size_t i = 8; i < 18; ++i)
        m_handshake[i] = pseudoRandomByte();
    debug("protocol_RTMPClient");
}

// Runs however the connection ended, by a finished state, a limit or an exception, so the cleanup
// belongs here and not in the states.
protocol_RTMPClient::~protocol_RTMPClient()
{
    debug("~protocol_RTMPClient");
    // Only a player that addClient accepted holds a place in the statistics; one that left during
    // the handshake or was turned away has nothing to give back and gets no closing line in the
    // log.
    if (m_admitted) {
        try {
            stats::removeClient(statsStreamId, this);
        } catch (const std::exception &e) {
            // The socket must still be closed; a destructor may not throw.
            Qel_logger::postError(m_logPrefix + " Closing (statistics) failed: " + e.what());
        }
        if (g_config.logClients())
            Qel_logger::postInfo(m_logPrefix + " RTMP client connection closed (" +
                                 toString(time(nullptr) - m_startTime) + " seconds) [Bytes: " +
                                 toString(m_audioBytes) + "]");
    }
    // Outside the m_admitted block, because the socket is owned from construction on.
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_RTMPClient::timeSlice()
{
    // Both limits are tested before the state runs, so they apply in every phase, the handshake
    // included. They take effect at the next slice, not in the middle of a wait.
    if (listenerTimeExpired()) {
        Qel_logger::postInfo(m_logPrefix + " listener time exceeded.");
        return timeSliceResult::done();
    }
    if (kicked()) {
        Qel_logger::postInfo(m_logPrefix + " kicked");
        return timeSliceResult::done();
    }
    const timeSliceResult result = (this->*m_state)();
    // m_steps counts the moves made in one go. A result that waits gives the runner its turn, so
    // the count begins again.
    if (!result.m_runAgain)
        m_steps = 0;
    return result;
}

bool protocol_RTMPClient::listenerTimeExpired() const
{
    // A limit set for stream 1 replaces the general one even when it is 0, which means no limit.
    const unsigned minutes =
        g_config.stream_listenerTime_isSet(1) ? g_config.stream_listenerTime(1) : g_config.listenerTime();
    // Counted from construction, so the handshake uses up part of the time. With a limit of 2
    // minutes the player may stay at 120 seconds and is dropped at 121.
    return minutes != 0 && now() - m_startTime > static_cast<time_t>(minutes) * 60;
}

void protocol_RTMPClient::debug(const char *text) const
{
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug(text);
}

// ---- Results

timeSliceResult protocol_RTMPClient::moveTo(state_t state)
{
    // Set before the step count is looked at, so the new state comes next whether it runs at once
    // or after the short wait.
    m_state = state;
    timeSliceResult result;
    if (++m_steps < stepsPerSlice) {
        result.m_runAgain = true;
        return result;
    }
    // The runner serves its other tasks first. Input may wait in the inbound
    // buffer, where the socket does not show it, hence the time-out. The
    // count starts again in timeSlice, as for every wait.
    result.m_readSet.insert(m_socket);
    result.m_timeoutMicroseconds = 1;
    return result;
}

// Leaves m_state alone, so the state that returns this result is called again when the socket is
// ready or the time is up. With seconds at 0 or below, no time-out is set here.
timeSliceResult protocol_RTMPClient::socketWait(bool forWriting, int seconds) const
{
    timeSliceResult result;
    (forWriting ? result.m_writeSet : result.m_readSet).insert(m_socket);
    if (seconds > 0)
        result.m_timeoutSeconds = seconds;
    return result;
}

// Keeps the pointer and copies nothing, so the bytes must stay in place over several slices. The
// callers pass members (m_s0, m_handshake, m_output), never a local buffer.
timeSliceResult protocol_RTMPClient::sendBytes(const uint8_t *data, size_t length, state_t next)
{
    m_sendPointer = data;
    m_sendRemaining = length;
    m_nextState = next;
    return moveTo(&protocol_RTMPClient::state_Send);
}

timeSliceResult protocol_RTMPClient::sendOutput(state_t next)
{
    // The address is taken now; appending to m_output before the send is over could move its
    // storage and leave m_sendPointer dangling.
    return sendBytes(m_output.data(), m_output.size(), next);
}

// Appends to m_output, so a handler clears it first and may then write several messages. The reply
// goes out on the chunk and message streams of the request, which m_message still holds because
// nothing is read before the reply is sent.
void protocol_RTMPClient::writeReply(uint8_t type, const std::vector<uint8_t> &payload, uint32_t timestamp)
{
    writeMessage(type, timestamp, m_outChunkSize, payload.data(), payload.size(), m_output,
                 m_message.chunkStreamId, m_message.messageStreamId);
}

void protocol_RTMPClient::writeReply(uint8_t type, const AMFEncoding &values, uint32_t timestamp)
{
    std::vector<uint8_t> payload;
    values.serialize(payload, m_logPrefix);
    writeReply(type, payload, timestamp);
}

// ---- Access and handshake

timeSliceResult protocol_RTMPClient::state_CheckAccess()
{
    debug("state_CheckAccess");
    // Kept in a member because handle_AMF0_play passes it on to addClient.
    m_reserved = g_ripList.isReserved(m_address, 0);
    const bool ripOnly = g_config.ripOnly();
    // A reserved address passes both tests, even when it is also banned. Any other is refused if
    // only reserved addresses are allowed or if it is on the ban list, before a single handshake
    // byte is sent.
    if (!m_reserved && (ripOnly || g_banList.isBanned(m_address, 0))) {
        Qel_logger::postInfo(utf8("[") + m_address +
                             (ripOnly ? "] IP not in rip list. Disconnecting" : "] IP in ban list. Disconnecting"));
        return timeSliceResult::done();
    }
    return moveTo(&protocol_RTMPClient::state_SendS0);
}

timeSliceResult protocol_RTMPClient::state_SendS0()
{
    debug("state_SendS0");
    return sendBytes(&m_s0, 1, &protocol_RTMPClient::state_SendS1);
}

timeSliceResult protocol_RTMPClient::state_SendS1()
{
    debug("state_SendS1");
    // S1 follows S0 without waiting for C1. The buffer must not be touched until it is sent, since
    // C1 will later be copied over it.
    return sendBytes(m_handshake.data(), handshakeSize, &protocol_RTMPClient::state_WaitForC1);
}

// Asks for exactly one handshake block from the start of m_inbound. Reading no further leaves any
// chunk data behind C2 in the socket for state_RecvMsg.
timeSliceResult protocol_RTMPClient::receiveHandshake(state_t next)
{
    m_inboundFill = 0;
    m_receiveTarget = handshakeSize;
    m_nextState = next;
    return moveTo(&protocol_RTMPClient::state_RecvFixedAmt);
}

timeSliceResult protocol_RTMPClient::state_WaitForC1()
{
    debug("state_WaitForC1");
    return receiveHandshake(&protocol_RTMPClient::state_GotC1);
}

timeSliceResult protocol_RTMPClient::state_GotC1()
{
    debug("state_GotC1");
    // m_timeBase still holds the construction time here; state_SendConnectResponse sets it anew
    // later.
    m_c1Delay = nowMilliseconds() - m_timeBase;
    // m_handshake can be reused for S2 because this state is reached only after S1 has gone out
    // completely.
    std::copy_n(m_inbound.begin(), handshakeSize, m_handshake.begin());
    return moveTo(&protocol_RTMPClient::state_SendS2);
}

timeSliceResult protocol_RTMPClient::state_SendS2()
{
    debug("state_SendS2");
    // S2 echoes C1, with the time C1 took to come in bytes 4 to 7.
    writeUInt32BE(m_handshake.data() + 4, m_c1Delay);
    return sendBytes(m_handshake.data(), handshakeSize, &protocol_RTMPClient::state_WaitForC2);
}

timeSliceResult protocol_RTMPClient::state_WaitForC2()
{
    debug("state_WaitForC2");
    return receiveHandshake(&protocol_RTMPClient::state_GotC2);
}

timeSliceResult protocol_RTMPClient::state_GotC2()
{
    debug("state_GotC2");
    // C2 should echo S1; players differ, so it is not compared.
    m_inboundStart = 0;
    // Start and fill both go back to 0 to drop C2; otherwise takeBufferedMessage would hand its
    // bytes to the chunk reader as the first message.
    m_inboundFill = 0;
    return moveTo(&protocol_RTMPClient::state_WaitForMessage);
}

// ---- Moving bytes

timeSliceResult protocol_RTMPClient::state_RecvFixedAmt()
{
    debug("state_RecvFixedAmt");
    // The progress lives in m_inboundFill, so a block may arrive in pieces. With a target of 1536
    // and 500 bytes present, 1036 are asked for; if 300 come, remaining is 736 and the fill
    // becomes 800.
    size_t remaining = m_receiveTarget - m_inboundFill;
    const int wait = readDataWithTimeout(m_socket, m_inbound.data(), m_inboundFill, remaining, m_lastActivity,
                                         m_logPrefix);
    m_inboundFill = m_receiveTarget - remaining;
    if (m_inboundFill < m_receiveTarget)
        return socketWait(false, wait);
    return moveTo(m_nextState);
}

timeSliceResult protocol_RTMPClient::state_Send()
{
    debug("state_Send");
    // On a partial send the state stays as it is, and the next slice goes on from m_sendPointer
    // and m_sendRemaining.
    const int wait = sendDataWithTimeout(m_socket, m_sendPointer, m_sendRemaining, m_lastActivity, m_logPrefix);
    if (wait != ioComplete)
        return socketWait(true, wait);
    if (m_nextState != &protocol_RTMPClient::state_SendAudio)
        return moveTo(m_nextState);
    // One batch of audio per slice, so that a fast player does not keep its
    // runner from the other tasks: the socket is writable, the wait is short.
    m_state = m_nextState;
    // Waiting for writability also paces the audio: the next batch is built only when the socket
    // can take more.
    return socketWait(true, g_config.autoDumpSourceTime());
}

timeSliceResult protocol_RTMPClient::state_WaitForMessage()
{
    debug("state_WaitForMessage");
    m_nextState = &protocol_RTMPClient::state_GotMessage;
    // m_nextState has to be set again for each message, because state_Send uses the same member
    // and a reply has changed it since.
    return moveTo(&protocol_RTMPClient::state_RecvMsg);
}

// Returns true once m_message holds a whole message. If 300 bytes are buffered and the message
// ends after 200, start becomes 200 and the next call gets the other 100; if those end no message,
// the result is false and both offsets return to 0.
bool protocol_RTMPClient::takeBufferedMessage()
{
    // The reader keeps a part message in its own state and so takes every
    // byte it is given unless a message ends first: the buffer is empty
    // again before the next read, and no byte is ever moved.
    size_t consumed = 0;
    const auto result =
        m_reader.read(m_inbound.data() + m_inboundStart, m_inboundFill - m_inboundStart, consumed, m_message);
    m_inboundStart += consumed;
    if (m_inboundStart == m_inboundFill)
        m_inboundStart = m_inboundFill = 0;
    return result == rtmpChunkReader::status::messageReady;
}

timeSliceResult protocol_RTMPClient::state_RecvMsg()
{
    debug("state_RecvMsg");
    // Bytes of a message that came with the last one are used first.
    bool ready = takeBufferedMessage();
    // Only looked at when no message is ready, and by then the read below has replaced it.
    int wait = ioComplete;
    if (!ready) {
        // Empty here (see takeBufferedMessage), so a read may fill it all.
        size_t remaining = inboundBufferSize - m_inboundFill;
        wait = readDataWithTimeout(m_socket, m_inbound.data(), m_inboundFill, remaining, m_lastActivity,
                                   m_logPrefix);
        // Must be updated before the second takeBufferedMessage, which sees only the bytes between
        // start and fill.
        m_inboundFill = inboundBufferSize - remaining;
        ready = takeBufferedMessage();
    }
    if (!ready) {
        // A full buffer was taken whole by the reader; more may be waiting.
        if (wait == ioComplete)
            return moveTo(&protocol_RTMPClient::state_RecvMsg);
        // The part message stays in m_reader, so the next slice simply carries on with this state.
        return socketWait(false, wait);
    }
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug(utf8("state_RecvMsg") + " received msg" + describeMessage(m_message));
    return moveTo(m_nextState);
}

// ---- Messages

timeSliceResult protocol_RTMPClient::state_GotMessage()
{
    debug("state_GotMessage");
    const std::vector<uint8_t> &payload = m_message.payload;
    switch (m_message.type) {
    case rtmpType::setChunkSize:
    case rtmpType::abortMessage:
    case rtmpType::windowAckSize: {
        // Checked before the four bytes are read, as the length is whatever the peer sent.
        if (payload.size() != 4)
            fail(m_logPrefix + " Bad payload size for " + controlMessageName(m_message.type) + " message, got " +
                 toString(payload.size()) + " expected 4.");
        const uint32_t value = readUInt32BE(payload.data());
        if (m_message.type == rtmpType::setChunkSize) {
            // takeBufferedMessage stops at the end of a message, so bytes buffered behind this one
            // are not parsed yet and are read with the new chunk size.
            m_reader.setChunkSize(value);
        } else if (m_message.type == rtmpType::abortMessage) {
            // In RTMP the value names the chunk stream whose unfinished message is to be dropped.
            m_reader.abortMessage(value);
        } else {
            m_windowAckSize = value;
            if (g_config.rtmpClientDebug())
                Qel_logger::postDebug(m_logPrefix + " WAS from client is " + toString(value));
        }
        return moveTo(&protocol_RTMPClient::state_WaitForMessage);
    }
    // Needs no answer, and sending here does not depend on what the player has acknowledged.
    case rtmpType::acknowledgement:
        return moveTo(&protocol_RTMPClient::state_WaitForMessage);
    case rtmpType::userControl:
        return handle_USER_CONTROL_message();
    case rtmpType::amf0Command:
        return handle_AMF0_message();
    default:
        // Types without a case, such as audio or AMF0 data from the player, end the connection.
        // The unary plus turns the uint8_t into an int, so that the log shows a number and not a
        // character.
        fail(m_logPrefix + " " + "state_GotMessage" + " cannot dispatch message type " + toString(+m_message.type));
    }
}

timeSliceResult protocol_RTMPClient::handle_USER_CONTROL_message()
{
    debug("handle_USER_CONTROL_message");
    const std::vector<uint8_t> &payload = m_message.payload;
    if (payload.size() < 2)
        fail(m_logPrefix + " User control message has insufficient data.");
    // Big-endian: the bytes 00 03 give event 3, the only one accepted.
    const uint16_t event = static_cast<uint16_t>(payload[0] << 8 | payload[1]);
    if (event != setBufferLengthEvent)
        fail(m_logPrefix + " User control message type " + toString(event) + " is not supported.");
    // Ten bytes are needed: the event in 0 and 1, the stream id in 2 to 5, the length in 6 to 9.
    if (payload.size() <= 9)
        fail(m_logPrefix + " Set Buffer user control message has insufficient data.");
    // 00 03 00 00 00 01 00 00 0B B8 gives 3000 milliseconds. The stream id in between is not
    // looked at.
    m_bufferLength = readUInt32BE(payload.data() + 6);
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug(m_logPrefix + " Buffer size from client is " + toString(m_bufferLength) +
                              " milliseconds.");
    return moveTo(&protocol_RTMPClient::state_WaitForMessage);
}

timeSliceResult protocol_RTMPClient::handle_AMF0_message()
{
    debug("handle_AMF0_message");
    AMFEncoding command(amfEncoding0);
    command.load(m_message.payload.data(), m_message.payload.size(), m_logPrefix);
    // A reference into command, which therefore has to outlive the comparisons and the handler
    // called.
    const utf8 &name = command.getValue(0).getString();
    if (name == "connect")
        return handle_AMF0_connect(command);
    if (name == "createStream")
        return handle_AMF0_createStream(command);
    // The command is not passed on, so the stream name a player asks for has no influence on what
    // it hears.
    if (name == "play")
        return handle_AMF0_play();
    return handle_AMF0_other(command);
}

timeSliceResult protocol_RTMPClient::handle_AMF0_connect(const AMFEncoding &command)
{
    debug("handle_AMF0_connect");
    const AMFVal &transaction = command.getValue(1);
    const AMFVal &info = command.getValue(2);
    // RTMP fixes the transaction number of connect at 1, which is why the response can write 1 as
    // a constant.
    const double number = transaction.getNumber();
    if (number != 1)
        fail(m_logPrefix + " Unexpected transaction number. Wanted 1, got " + toString(number));
    const AMFPropertyMap &properties = info.getObject();
    const AMFVal *tcUrl = findProperty(properties, "tcUrl");
    if (!tcUrl)
        fail(m_logPrefix + " Connect command has no tcUrl value.");
    tcUrl->getString();
    const AMFVal *encoding = findProperty(properties, "objectEncoding");
    // Without the property the encoding is 0, meaning AMF0. The value is only echoed in the
    // connect response; the replies are AMF0 in any case.
    m_objectEncoding = encoding ? truncatedInt(encoding->getNumber()) : 0;
    return moveTo(&protocol_RTMPClient::state_SendConnectResponse);
}

timeSliceResult protocol_RTMPClient::state_SendConnectResponse()
{
    debug("state_SendConnectResponse");
    m_output.clear();
    // Timestamps count from here, so the whole response carries 0.
    m_timeBase = nowMilliseconds();
    const uint32_t streamZero = 0;
    // RTMP wants protocol control messages on chunk stream 2 and message stream 0, unlike the
    // replies, which follow the request's streams.
    auto control = [&](uint8_t type, const std::vector<uint8_t> &payload) {
        writeMessage(type, 0, m_outChunkSize, payload.data(), payload.size(), m_output, 2, streamZero);
    };
    control(rtmpType::windowAckSize, uint32Payload(announcedWindowSize));
    // Five bytes in all: the window as four, then the limit type as one.
    std::vector<uint8_t> bandwidth = uint32Payload(announcedWindowSize);
    bandwidth.push_back(peerBandwidthLimitType);
    control(rtmpType::setPeerBandwidth, bandwidth);
    control(rtmpType::userControl, std::vector<uint8_t>(6, 0));   // Stream Begin, stream 0
    // Must come before _result. The payloads up to here have at most six bytes and fit one chunk
    // at the player's default size of 128; _result may need several, which the player can only put
    // together once it knows the size used.
    control(rtmpType::setChunkSize, uint32Payload(m_outChunkSize));

    const AMFVal server =
        AMFVal::object(properties({{"capabilities", 127.0}, {"fmsVer", serverVersion}, {"mode", 1.0}}));
    const AMFVal status = AMFVal::object(properties({
        {"clientid", 795525197.0},
        {"code", "NetConnection.Connect.Success"},
        {"data", AMFVal::ecmaArray(properties({{"version", serverVersion}}))},
        {"description", "Connection succeeded."},
        {"level", "status"},
        {"objectEncoding", static_cast<double>(m_objectEncoding)},
    }));
    writeReply(rtmpType::amf0Command, values({"_result", 1.0, server, status}), 0);
    return sendOutput(&protocol_RTMPClient::state_WaitForMessage);
}

timeSliceResult protocol_RTMPClient::handle_AMF0_createStream(const AMFEncoding &command)
{
    debug("handle_AMF0_createStream");
    // Echoed in the answer, since the player matches replies to its commands by this number.
    const double transaction = command.getValue(1).getNumber();
    m_output.clear();
    writeReply(rtmpType::amf0Command, values({"_result", transaction, AMFVal(), newStreamId}), sessionTime());
    return sendOutput(&protocol_RTMPClient::state_WaitForMessage);
}

timeSliceResult protocol_RTMPClient::handle_AMF0_other(const AMFEncoding &command)
{
    debug("handle_AMF0_other");
    // Players send releaseStream, FCSubscribe, getStreamLength and the like
    // before play. A transaction number other than 0 asks for an answer.
    const bool waits = command.size() > 1 && command.getValue(1).amf0Type() == amf0Marker::number &&
                       command.getValue(1).getNumber() != 0;
    if (g_config.rtmpClientDebug())
        Qel_logger::postDebug(m_logPrefix + " " + (waits ? "answering " : "ignoring ") +
                              command.getValue(0).getString());
    // A releaseStream with transaction 2 is answered with _result, 2, null; an FCSubscribe with 0
    // gets no reply and the next message is read.
    if (!waits)
        return moveTo(&protocol_RTMPClient::state_WaitForMessage);
    m_output.clear();
    writeReply(rtmpType::amf0Command, values({"_result", command.getValue(1).getNumber(), AMFVal()}),
               sessionTime());
    return sendOutput(&protocol_RTMPClient::state_WaitForMessage);
}

timeSliceResult protocol_RTMPClient::handle_AMF0_play()
{
    debug("handle_AMF0_play");
    // Taken once, so that the status, the header data and the first audio frame share one time.
    const uint32_t timestamp = sessionTime();
    m_output.clear();
    if (!m_admitted) {
        // On refusal m_admitted stays false, so the destructor does not remove a client that was
        // never added.
        if (!stats::addClient(statsStreamId, this, m_address, m_port, utf8(), m_reserved)) {
            if (g_config.logClients())
                Qel_logger::postError(m_logPrefix + " RTMP client connection rejected. Max users reached.");
            writeReply(rtmpType::amf0Command,
                       onStatus("error", "NetStream.Play.Failed", "This server has reached its user limit"),
                       timestamp);
            // Goes by way of state_Close and not straight to done, so that the player has time to
            // read the refusal.
            return sendOutput(&protocol_RTMPClient::state_Close);
        }
        m_admitted = true;
        if (g_config.logClients())
            Qel_logger::postInfo(m_logPrefix + " RTMP client connection accepted.");
    }
    m_playTimestamp = timestamp;
    // The audio and the stop status go out on the streams of the play command. From here on no
    // player message is handled; state_Close merely reads and discards what has come in.
    m_audioChunkStream = m_message.chunkStreamId;
    m_audioMessageStream = m_message.messageStreamId;
    // The result is not tested here: state_SendAudio reports a file that could not be opened,
    // after the start status has been sent.
    m_audioFile.reset(openFile(g_config.rtmpAudioFile(), "rb"));
    m_adts = adtsReader();
    m_configSent = false;
    m_fileBuffer.resize(audioFileReadSize);
    // Equal offsets mean an empty buffer, so the first nextAudioFrame begins by reading the file.
    m_fileStart = m_fileFill = 0;

    writeReply(rtmpType::amf0Command, onStatus("status", "NetStream.Play.Start", "Started playing."), timestamp);
    const AMFVal header = AMFVal::ecmaArray(properties({{"content-type", "audio/aacp"}, {"protocol", "ICY"}}));
    writeReply(rtmpType::amf0Data, values({"onHeaderData", header}), timestamp);
    return sendOutput(&protocol_RTMPClient::state_SendAudio);
}

// Needs at least one frame read, because the sample rate comes from its header. At 44100 Hz and
// 1024 samples a frame, 100 frames give 102400000 / 44100 = 2321 ms; multiplying before dividing
// keeps the rounding loss below one millisecond, where adding 23 ms a frame would give 2300.
uint32_t protocol_RTMPClient::audioTimestamp(uint64_t frames) const
{
    // Stamped by the frame count, not by the send time: the audio goes out
    // as fast as the socket takes it.
    const uint64_t rate = adtsReader::sampleRate(m_adts.config().sampleRateIndex);
    return m_playTimestamp + static_cast<uint32_t>(frames * adtsReader::samplesPerFrame * 1000 / rate);
}

// The payload is the tag byte, the packet type and then the data. m_audioPayload is a member so
// that its storage is reused from frame to frame.
void protocol_RTMPClient::writeAudio(uint8_t packetType, const std::vector<uint8_t> &data, uint32_t timestamp)
{
    std::vector<uint8_t> &payload = m_audioPayload;
    payload.assign({audioTagByte, packetType});
    payload.insert(payload.end(), data.begin(), data.end());
    writeMessage(rtmpType::audio, timestamp, m_outChunkSize, payload.data(), payload.size(), m_output,
                 m_audioChunkStream, m_audioMessageStream);
}

// True leaves the frame in m_adts.frame(). False means the end of the file or a read error, which
// is logged but otherwise ends the audio in the same way; data that is not ADTS throws.
bool protocol_RTMPClient::nextAudioFrame()
{
    // Each turn reads a block of the file or cuts from one; a frame is at
    // most 8191 bytes, so a few turns give one.
    for (;;) {
        if (m_fileStart == m_fileFill) {
            m_fileStart = 0;
            m_fileFill = std::fread(m_fileBuffer.data(), 1, m_fileBuffer.size(), m_audioFile.get());
            if (m_fileFill == 0) {
                if (std::ferror(m_audioFile.get()))
                    Qel_logger::postError(m_logPrefix + " Reading the audio file " + g_config.rtmpAudioFile() +
                                          " failed");
                else if (m_adts.partBytes() != 0)
                    Qel_logger::postWarning(m_logPrefix + " The audio file " + g_config.rtmpAudioFile() +
                                            " ends inside a frame; its last " + toString(m_adts.partBytes()) +
                                            " bytes are not sent");
                return false;
            }
        }
        size_t consumed = 0;
        const auto status = m_adts.read(m_fileBuffer.data() + m_fileStart, m_fileFill - m_fileStart, consumed);
        // Advanced before the status is judged: when a frame ends at byte 400 of a block, the next
        // call goes on from there without reading the file.
        m_fileStart += consumed;
        if (status == adtsReader::status::frameReady)
            return true;
        if (status == adtsReader::status::bad)
            fail(m_logPrefix + " The audio file " + g_config.rtmpAudioFile() + " is not ADTS AAC: " + m_adts.error());
    }
}

timeSliceResult protocol_RTMPClient::state_SendAudio()
{
    debug("state_SendAudio");
    if (!m_audioFile)
        fail(m_logPrefix + " Could not open the audio file " + g_config.rtmpAudioFile());
    // The last batch has left completely, as state_Send returns here only after ioComplete.
    m_output.clear();
    // The size is tested before a frame is added, so a batch can exceed audioBytesPerSend by its
    // last frame.
    for (size_t frames = 0; frames < audioFramesPerSend && m_output.size() < audioBytesPerSend; ++frames) {
        if (!nextAudioFrame()) {
            // Also guards audioTimestamp below, which has no sample rate before the first frame.
            if (m_adts.framesRead() == 0)
                fail(m_logPrefix + " The audio file " + g_config.rtmpAudioFile() + " holds no AAC frame");
            // The stop status lets the player end as at the end of a
            // stream rather than report a broken one.
            std::vector<uint8_t> status;
            onStatus("status", "NetStream.Play.Stop", "Stopped playing.").serialize(status, m_logPrefix);
            // Frames already gathered in this batch stay in m_output ahead of the stop status. Its
            // time is the end of the last frame, hence framesRead without the minus one.
            writeMessage(rtmpType::amf0Command, audioTimestamp(m_adts.framesRead()), m_outChunkSize, status.data(),
                         status.size(), m_output, m_audioChunkStream, m_audioMessageStream);
            return sendOutput(&protocol_RTMPClient::state_AudioDone);
        }
        // A frame is stamped with its start, so the one just read is not counted: the first gets
        // m_playTimestamp itself, the second about 23 ms more at 44100 Hz.
        const uint32_t timestamp = audioTimestamp(m_adts.framesRead() - 1);
        if (!m_configSent) {
            // A player needs the configuration before the first frame.
            writeAudio(aacSequenceHeader, adtsReader::audioSpecificConfig(m_adts.config()), timestamp);
            m_configSent = true;
        }
        // Counts frame bytes as they are queued, without RTMP headers; the destructor logs the
        // total.
        m_audioBytes += m_adts.frame().size();
        writeAudio(aacRawPacket, m_adts.frame(), timestamp);
    }
    return sendOutput(&protocol_RTMPClient::state_SendAudio);
}

timeSliceResult protocol_RTMPClient::state_AudioDone()
{
    debug("state_AudioDone");
    // Tells state_Close to finish with the "Test done!" exception. A player refused for the user
    // limit takes the same closing path but ends with a plain done.
    m_endsWithTestDone = true;
    return moveTo(&protocol_RTMPClient::state_Close);
}

timeSliceResult protocol_RTMPClient::state_Close()
{
    debug("state_Close");
    // Closing while the player's messages lie unread would reset the
    // connection and could destroy the last replies before the player read
    // them. So the server ends its side, takes what the player still sends,
    // and closes once the player has (or the linger time is over).
    if (!m_writeShut) {
        ::shutdown(m_socket, SHUT_WR);
        // This state is entered again after each wait; the flag keeps the shutdown and the start
        // of the linger time to the first entry.
        m_writeShut = true;
        m_closeStarted = now();
    }
    uint8_t discarded[4096];
    bool peerClosed = false;
    for (int reads = 0; reads < 16; ++reads) {   // bounded work per slice
        // The bytes are read only to empty the receive queue. At most 16 reads of 4096 bytes, 64
        // KiB, are made in one slice.
        const ssize_t got = ::recv(m_socket, discarded, sizeof(discarded), 0);
        if (got > 0)
            continue;
        if (got < 0 && errno == EINTR)
            continue;
        // An end of stream or a hard error counts as closed; an error that only means no data yet
        // leaves the player its remaining time.
        peerClosed = got == 0 || !socketOps::wouldBlock(errno);
        break;
    }
    const time_t waited = now() - m_closeStarted;
    // Waits only for what is left: with a linger time of 5 seconds and 2 gone by, the time-out is
    // 3.
    if (!peerClosed && waited < closeLingerSeconds)
        return socketWait(false, static_cast<int>(closeLingerSeconds - waited));
    if (m_endsWithTestDone)
        throw std::runtime_error("Test done!");
    return timeSliceResult::done();
}
