/*
 * Takes a framed source connection from its first message to an accepted password, one time slice
 * at a time. timeSlice runs the handler held in m_state, and handlers move the connection on by
 * changing that pointer. Two of them are shared: state_SendBuffer sends the prepared output,
 * state_GetPacket gathers one whole message in m_input, and both then go on to m_nextState.
 * sendMessage sets up the first and armRead the second. armRead empties m_input, so a handler must
 * have finished with its payload before calling it. Read errors and timeouts leave through fail,
 * which throws.
 */
#include "protocols/source/protocol_hvan2Source.h"

#include "config/config.h"
#include "core/hvanMessage.h"
#include "core/logPrefix.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"
#include "protocols/source/sourceLoginGuard.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

using uniString::utf8;

namespace {

// In decimal these are 4097 and 4105, the form the error lines below use.
constexpr uint16_t typePassword = 0x1001;
constexpr uint16_t typeCipher = 0x1009;

// Checked before anything is copied, so a refused packet costs nothing.
const uint8_t *checkedInitialPacket(const uint8_t *data, size_t count)
{
    // Runs inside the constructor's initializer list, so a throw here means the destructor never
    // runs and the socket stays open for the caller.
    if (count > protocol_hvan2Source::maxInitialPacket)
        throw std::runtime_error(std::string("protocol_hvan2Source") + " Initial data packet too large (" +
                                 toString(count) + ")");
    return data;
}

// Reads per slice: a peer that sends without pause (garbage is read a few
// bytes at a time) yields the runner after these, and goes on when its
// socket is next served.
constexpr int readsPerSlice = 64;

// For a handler that has already set m_state and needs no socket event before the next handler can
// run.
timeSliceResult runAgain()
{
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

// The leading decimal number as atoi reads it, kept wide enough that a
// stream ID beyond the int range is refused rather than wrapped or clamped.
long long leadingNumber(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // A plus sign is skipped as well. Text without digits gives 0, which the caller's range check
    // refuses.
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    // The cap keeps the arithmetic in range however many digits come: the largest intermediate
    // value is 10 times 1000000000000 plus 9, far inside 64 bits. An ID such as 4294967297, which
    // would wrap to 1 in 32 bits, stays as it is and fails the INT_MAX test.
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1000000000000LL);
    return negative ? -value : value;
}

} // namespace

protocol_hvan2Source::protocol_hvan2Source(socketOps::tSOCKET socket, const utf8 &hostName, const utf8 &address,
                                           int port, const uint8_t *firstMessage, size_t count,
                                           bool firstIsNotCipher)
    : m_socket(socket), m_hostName(hostName), m_address(address), m_port(port),
      m_logPrefix(srcLogPrefix(address, port)),
      m_input(checkedInitialPacket(firstMessage, count), firstMessage + count), m_lastActivity(time(nullptr)),
      m_version(firstIsNotCipher ? "2" : "2.1"),
      m_state(firstIsNotCipher ? &protocol_hvan2Source::state_ConfirmPassword
                               : &protocol_hvan2Source::state_SendCrypto)
{
    // Type 2 is what later makes state_ConfirmPassword decipher the password. The payload limit
    // has to be set here because state_GetPacket and sendMessage use it before any stream
    // configuration has arrived.
    m_setup.type = firstIsNotCipher ? 1 : 2;
    m_setup.maxPayloadSize = static_cast<int32_t>(hvanMessage::maxFormPayload);
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug("protocol_hvan2Source");
    Qel_logger::postInfo(m_logPrefix + " " + (firstIsNotCipher ? "Halvane" : "Tarnwell 2") +
                         " source connection.");
    m_output = std::make_unique<uint8_t[]>(outputBufferSize);
    // Chosen before the password message has named a stream, so m_streamId is still 0 in this
    // lookup. A key that is set but empty counts as not set. The copy is kept because
    // state_SendCrypto sends it and state_ConfirmPassword must decipher with the same key.
    const utf8 ownKey = g_config.stream_hvanCipherKey(static_cast<uint32_t>(m_streamId));
    m_cipherKey = g_config.stream_hvanCipherKey_isSet(static_cast<uint32_t>(m_streamId)) && !ownKey.empty()
                      ? ownKey
                      : g_config.hvanCipherKey();
}

