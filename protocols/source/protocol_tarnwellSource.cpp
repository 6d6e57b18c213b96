/*
 * Serves one source connection from its password line to the end of its stream. The states run in
 * a fixed order: judge the password, send the reply, collect the icy headers, attach the stream,
 * then copy received bytes into it. state_SendBuffer and state_GetLine are shared steps that
 * continue with m_nextState, so whoever enters them must set that field. Errors are thrown through
 * fail, and the destructor gives back the stream and the socket however the task ends.
 */
#include "protocols/source/protocol_tarnwellSource.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/logPrefix.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/urlComponents.h"
#include "protocols/source/sourceLoginGuard.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

using uniString::utf8;

namespace {

// Password, login guard, timeout, configuration and stream all use this one number, as nothing
// read from the source selects another.
constexpr uint32_t icyStreamId = 1;
// The first line of libshout's probe.
constexpr char probeLine[] = "!POKE";

timeSliceResult runAgain()
{
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

// Encoders send their unset contact fields empty (libshout: icy-irc,
// icy-aim and icy-icq; liquidsoap the same), so every icy-* name may have an
// empty value. Three keep the defaults the store expects (names as sent);
// the others stay empty. Any other empty value is refused.
bool emptyValueAllowed(const utf8 &name, utf8 &value)
{
    if (name == "icy-irc" || name == "icy-zet")
        value = "N/A";
    else if (name == "icy-rix")
        value = "0";
    static const utf8 icyPrefix("icy-");
    // A name shorter than the prefix simply compares unequal, so "icy" is refused without a length
    // test. Case is ignored here, unlike in the comparisons above.
    return toLower(name).compare(0, icyPrefix.size(), icyPrefix) == 0;
}

} // namespace

// The password line has already been read by the time this task exists, so the first state judges
// it without touching the socket.
protocol_tarnwellSource::protocol_tarnwellSource(socketOps::tSOCKET socket, const utf8 &hostName,
                                                 const utf8 &address, int port, const utf8 &passwordLine)
    : m_socket(socket), m_hostName(hostName), m_address(address), m_port(port),
      m_logPrefix(srcLogPrefix(address, port, icyStreamId)), m_passwordLine(passwordLine),
      m_lastActivity(time(nullptr)), m_state(&protocol_tarnwellSource::state_ConfirmPassword)
{
    Qel_logger::postInfo(m_logPrefix + " Tarnwell 1 source connection.");
}

protocol_tarnwellSource::~protocol_tarnwellSource()
{
    if (m_stream) {
        // An exception leaving a destructor would end the process, so a failed release is only
        // logged and the socket is still dealt with.
        try {
            streamData::releaseSourceStream(m_stream);
        } catch (const std::exception &e) {
            Qel_logger::postError(m_logPrefix + " " + e.what());
        }
        m_stream = nullptr;
    }
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_tarnwellSource::timeSlice()
{
    // Checked before every state, so a stream that has died ends the task before anything more is
    // written to it. Until attachStream has run there is none to check.
    if (m_stream && m_stream->isDead())
        return timeSliceResult::done();
    return (this->*m_state)();
}

// ---- The line rules.

utf8 protocol_tarnwellSource::expectedPassword()
{
    // The stream's own password replaces the general one; it is not accepted in addition to it.
    const utf8 own = g_config.stream_password(icyStreamId);
    return own.empty() ? g_config.password() : own;
}

bool protocol_tarnwellSource::passwordAccepted(const utf8 &line, const utf8 &expected)
{
    // Without the first test, a server with no password configured would accept an empty line.
    return !expected.empty() && line == expected;
}

protocol_tarnwellSource::headerLineResult protocol_tarnwellSource::takeHeaderLine(textMap &headers,
                                                                                  const utf8 &line,
                                                                                  size_t maxLines)
{
    if (headers.size() >= maxLines)
        return headerLineResult::tooManyLines;
    const utf8 trimmed = trimWhitespace(line);
    if (trimmed.empty())
        return headerLineResult::endOfHeaders;
    // Only the first colon separates, so "icy-name: A: B" stores the value "A: B".
    const size_t colon = trimmed.find(':');
    if (colon == utf8::npos)
        return headerLineResult::badLine;
    const utf8 name = trimWhitespace(utf8(trimmed.substr(0, colon)));
    utf8 value = trimWhitespace(utf8(trimmed.substr(colon + 1)));
    if (name.empty())
        return headerLineResult::badLine;
    // The call may also fill in a default through its reference argument, so what is stored below
    // can differ from the empty value sent.
    if (value.empty() && !emptyValueAllowed(name, value))
        return headerLineResult::badLine;
    // Keys are stored in lower case, and a later line with the same name replaces the earlier
    // value.
    headers[toLower(name)] = value;
    return headerLineResult::stored;
}

utf8 protocol_tarnwellSource::applyFormat(const utf8 &format, const utf8 &value)
{
    if (format.empty())
        return value;
    // "%s - live" with "Jazz" gives "Jazz - live". A format without the mark replaces the value
    // altogether. Only the first mark is filled, and other percent signs stay as text, since this
    // is plain replacement.
    const size_t mark = format.find(utf8("%s"));
    if (mark == utf8::npos)
        return format;
    utf8 result(format);
    result.replace(mark, 2, value);
    return result;
}

void protocol_tarnwellSource::applyFormats(textMap &headers, const utf8 &titleFormat, const utf8 &urlFormat)
{
    // A configured format sets the header even when the source sent none; the mark is then filled
    // with empty text.
    if (!titleFormat.empty())
        headers[utf8("icy-name")] = applyFormat(titleFormat, mapGetString(headers, utf8("icy-name"), utf8()));
    if (!urlFormat.empty())
        headers[utf8("icy-url")] = applyFormat(urlFormat, mapGetString(headers, utf8("icy-url"), utf8()));
}

// ---- States.

void protocol_tarnwellSource::fail(const utf8 &text) const
{
    // Throws, which is why callers put no return or break after a call to fail.
    uniString::throwRuntimeError(m_logPrefix + text);
}

timeSliceResult protocol_tarnwellSource::waitFor(bool readable, int seconds) const
{
    return timeSliceResult::socketWait(m_socket, readable, seconds);
}

int protocol_tarnwellSource::receiveTimeout() const
{
    return g_config.getAutoDumpSourceTime(icyStreamId);
}

timeSliceResult protocol_tarnwellSource::state_ConfirmPassword()
{
    sourceLoginGuard &guard = sourceLoginGuard::instance();
    const time_t now = time(nullptr);
    // An address that guessed too often is refused whatever it sends; the
    // lockout itself was logged when it began.
    if (guard.lockedOut(m_address, now))
        return sendReply(MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN, &protocol_tarnwellSource::state_Close);
    // Comes after the lockout test, so even the right password does not get a locked-out address
    // in.
    if (passwordAccepted(m_passwordLine, expectedPassword())) {
        guard.succeeded(m_address, icyStreamId);
        return sendReply(MSG_SOURCE_OK, MSG_SOURCE_OK_LEN, &protocol_tarnwellSource::state_IcyHeaderGet);
    }
    // libshout sends this before every login to learn what server it talks
    // to: no guess at the password, so it is answered at once and not counted.
    if (m_passwordLine == probeLine) {
        Qel_logger::postDebug(m_logPrefix + " Server probe answered.");
        return sendReply(MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN, &protocol_tarnwellSource::state_Close);
    }
    Qel_logger::postError(m_logPrefix + " connection denied. Bad password.");
    guard.failed(m_address, now, m_logPrefix, icyStreamId);
    // Called for what it sets up, the reply and the state after it; the wait it returns is dropped
    // because the delay below may choose another.
    sendReply(MSG_INVALID_PASSWORD, MSG_INVALID_PASSWORD_LEN, &protocol_tarnwellSource::state_Close);
    // A wrong password is answered late, on a timer, so that guessing is
    // slow while the runner goes on serving everyone else.
    if (!holdRefusalBack(m_refusalDelay))
        return waitFor(false, g_config.autoDumpSourceTime());
    // Overrides the state_SendBuffer that sendReply has just set. The reply fields stay as they
    // are, ready for when the delay is over.
    m_state = &protocol_tarnwellSource::state_DelayReply;
    return waitForRefusalDelay(m_refusalDelay);
}

timeSliceResult protocol_tarnwellSource::sendReply(const char *reply, size_t length, state_t next)
{
    // Keeps the pointer and makes no copy, so the text has to stay valid until state_SendBuffer
    // has finished.
    m_replyPointer = reply;
    m_replyRemaining = length;
    m_nextState = next;
    m_state = &protocol_tarnwellSource::state_SendBuffer;
    return waitFor(false, g_config.autoDumpSourceTime());
}

timeSliceResult protocol_tarnwellSource::state_DelayReply()
{
    // The helper is handed m_state together with the state to follow, so the move on to sending is
    // made there.
    return afterRefusalDelay(m_refusalDelay, m_state, &protocol_tarnwellSource::state_SendBuffer);
}

timeSliceResult protocol_tarnwellSource::state_SendBuffer()
{
    const int wait = sendDataWithTimeout(m_socket, m_replyPointer, m_replyRemaining, m_lastActivity, m_logPrefix);
    if (wait != ioComplete)
        return waitFor(false, wait);
    // Leads to the headers after an accepted password and to state_Close after a refusal.
    m_state = m_nextState;
    return runAgain();
}

timeSliceResult protocol_tarnwellSource::state_IcyHeaderGet()
{
    m_line.clear();
    m_state = &protocol_tarnwellSource::state_GetLine;
    m_nextState = &protocol_tarnwellSource::state_IcyHeader;
    return waitFor(true, receiveTimeout());
}

timeSliceResult protocol_tarnwellSource::state_GetLine()
{
    // A line may arrive over several slices. m_line keeps its beginning, so it is cleared between
    // lines and not here.
    const int wait = readHeaderLineWithTimeout(m_socket, m_line, m_lastActivity, m_logPrefix);
    if (wait != ioComplete)
        return waitFor(true, wait);
    m_state = m_nextState;
    return runAgain();
}

timeSliceResult protocol_tarnwellSource::state_IcyHeader()
{
    // The two failing cases have no break and rely on fail throwing.
    switch (takeHeaderLine(m_headers, m_line, g_config.maxHeaderLineCount())) {
    case headerLineResult::tooManyLines:
        fail(" Max icy header lines exceeded");
    case headerLineResult::badLine:
        fail(" connection rejected. Bad icy header string [" + Qel_logger::logSafe(trimWhitespace(m_line)) + "]");
    case headerLineResult::endOfHeaders:
        return endOfHeaders();
    case headerLineResult::stored:
        break;
    }
    // state_GetLine carries on with whatever m_line holds, so the line just stored must go first.
    m_line.clear();
    m_state = &protocol_tarnwellSource::state_GetLine;
    m_nextState = &protocol_tarnwellSource::state_IcyHeader;
    // Tries the next line at once instead of waiting for the socket; state_GetLine does the
    // waiting if the line is not complete.
    return runAgain();
}

timeSliceResult protocol_tarnwellSource::endOfHeaders()
{
    m_line.clear();
    // Must precede attachStream, which passes these headers to the new stream.
    applyFormats(m_headers, g_config.titleFormat(), g_config.urlFormat());
    if (g_config.tarnwellSourceDebug())
        for (const auto &[name, value] : m_headers)
            Qel_logger::postDebug(m_logPrefix + " icy header [" + Qel_logger::logSafe(name + ":" + value) + "]");
    // Throws when no stream can be had, so state_GetStreamData can use m_stream without a test.
    attachStream();
    m_state = &protocol_tarnwellSource::state_GetStreamData;
    return waitFor(true, receiveTimeout());
}

void protocol_tarnwellSource::attachStream()
{
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    const auto configured = streams.find(icyStreamId);
    const bool isConfigured = configured != streams.end();
    // A missing stream entry is an error only when the configuration demands one; otherwise the
    // defaults below apply.
    if (!isConfigured && g_config.requireStreamConfigs())
        fail(" Source rejected. Stream " + toString(icyStreamId) + " must be defined in config file");

    const config::streamConfig settings = isConfigured ? configured->second : config::streamConfig();
    const urlComponents listenUrl(utf8(), toString(g_config.portBase()),
                                  isConfigured ? settings.m_urlPath : utf8("/"));
    // Without an entry the stream gets no authentication hash, the path "/", a user limit of 0 and
    // public relaying allowed. The empty text after the listen URL stands where a relay passes its
    // upstream's URL.
    m_stream = streamData::createStream(icyStreamId, isConfigured ? settings.m_authHash : utf8(), m_headers,
                                        m_address, m_port, listenUrl, utf8(),
                                        isConfigured ? static_cast<int>(settings.m_maxUsers) : 0,
                                        isConfigured ? settings.m_allowPublicRelay : true);
    if (!m_stream)
        fail(" Could not create stream, a source is probably already connected.");
}

timeSliceResult protocol_tarnwellSource::state_GetStreamData()
{
    const int timeout = receiveTimeout();
    const time_t now = time(nullptr);
    // A timeout of 0 or less turns this check off. With 30 seconds and the last bytes at 100, it
    // fails from 130 on.
    if (timeout > 0 && now - m_lastActivity >= timeout)
        fail(" Timeout waiting for stream data (" + toString(now) + " " + toString(m_lastActivity) + "["
             + toString(now - m_lastActivity) + "] )");

    // The bound keeps a source that fills the socket without pause from holding the runner.
    for (int round = 0; round < maxReceivesPerSlice; ++round) {
        const ssize_t got = recv(m_socket, m_receiveBuffer.data(), m_receiveBuffer.size(), 0);
        if (got > 0) {
            m_lastActivity = time(nullptr);
            m_stream->writeRawData(m_receiveBuffer.data(), static_cast<size_t>(got));
            continue;
        }
        if (got == 0)
            fail(" Remote socket closed while waiting for stream data");
        // Saved at once, because later calls may overwrite errno.
        const int err = errno;
        // An interrupted call is simply repeated, though it uses up one of the slice's rounds.
        if (err == EINTR)
            continue;
        if (!socketOps::wouldBlock(err))
            fail(" Socket error while waiting for stream data. " + socketErrorString(err));
        const time_t idle = time(nullptr) - m_lastActivity;
        // Waits only for what is left of the timeout: 30 seconds with 12 idle gives 18. The
        // minimum of 1 keeps an expired remainder apart from the 0 that is passed when there is no
        // timeout.
        return waitFor(true, timeout > 0 ? static_cast<int>(std::max<time_t>(1, timeout - idle)) : 0);
    }
    // More is waiting; the runner's other tasks go first.
    return waitFor(true, timeout);
}

timeSliceResult protocol_tarnwellSource::state_Close()
{
    // Reached once a refusal has been sent in full; the destructor then lets go of the socket.
    return timeSliceResult::done();
}