protocol_hvan2Source::~protocol_hvan2Source()
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug("~protocol_hvan2Source");
    // Null when the connection ended before it got a stream; then only the socket is left to give
    // up.
    if (m_stream) {
        // An exception leaving a destructor would end the whole process, so it is logged instead
        // and the socket is still closed below.
        try {
            m_stream->clearCachedMetadata();
            streamData::releaseSourceStream(m_stream);
        } catch (const std::exception &e) {
            Qel_logger::postError(m_logPrefix + " " + e.what());
        }
        m_stream = nullptr;
    }
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_hvan2Source::timeSlice()
{
    // Tested before the handler is called, so no handler starts work on a stream already marked
    // dead.
    if (m_stream && m_stream->isDead())
        return timeSliceResult::done();
    return (this->*m_state)();
}

// ---- Password rule.

utf8 protocol_hvan2Source::expectedPassword(int streamId)
{
    const uint32_t id = static_cast<uint32_t>(streamId);
    const utf8 own = g_config.stream_password(id);
    return g_config.stream_password_isSet(id) && !own.empty() ? own : g_config.password();
}

bool protocol_hvan2Source::passwordAccepted(const utf8 &given, const utf8 &expected)
{
    return !expected.empty() && given == expected;
}

// ---- Frame.

void protocol_hvan2Source::fail(const std::string &text) const
{
    // Nothing is put between prefix and text, so callers start their text with a space.
    uniString::throwRuntimeError(m_logPrefix + text);
}

int protocol_hvan2Source::receiveTimeout()
{
    return g_config.getAutoDumpSourceTime(1);
}

timeSliceResult protocol_hvan2Source::waitFor(bool readable, int seconds) const
{
    return timeSliceResult::socketWait(m_socket, readable, seconds);
}

uint16_t protocol_hvan2Source::inputType() const
{
    // An input too short for a header gives 0, which matches no expected type and so ends up in
    // the handlers' out of sequence branches.
    return m_input.size() >= hvanMessage::headerSize ? hvanMessage::type(m_input.data()) : 0;
}

const uint8_t *protocol_hvan2Source::inputPayload() const
{
    // Valid to read only for inputPayloadLength() bytes; that is 0 when the input is too short to
    // have a payload.
    return m_input.data() + hvanMessage::headerSize;
}

// What the message really carries: the length field, never more than the
// bytes held (the first message comes from detection, unchecked here).
size_t protocol_hvan2Source::inputPayloadLength() const
{
    if (m_input.size() < hvanMessage::framingSize)
        return 0;
    // If the length field says 500 but only 20 bytes are held beyond the framing, the result is
    // 20.
    return std::min<size_t>(hvanMessage::payloadLength(m_input.data()), m_input.size() - hvanMessage::framingSize);
}

std::string protocol_hvan2Source::payloadText() const
{
    const char *text = reinterpret_cast<const char *>(inputPayload());
    const size_t length = inputPayloadLength();
    // The text ends at the first zero byte, or at the end of the payload when there is none, so a
    // peer need not send the terminator. An empty payload is not searched.
    const void *zero = length ? std::memchr(text, 0, length) : nullptr;
    return std::string(text, zero ? static_cast<const char *>(zero) - text : length);
}

timeSliceResult protocol_hvan2Source::armRead(state_t handler)
{
    // The old message must go first: state_GetPacket appends to whatever m_input holds and reads
    // its header from the front.
    m_input.clear();
    m_state = &protocol_hvan2Source::state_GetPacket;
    m_nextState = handler;
    return waitFor(true, receiveTimeout());
}

timeSliceResult protocol_hvan2Source::sendMessage(const std::string &text, uint16_t type, state_t next)
{
    // At least 1, because a negative limit turned into size_t would become a huge one.
    const size_t limit = static_cast<size_t>(std::max<int32_t>(m_setup.maxPayloadSize, 1));
    const size_t payload = text.size() + 1;   // the terminating zero goes too
    const size_t left = formMessageIntoBuffer(text.c_str(), payload, limit, type, m_output.get(), outputBufferSize);
    m_outputPosition = m_output.get();
    // left counts the payload bytes that were not taken into the buffer, so only the part really
    // framed is sent. For "ACK" the payload is 4 bytes with its zero; with nothing left over, 4
    // plus the framing go out.
    m_outputRemaining = payload - left + hvanMessage::framingSize;
    m_state = &protocol_hvan2Source::state_SendBuffer;
    m_nextState = next;
    return waitFor(false, static_cast<int>(g_config.autoDumpSourceTime()));
}

timeSliceResult protocol_hvan2Source::state_SendBuffer()
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug(m_logPrefix + " state_SendBuffer");
    const int wait = sendDataWithTimeout(m_socket, m_outputPosition, m_outputRemaining, m_lastActivity, m_logPrefix);
    // Any value but ioComplete is used as the seconds to wait. m_state is unchanged, so the next
    // slice comes back here.
    if (wait != ioComplete)
        return waitFor(false, wait);
    m_state = m_nextState;
    return runAgain();
}

timeSliceResult protocol_hvan2Source::state_CloseConnection()
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug(m_logPrefix + " state_CloseConnection");
    return timeSliceResult::done();
}

timeSliceResult protocol_hvan2Source::state_GetPacket()
{
    // Measured from the last activity on the connection, not from the start of this message. A
    // timeout of 0 or less switches the check off.
    const int timeout = receiveTimeout();
    const time_t now = time(nullptr);
    if (timeout > 0 && now - m_lastActivity >= timeout)
        fail(" Timeout waiting for data (" + toString(now) + " " + toString(m_lastActivity) + "[" +
             toString(now - m_lastActivity) + "] )");

    const auto waitForMore = [&] {
        const time_t idle = time(nullptr) - m_lastActivity;
        // With a timeout of 30 and 12 idle seconds, 18 remain. The result is kept at 1 or more
        // because 0 is the value passed when there is no timeout.
        return waitFor(true, timeout > 0 ? static_cast<int>(std::max<time_t>(1, timeout - idle)) : 0);
    };
    for (int reads = 0;; ++reads) {
        // m_state still points here and the bytes so far stay in m_input, so the next slice
        // carries on in mid-message. At 32768 bytes a read, one slice takes at most 2097152 bytes.
        if (reads == readsPerSlice)
            return waitForMore();
        const size_t limit = static_cast<size_t>(m_setup.maxPayloadSize) + hvanMessage::framingSize;
        const size_t held = m_input.size();
        // Without a header only the smallest possible message is asked for; with one, exactly the
        // rest of this message. Bytes of the following message therefore stay in the socket, which
        // matters because armRead throws away all of m_input.
        size_t wanted = held < hvanMessage::headerSize
                            ? hvanMessage::framingSize - held
                            : hvanMessage::payloadLength(m_input.data()) + hvanMessage::framingSize - held;
        // One byte past the limit is enough to refuse the message, so the
        // input never holds more than that.
        wanted = std::min({wanted, limit + 1 - std::min(held, limit), size_t(32768)});
        m_input.resize(held + wanted);
        const ssize_t got = ::recv(m_socket, m_input.data() + held, wanted, 0);
        // Cut back to what really arrived, so that m_input.size() is again the count of received
        // bytes, also after an error.
        m_input.resize(held + (got > 0 ? static_cast<size_t>(got) : 0));
        // wanted is at least 1 here, so a result of 0 can only mean that the peer has closed its
        // side.
        if (got == 0)
            fail(" Remote socket closed while waiting for data");
        if (got < 0) {
            const int err = errno;
            if (err == EINTR)
                continue;
            if (!socketOps::wouldBlock(err))
                fail(" Socket error while waiting for data. " + socketErrorString(err));
            return waitForMore();
        }
        m_lastActivity = time(nullptr);
        // A message of exactly limit bytes passes; the one extra byte allowed above is what shows
        // a longer one.
        if (m_input.size() > limit)
            fail(" Hvan packet is too large [got: " + toString(m_input.size()) + " bytes, max: " + toString(limit) +
                 " bytes]");
        // Garbage before a message is dropped; the test is the one peers
        // rely on, so an input starting 0x5A or with a zero second byte
        // stays. What follows a later sync byte is kept, so that the next
        // message is found however the garbage was cut by the network.
        if (m_input.size() >= 2 && m_input[0] != hvanMessage::syncByte && m_input[1] != 0x00) {
            // From 11 22 5A 01 the first two bytes are dropped and 5A 01 is kept as the start of a
            // message. Without a sync byte the whole input goes. The search starts at the second
            // byte because the first is known to be wrong.
            const auto sync = std::find(m_input.begin() + 1, m_input.end(), hvanMessage::syncByte);
            m_input.erase(m_input.begin(), sync);
            continue;
        }
        if (m_input.size() >= hvanMessage::headerSize &&
            m_input.size() == hvanMessage::payloadLength(m_input.data()) + hvanMessage::framingSize) {
            m_state = m_nextState;
            return runAgain();
        }
    }
}

// ---- Cipher and password.

timeSliceResult protocol_hvan2Source::state_SendCrypto()
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug(m_logPrefix + " state_SendCrypto");
    // The first message was put into m_input by the constructor, so this state needs no read
    // before it.
    const uint16_t type = inputType();
    if (type != typeCipher) {
        Qel_logger::postError(m_logPrefix + " Out of sequence hvan packet. Got " + toString(type) +
                              " but expected " + "4105");
        // Answered under the type the peer sent, not the one expected.
        return sendMessage("NAK:" + m_version + ":Sequence Error", type, &protocol_hvan2Source::state_CloseConnection);
    }
    const std::string text = payloadText();
    // Four bytes are "2.1" and its terminating zero, so the three characters alone are refused.
    if (inputPayloadLength() >= 4 && text == "2.1")
        return sendMessage("ACK:" + uniString::toStdString(m_cipherKey), typeCipher,
                           &protocol_hvan2Source::state_ConfirmPasswordGet);
    Qel_logger::postError(m_logPrefix + " Cipher request has bad version (" + text + ")");
    // This refusal does not close the connection: the next state still reads a password message.
    return sendMessage("NAK:Version Error", typeCipher, &protocol_hvan2Source::state_ConfirmPasswordGet);
}

timeSliceResult protocol_hvan2Source::state_ConfirmPasswordGet()
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug(m_logPrefix + " state_ConfirmPasswordGet");
    return armRead(&protocol_hvan2Source::state_ConfirmPassword);
}

timeSliceResult protocol_hvan2Source::passwordRefused(const std::string &logText, const char *reason)
{
    Qel_logger::postError(m_logPrefix + logText);
    // Sent as a password reply whatever went wrong, and the connection closes once it is out.
    return sendMessage("NAK:" + m_version + ":" + reason, typePassword, &protocol_hvan2Source::state_CloseConnection);
}

// Counted against the address, and answered late, on a timer, so that
// guessing is slow while the runner goes on serving everyone else.
timeSliceResult protocol_hvan2Source::wrongPassword()
{
    // Puts the refusal into the output buffer and sets state_SendBuffer with state_CloseConnection
    // after it. The delay below only postpones that, so this has to come first.
    const timeSliceResult sending = passwordRefused(" Connection denied for user (" + uniString::toStdString(m_userId) +
                                                        ") on stream " + toString(m_streamId) + ". Bad password.",
                                                    "Deny");
    sourceLoginGuard::instance().failed(m_address, time(nullptr), m_logPrefix, static_cast<std::uint32_t>(m_streamId));
    if (!holdRefusalBack(m_refusalDelay))
        return sending;
    // Replaces the state_SendBuffer set by sendMessage; the framed reply waits untouched in
    // m_output.
    m_state = &protocol_hvan2Source::state_DelayReply;
    return waitForRefusalDelay(m_refusalDelay);
}

timeSliceResult protocol_hvan2Source::state_DelayReply()
{
    // m_nextState is not touched by the delay, so the connection still closes after the late
    // reply.
    return afterRefusalDelay(m_refusalDelay, m_state, &protocol_hvan2Source::state_SendBuffer);
}

timeSliceResult protocol_hvan2Source::state_ConfirmPassword()
{
    if (g_config.hvan2SourceDebug())
        Qel_logger::postDebug(m_logPrefix + " state_ConfirmPassword");
    const uint16_t type = inputType();
    if (type != typePassword) {
        Qel_logger::postError(m_logPrefix + " Out of sequence hvan packet. Got " + toString(type) +
                              " but expected " + "4097");
        return sendMessage("NAK:" + m_version + ":Sequence Error", type, &protocol_hvan2Source::state_CloseConnection);
    }
    // An address that guessed too often is refused whatever it sends; the
    // lockout itself was logged when it began.
    if (sourceLoginGuard::instance().lockedOut(m_address, time(nullptr)))
        return sendMessage("NAK:" + m_version + ":Deny", typePassword, &protocol_hvan2Source::state_CloseConnection);
    // The payload is version:stream ID:user ID:password. "2:7:dj:pw" has its colons at 1, 3 and 6
    // and gives version 2, stream 7, user "dj" and password "pw".
    const std::string text = payloadText();
    const size_t first = text.find(':');
    if (first == std::string::npos)
        return passwordRefused(" Bad hvan packet 4097. No version field.", "Parse Error");
    m_receivedVersion = trimWhitespace(text.substr(0, first));
    if (m_receivedVersion != m_version)
        return passwordRefused(" Hvan version of type " + m_receivedVersion +
                                   " is not accepted. Expecting " + m_version,
                               "Version Error");
    const size_t second = text.find(':', first + 1);
    if (second == std::string::npos)
        return passwordRefused(" Bad hvan packet 4097. No SID field.", "Parse Error");
    const long long sid = leadingNumber(text.substr(first + 1, second - first - 1));
    if (sid < 1 || sid > INT_MAX)
        return passwordRefused(" Bad Stream ID (" + toString(sid) +
                                   "). Stream ID cannot be below 1 or above 2147483647.",
                               "Stream ID Error");
    // Stored before the password is checked, since both the choice of the expected password and
    // the line about a denied login need it.
    m_streamId = static_cast<int>(sid);
    const size_t third = text.find(':', second + 1);
    if (third == std::string::npos)
        return passwordRefused(" Bad hvan packet 4097. No UID field.", "Parse Error");
    m_userId = text.substr(second + 1, third - second - 1);
    // Everything after the third colon, so a password may contain colons while a user ID cannot.
    m_password = text.substr(third + 1);
    // Only "2.1" connections were given the cipher key; on version "2" the password is compared as
    // it came.
    if (m_setup.type == 2)
        m_password = xteaDecipherHex(m_password, m_cipherKey);

    if (!passwordAccepted(m_password, expectedPassword(m_streamId)))
        return wrongPassword();
    sourceLoginGuard::instance().succeeded(m_address, static_cast<std::uint32_t>(m_streamId));
    Qel_logger::postInfo(m_logPrefix + " Password accepted. Stream id is " + toString(m_streamId));
    // Later lines carry the stream ID, and only once the password has proved the right to use it.
    m_logPrefix = srcLogPrefix(m_address, m_port, static_cast<uint32_t>(m_streamId));
    return sendMessage("ACK:" + m_version + ":Allow", typePassword,
                       &protocol_hvan2Source::state_StreamConfigurationGet);
}
