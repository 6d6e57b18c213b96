/*
 * Takes a freshly accepted HTTP client from its first header line to either a complete answer or a
 * hand-over to a listener or admin handler. It runs as a state machine: each slice calls the
 * function m_state points at, going from reading to dispatch and, for an answer, on to sending and
 * closing. Reading peeks at the socket and removes just the bytes of the request. Dispatch parses
 * the request line, lets decideRoute choose a route from the request and the configuration, and
 * then acts on it. The socket belongs to this object until takeSocket passes it on, and the slot
 * among the unfinished requests is held until dispatch begins.
 */
#include "protocols/listener/protocol_HTTPStyle.h"

#include "admin/protocol_admincgi.h"
#include "config/config.h"
#include "core/globals.h"
#include "core/logPrefix.h"
#include "core/microServer.h"
#include "core/threadedRunner.h"
#include "platform/logger.h"
#include "platform/secretMask.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"
#include "protocols/listener/builtinFiles.h"
#include "protocols/listener/listenerAccess.h"
#include "protocols/listener/playlists.h"
#include "protocols/listener/protocol_tarnwell1Client.h"
#include "protocols/listener/protocol_tarnwell2Client.h"
#include "protocols/listener/publicPages.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>

using uniString::utf8;

namespace {

constexpr char forbiddenResponse[] = "HTTP/1.1 403 Service Forbidden\r\nConnection:close\r\n\r\n";
constexpr char streamUrlPrefix[] = "/stream/";
// sizeof counts the closing NUL as well, so one is taken off: 9 - 1 = 8 characters.
constexpr size_t streamUrlPrefixLength = sizeof(streamUrlPrefix) - 1;
// Shown in place of a credential in the debug log.
constexpr char maskedValue[] = "********";

// Admin links carry the password as pass=...; a request line, a Referer or a
// rejected header line quoted in the log must not show it.
utf8 passMaskedText(const utf8 &text)
{
    // The masking works on a std::string in place, so the text is copied out, masked and turned
    // back into utf8.
    std::string masked = uniString::toStdString(logSafeText(text));
    maskFormFields(masked, "pass");
    return utf8(masked);
}

// The result that goes on to the next state at once.
timeSliceResult runAgainNow()
{
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

// The match is case-sensitive and may lie anywhere in the text, so callers that test a user agent
// pass it in lower case.
bool contains(const utf8 &text, const char *part)
{
    return text.find(utf8(part)) != utf8::npos;
}

// "/stream/N/", or the stream's configured path with a leading "/".
utf8 streamPathOf(int streamId, const config::streamConfigMap &streams)
{
    // Ids of 0 or below are not looked up, because the cast would turn a negative one into a huge
    // key. Stream 3 with the path "live" gives "/live"; without a path of its own it gives
    // "/stream/3/".
    if (streamId > 0) {
        const auto found = streams.find(static_cast<std::uint32_t>(streamId));
        if (found != streams.end() && !found->second.m_urlPath.empty()) {
            const utf8 &path = found->second.m_urlPath;
            return path[0] == '/' ? path : utf8("/") + path;
        }
    }
    return utf8(streamUrlPrefix) + toString(streamId) + "/";
}

// The per-stream switches: the stream's own value when its key was given,
// else the global one. A stream id of 0 or below has no keys of its own.
bool ripOnlyFor(int streamId)
{
    const auto id = static_cast<std::uint32_t>(streamId);
    // The test of streamId comes first, so the cast value of a negative id never reaches the
    // configuration.
    return streamId > 0 && g_config.stream_ripOnly_isSet(id) ? g_config.stream_ripOnly(id) : g_config.ripOnly();
}

bool relayAllowedFor(int streamId)
{
    const auto id = static_cast<std::uint32_t>(streamId);
    return streamId > 0 && g_config.stream_allowRelay_isSet(id) ? g_config.stream_allowRelay(id)
                                                                 : g_config.allowRelay();
}

using pageKind = protocol_HTTPStyle::pageKind;

// One row per path. withSid is taken when the query has a sid above 0, withoutSid otherwise; pages
// that need a stream fall back to the summary that way, and rows with the same kind twice ignore
// the sid.
struct pageRoute {
    const char *path;
    pageKind withSid;
    pageKind withoutSid;
};

// Answered only on sockets that carry pages, by exact path.
constexpr pageRoute pageRoutes[] = {
    {"/robots.txt", pageKind::robots, pageKind::robots},
    {"/favicon.ico", pageKind::favicon, pageKind::favicon},
    {"/index.css", pageKind::styleSheet, pageKind::styleSheet},
    {"/index.html", pageKind::status, pageKind::summary},
    {"/crossdomain.xml", pageKind::crossDomain, pageKind::crossDomain},
    {"/played.html", pageKind::played, pageKind::summary},
    {"/played", pageKind::played, pageKind::summary},
    {"/home.html", pageKind::home, pageKind::summary},
    {"/home", pageKind::home, pageKind::summary},
    {"/currentsong", pageKind::currentSong, pageKind::summary},
    {"/nextsong", pageKind::nextSong, pageKind::summary},
    {"/nextsongs", pageKind::nextSongs, pageKind::summary},
    {"/stats", pageKind::stats, pageKind::summary},
    {"/listen.pls", pageKind::playlistPls, pageKind::playlistPls},
    {"/listen", pageKind::playlistPls, pageKind::playlistPls},
    {"/listen.m3u", pageKind::playlistM3u, pageKind::playlistM3u},
    // libshout asks this before every title update; played as a stream, it
    // counted as a listener.
    {"/admin/!POKE", pageKind::sourceProbe, pageKind::sourceProbe},
};
constexpr char adminPath[] = "/admin.cgi";

// The number of "/stream/N" without a closing slash, which players reach
// through the status page; 0 for anything else.
int streamNumberToRedirect(const utf8 &url)
{
    if (!contains(url, streamUrlPrefix) || url.size() < streamUrlPrefixLength)
        return 0;
    // What follows the eight characters of the prefix must hold no further slash: "/stream/5"
    // leaves "5" and gives 5, while "/stream/5/" leaves "5/" and gives 0, so it goes on as a
    // listener request.
    const utf8 rest(url.substr(streamUrlPrefixLength));
    return rest.find('/') == utf8::npos ? toInt(rest) : 0;
}

bool isMetadataPuller(const utf8 &agent)
{
    // The whole agent must match, in lower case. decideRoute uses this to spare these clients the
    // redirect to the status page.
    return agent == "halvane metadata puller" || agent == "tarnwell metadata puller";
}

} // namespace

const char protocol_HTTPStyle::sourceProbeResponse[] =
    "HTTP/1.1 200 OK\r\nContent-Type:text/plain\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

// The request line has already been read by the caller and is only stored here; it is parsed at
// dispatch. acceptTime comes from the caller too, so time spent before this object existed counts
// towards the read time-out.
protocol_HTTPStyle::protocol_HTTPStyle(socketOps::tSOCKET socket, const utf8 &hostName, const utf8 &address,
                                       int port, const std::string &requestLine, int flags, bool isPost,
                                       time_t acceptTime, pendingRequestSlot pending)
    : m_socket(socket), m_clientHost(uniString::toStdString(hostName)),
      m_clientAddress(uniString::toStdString(address)), m_clientPort(port),
      m_logPrefix(dstLogPrefix(hostName, port)), m_requestLine(requestLine), m_listenerFlags(flags),
      m_isPost(isPost), m_lastActivity(time(nullptr)), m_acceptTime(acceptTime), m_pending(std::move(pending)),
      m_state(&protocol_HTTPStyle::state_Initial)
{
    // m_request must be told before the first bytes arrive whether a body may follow the header
    // lines.
    m_request.beginReading(isPost);
}

protocol_HTTPStyle::~protocol_HTTPStyle()
{
    // The slot goes first, so that the table of unfinished requests lets go of this connection
    // before its socket is given up. After a hand-over m_socket is invalidSocket, and the new
    // handler's socket is left alone.
    m_pending.release();
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_HTTPStyle::timeSlice()
{
    // One state function runs per slice. A state moves on by setting m_state and asking to run
    // again, not by calling the next one.
    return (this->*m_state)();
}

// ---- Reading the request

timeSliceResult protocol_HTTPStyle::state_Initial()
{
    // Straight on to reading, so that the read time-out applies from the
    // first wait: a client that never sends its header lines is dropped.
    m_state = &protocol_HTTPStyle::state_ReadRequest;
    return runAgainNow();
}

// The request's read time-out counts from the accept, not from the last
// byte: a client sending a byte now and then must still be done in time.
timeSliceResult protocol_HTTPStyle::state_ReadRequest()
{
    // Which stream is wanted is not known until the request has been parsed, so the setting for
    // stream 1 is used. A value of 0 or below turns the time-out off.
    const int timeout = g_config.getAutoDumpSourceTime(1);
    const time_t now = time(nullptr);
    if (timeout > 0 && now - m_acceptTime >= timeout)
        uniString::throwRuntimeError(m_logPrefix + " Timeout waiting for data (" + toString(now) + " " +
                                     toString(m_acceptTime) + "[" + toString(now - m_acceptTime) + "] )");
    // The limit on blocks keeps a client that sends without pause from holding the runner thread
    // for a whole request.
    for (size_t blocks = 0; blocks < blocksPerSlice; ++blocks) {
        unsigned char block[receiveBlock];
        // MSG_PEEK leaves the bytes in the socket, because how many of them belong to the request
        // is known only after parsing. Anything behind the request stays there for the handler
        // that may take the socket over.
        const ssize_t got = ::recv(m_socket, block, sizeof block, MSG_PEEK);
        if (got <= 0)
            return noBytes(got, errno);
        // This does not prolong the read time-out, which counts from m_acceptTime; the value is
        // handed to the timed send of the answer later.
        m_lastActivity = now;
        if (std::optional<timeSliceResult> end = takeBlock(block, static_cast<size_t>(got)))
            return *end;
    }
    // The budget is spent; the socket is still readable, so the next pass
    // goes on with it.
    return waitToRead(readSecondsLeft());
}

// Feeds one peeked block to the request parser and then removes the used bytes from the socket. An
// empty result means that more bytes are needed; otherwise the slice ends with the value returned.
std::optional<timeSliceResult> protocol_HTTPStyle::takeBlock(const unsigned char *block, size_t size)
{
    // The limit for the whole head is a multiple of the line limit, so it grows with the
    // configured line size.
    const size_t lineLimit = g_config.maxHeaderLineSize();
    const httpRequestInfo::readLimits limits{lineLimit, static_cast<size_t>(g_config.maxHeaderLineCount()),
                                             headLimitInLines * lineLimit, lineLimit};
    size_t used = 0;
    const httpRequestInfo::readStatus status = m_request.takeBytes(block, size, limits, used);
    // The peeked bytes are there: this takes exactly those of the request,
    // unless a shed came in between.
    unsigned char sink[receiveBlock];
    // used is at most the size of the peeked block, so it fits into sink. A shorter read counts as
    // a failure, because the parser already has these bytes and would see the rest of them twice.
    if (used > 0 && ::recv(m_socket, sink, used, 0) != static_cast<ssize_t>(used)) {
        // errno is saved before shed() runs, since a later call may change it.
        const int err = errno;
        if (m_pending.shed())
            return timeSliceResult::done();
        uniString::throwRuntimeError(m_logPrefix + " Socket error while waiting for data. " + socketErrorString(err));
    }
    switch (status) {
    case httpRequestInfo::readStatus::needLine:
    case httpRequestInfo::readStatus::needBody:
        return std::nullopt;
    case httpRequestInfo::readStatus::done:
        return dispatchNow();
    // refuse throws for every status, so control does not come back here.
    default:
        refuse(status);
    }
}

timeSliceResult protocol_HTTPStyle::noBytes(ssize_t got, int err)
{
    // Nothing to read at the moment is not an error. The parser is asked first whether the request
    // can count as complete without more bytes; only if not does the slice wait.
    if (got < 0 && (socketOps::wouldBlock(err) || err == EINTR)) {
        if (m_request.noMoreBytesNow() == httpRequestInfo::readStatus::done)
            return dispatchNow();
        return waitToRead(readSecondsLeft());
    }
    // Shut down by the table of unfinished requests: logged there.
    if (m_pending.shed())
        return timeSliceResult::done();
    // A socket that was shut down also reads as 0 bytes, so the shed test has to come before this
    // one, or a shed would be reported as the client leaving.
    if (got == 0)
        uniString::throwRuntimeError(m_logPrefix + " Remote socket closed while waiting for data");
    uniString::throwRuntimeError(m_logPrefix + " Socket error while waiting for data. " + socketErrorString(err));
}

// Turns a parser status into an exception with its log text. Any status without a case of its own
// is reported as a line that is too large.
void protocol_HTTPStyle::refuse(httpRequestInfo::readStatus status) const
{
    switch (status) {
    case httpRequestInfo::readStatus::tooManyHeaders:
        uniString::throwRuntimeError(m_logPrefix + " Max HTTP header lines exceeded");
    case httpRequestInfo::readStatus::badHeader:
        failHeader(m_request.refusedLine());
    case httpRequestInfo::readStatus::headTooLarge:
        uniString::throwRuntimeError(m_logPrefix + " HTTP request head is too large");
    default:
        uniString::throwRuntimeError(m_logPrefix + " protocol header line is too large");
    }
}

int protocol_HTTPStyle::readSecondsLeft() const
{
    const int timeout = g_config.getAutoDumpSourceTime(1);
    if (timeout <= 0)
        return 0;
    // With a time-out of 30 and 12 seconds gone, 18 are left. At 31 seconds gone the result is 1,
    // not 0, as 0 is what the function gives when there is no time-out. The upper bound holds if
    // the clock was set back, and the early return keeps it at 1 or more, as clamp needs.
    const time_t left = timeout - (time(nullptr) - m_acceptTime);
    return static_cast<int>(std::clamp<time_t>(left, 1, timeout));
}

timeSliceResult protocol_HTTPStyle::dispatchNow()
{
    m_state = &protocol_HTTPStyle::state_DispatchRequest;
    return runAgainNow();
}

timeSliceResult protocol_HTTPStyle::waitToRead(int seconds) const
{
    // true waits for the socket to become readable; state_SendBuffer passes false to wait until it
    // is writable.
    return timeSliceResult::socketWait(m_socket, true, seconds);
}

void protocol_HTTPStyle::failHeader(const utf8 &line) const
{
    uniString::throwRuntimeError(m_logPrefix + " connection rejected. Bad HTTP header string ["
                                 + passMaskedText(trimWhitespace(line)) + "]");
}

void protocol_HTTPStyle::parseRequestLine()
{
    // This fills the method, URL and query parameters that decideRoute reads. A malformed line
    // throws whether or not debug logging is on, and is quoted with its password masked.
    if (m_request.parseRequestLine(m_requestLine) == httpRequestInfo::requestLineStatus::badlyFormed)
        uniString::throwRuntimeError(m_logPrefix + " Badly formed HTTP request [" + passMaskedText(m_requestLine)
                                     + "]");
    if (!g_config.httpStyleDebug())
        return;
    Qel_logger::postDebug(m_logPrefix + " Request [" + logSafeText(m_request.method) + "]");
    Qel_logger::postDebug(m_logPrefix + " Url     [" + logSafeText(m_request.url) + "]");
    Qel_logger::postDebug(m_logPrefix + " Protocol[" + logSafeText(m_request.protocol) + "]");
    Qel_logger::postDebug(m_logPrefix + " Version [" + logSafeText(m_request.version) + "]");
}

void protocol_HTTPStyle::logHeaders() const
{
    if (!g_config.httpStyleDebug())
        return;
    for (const auto &[name, value] : m_request.headers) {
        // The authorization value is a credential as a whole and is hidden completely; in other
        // fields only the pass= part is masked, so the rest stays useful for debugging.
        const utf8 shown = name == "authorization" ? utf8(maskedValue) : passMaskedText(value);
        Qel_logger::postDebug(m_logPrefix + " http header [" + logSafeText(name) + ":" + shown + "]");
    }
}

// ---- Sending a response

void protocol_HTTPStyle::sendResponse(const utf8 &text, timeSliceResult &result)
{
    // The text is copied into the object because m_outputPointer points into it across slices:
    // m_outputText must not change until the send is complete. The caller must return the result,
    // whose write set brings the next slice once the socket is writable.
    m_outputText = text;
    m_outputPointer = m_outputText.data();
    m_outputRemaining = m_outputText.size();
    m_state = &protocol_HTTPStyle::state_SendBuffer;
    m_nextState = &protocol_HTTPStyle::state_Close;
    result.m_writeSet.insert(m_socket);
}

timeSliceResult protocol_HTTPStyle::state_SendBuffer()
{
    // The result is ioComplete or the number of seconds to wait for the socket. Pointer and
    // remaining length live in the object, so an answer the socket took only in part goes on from
    // there in the next slice.
    const int left = sendDataWithTimeout(m_socket, m_outputPointer, m_outputRemaining, m_lastActivity, m_logPrefix);
    if (left == ioComplete) {
        m_state = m_nextState;
        return runAgainNow();
    }
    return timeSliceResult::socketWait(m_socket, false, left);
}

timeSliceResult protocol_HTTPStyle::state_Close()
{
    return timeSliceResult::done();
}

utf8 protocol_HTTPStyle::redirectResponse(const utf8 &location)
{
    // The location can hold text from the request, so it is cleaned once, before it goes into both
    // the header and the link; a line break in it would otherwise start a header of its own. There
    // is no Content-Length: closing the connection ends the body.
    const utf8 target = headerSafeText(location);
    return utf8("HTTP/1.1 302 Found\r\nContent-Type:text/html\r\nConnection:close\r\nLocation:") + target
           + "\r\n\r\n<html><head><title>Redirect</title></head><body>Click <a href=\"" + target
           + "\">HERE</a> for redirect.</body></html>";
}

timeSliceResult protocol_HTTPStyle::sendNotFound()
{
    timeSliceResult result;
    sendResponse(MSG_HTTP_404, result);
    return result;
}

// ---- Routing

protocol_HTTPStyle::routeDecision protocol_HTTPStyle::decideRoute(const httpRequestInfo &request,
                                                                  const std::string &clientAddress,
                                                                  int listenerFlags, const utf8 &logPrefix)
{
    // The order of the tests below is the rule: access lists, relay and stream saver checks, pages
    // and admin, redirects, and last the kind of listener. The same map serves the path and the
    // stream lookups, so they agree within one decision.
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    routeDecision decision;

    const utf8 host = mapGetString(request.headers, utf8("host"), utf8());
    // "myhost:8000" becomes "myhost". Without a colon find gives npos and substr keeps everything;
    // a missing Host field leaves the text empty.
    decision.hostHeader = utf8(host.substr(0, host.find(':')));

    const int sid = mapGetInt(request.queryParams, utf8("sid"), 0);
    decision.noSid = sid <= 0;
    // A missing sid and sid=0 both mean stream 1, yet noSid stays true, so pages that need a
    // stream show the summary. A negative sid also sets noSid but is kept as the stream id.
    decision.streamId = sid == 0 ? 1 : sid;
    decision.streamPath = streamPathOf(decision.streamId, streams);

    // The access rules are those of the stream that will actually serve the
    // request: the one its path names, else the one its sid names.
    const std::uint32_t named = listenerAccess::streamOfPath(request.url, streams);
    // If the path names stream 2 and the query says sid=5, the rules of stream 2 apply while
    // decision.streamId stays 5.
    const int rulesStream = named > 0 ? static_cast<int>(named) : decision.streamId;

    const utf8 address(clientAddress);
    const std::uint32_t listStream = listenerAccess::namedStream(request, streams);
    const bool banned = listenerAccess::isBanned(address, listStream);
    const bool reserved = listenerAccess::isReserved(address, listStream);
    const bool ripOnly = ripOnlyFor(rulesStream);
    // A reserved address passes both the ban list and the rip-only rule. When both would refuse
    // the client, the log names the rip list, because ripOnly is tested first.
    if ((ripOnly || banned) && !reserved) {
        decision.kind = routeKind::refuse;
        decision.logText = utf8("[") + address
                           + (ripOnly ? "] IP not in rip list. Disconnecting" : "] IP in ban list. Disconnecting");
        return decision;
    }

    const utf8 userAgent = mapGetString(request.headers, utf8("user-agent"), utf8());
    const utf8 agent = toLower(userAgent);
    // isRelayAgent gets the agent as it was sent, not the lower-case copy. Reserved addresses are
    // not exempt from this test or the next one.
    if (isRelayAgent(userAgent) && !relayAllowedFor(rulesStream)) {
        decision.kind = routeKind::refuse;
        decision.logText = logPrefix + " Relay not allowed";
        return decision;
    }
    // These are substring tests, so "MyRipper/1.0" is refused because its lower-case form contains
    // "rip".
    if (contains(agent, "rip") || contains(agent, "copy")) {
        decision.kind = routeKind::refuse;
        decision.logText = logPrefix + " Stream savers not allowed";
        return decision;
    }

    // On a socket without protocolPages these paths have no special meaning: "/index.html" passes
    // the tests below and ends up as a listener request, or is closed.
    if (listenerFlags & protocolPages) {
        for (const pageRoute &route : pageRoutes)
            if (request.url == route.path) {
                decision.kind = routeKind::page;
                decision.page = decision.noSid ? route.withoutSid : route.withSid;
                // Hidden statistics are answered with the summary page instead of a refusal.
                if (decision.page == pageKind::stats && g_config.hideStats())
                    decision.page = pageKind::summary;
                return decision;
            }
        if (request.url == adminPath) {
            decision.kind = routeKind::admin;
            return decision;
        }
    }

    // This and the next redirect apply on every socket, with or without pages. The target carries
    // no sid, so the page table turns it into the summary.
    if (request.url == "/") {
        decision.kind = routeKind::redirect;
        decision.location = "/index.html";
        return decision;
    }
    const int number = streamNumberToRedirect(request.url);
    // A browser asking for "/stream/4" is sent to "/index.html?sid=4", while a metadata puller
    // with the same URL goes on to a listener handler.
    if (number != 0 && !isMetadataPuller(agent)) {
        decision.kind = routeKind::redirect;
        decision.location = utf8("/index.html?sid=") + toString(number);
        return decision;
    }

    // An agent with "tw_vive2" gets the framed form wherever the socket offers it. "halvane/2.1"
    // gets it only if the socket has both listener flags; with the ICY flag alone it becomes an
    // ICY listener. If neither branch fits, the connection is closed without an answer.
    if (contains(agent, "tw_vive2") && (listenerFlags & protocolFramedListener))
        decision.kind = routeKind::framedListener;
    else if (listenerFlags & protocolIcyListener)
        decision.kind = (listenerFlags & protocolFramedListener) && contains(agent, "halvane/2.1")
                            ? routeKind::framedListener : routeKind::icyListener;
    else
        decision.kind = routeKind::close;
    return decision;
}

timeSliceResult protocol_HTTPStyle::state_DispatchRequest()
{
    m_pending.release();   // the request is read
    // Logging comes before parsing, so the header lines are in the debug log even when a malformed
    // request line throws.
    logHeaders();
    parseRequestLine();
    const routeDecision decision = decideRoute(m_request, m_clientAddress, m_listenerFlags, m_logPrefix);
    timeSliceResult result;
    switch (decision.kind) {
    case routeKind::refuse:
        Qel_logger::postInfo(decision.logText);
        sendResponse(forbiddenResponse, result);
        return result;
    case routeKind::page:
        return answerPage(decision);
    case routeKind::admin:
        return handOverToAdmin();
    case routeKind::redirect:
        sendResponse(redirectResponse(decision.location), result);
        return result;
    case routeKind::icyListener:
        return handOverToIcyListener();
    case routeKind::framedListener:
        return handOverToFramedListener();
    case routeKind::close:
        break;
    }
    // Reached for routeKind::close alone: no answer is sent, and the destructor gives up the
    // socket.
    return timeSliceResult::done();
}

timeSliceResult protocol_HTTPStyle::answerPage(const routeDecision &decision)
{
    switch (decision.page) {
    case pageKind::robots: return sendRobotsTxt();
    case pageKind::favicon: return sendFavicon();
    case pageKind::styleSheet: return sendStyleSheet();
    case pageKind::status: return sendStatusPage(decision.streamId);
    case pageKind::summary: return sendSummaryPage();
    case pageKind::crossDomain: return sendCrossDomainXML(decision.streamId);
    case pageKind::played: return sendPlayedPage(decision.streamId);
    case pageKind::home: return sendHomeRedirect(decision.streamId);
    case pageKind::currentSong: return sendSongTitle(decision.streamId, false);
    case pageKind::nextSong: return sendSongTitle(decision.streamId, true);
    case pageKind::nextSongs: return sendNextSongsXML(decision.streamId);
    case pageKind::stats: return sendStatsXML(decision.streamId, decision.streamPath);
    case pageKind::playlistPls: return sendPlaylistPls(decision);
    case pageKind::playlistM3u: return sendPlaylistM3u(decision);
    case pageKind::sourceProbe: return sendSourceProbeAnswer();
    case pageKind::none: break;
    }
    // No row of pageRoutes carries pageKind::none, so getting here means a page decision was made
    // without setting its page.
    throw std::logic_error("protocol_HTTPStyle: page route without a page");
}

// ---- Hand-over

socketOps::tSOCKET protocol_HTTPStyle::takeSocket() noexcept
{
    // Clearing m_socket passes ownership to the caller; otherwise the destructor would also give
    // up the socket the new handler is using.
    const socketOps::tSOCKET socket = m_socket;
    m_socket = socketOps::invalidSocket;
    return socket;
}

// Moves the connection to a new handler: make builds it around the socket, the scheduler takes it,
// and this object ends. At each step exactly one side must be responsible for the socket.
template <typename Make>
timeSliceResult protocol_HTTPStyle::handOver(Make make)
{
    const socketOps::tSOCKET socket = takeSocket();
    runnable *handler = nullptr;
    try {
        handler = make(socket);
    } catch (...) {
        // m_socket is already invalid at this point, so the destructor of this object would no
        // longer release the descriptor if building the handler failed.
        socketOps::closeTCPSocket(socket);
        throw;
    }
    // If the scheduler refuses the handler, it is still owned here and is deleted. Once accepted
    // it may already be running on another thread, so it must not be touched afterwards.
    if (!threadedRunner::scheduleRunnable(handler))
        delete handler;
    return timeSliceResult::done();
}

timeSliceResult protocol_HTTPStyle::handOverToIcyListener()
{
    return handOver([this](socketOps::tSOCKET socket) {
        return new protocol_tarnwell1Client(socket, m_clientHost, m_clientAddress, m_clientPort, m_request);
    });
}

// The router always asks for the 2.1 form.
timeSliceResult protocol_HTTPStyle::handOverToFramedListener()
{
    return handOver([this](socketOps::tSOCKET socket) {
        return new protocol_tarnwell2Client(socket, m_clientHost, m_clientAddress, m_clientPort, m_request, false);
    });
}

timeSliceResult protocol_HTTPStyle::handOverToAdmin()
{
    return handOver([this](socketOps::tSOCKET socket) {
        return new protocol_admincgi(socket, m_clientHost, m_clientAddress, m_clientPort, m_request);
    });
}

// ---- Pages and built-in files: each builds its whole answer, then sends it
// through the send state and closes.

namespace {

// Puts a complete answer into the send state and returns the result that waits for the socket. As
// a free function it needs sendResponse to be public.
timeSliceResult answerWith(protocol_HTTPStyle &handler, const utf8 &text)
{
    timeSliceResult result;
    handler.sendResponse(text, result);
    return result;
}

} // namespace

timeSliceResult protocol_HTTPStyle::sendRobotsTxt() { return answerWith(*this, builtinFiles::robotsResponse()); }
timeSliceResult protocol_HTTPStyle::sendFavicon() { return answerWith(*this, builtinFiles::faviconResponse()); }
timeSliceResult protocol_HTTPStyle::sendStyleSheet() { return answerWith(*this, builtinFiles::styleSheetResponse()); }
timeSliceResult protocol_HTTPStyle::sendStatusPage(int streamId)
{
    return answerWith(*this, publicPages::statusPage(streamId));
}
timeSliceResult protocol_HTTPStyle::sendSummaryPage() { return answerWith(*this, publicPages::summaryPage()); }
// The stream id has no name because the cross-domain answer is the same for every stream.
timeSliceResult protocol_HTTPStyle::sendCrossDomainXML(int)
{
    return answerWith(*this, builtinFiles::crossDomainResponse());
}
timeSliceResult protocol_HTTPStyle::sendPlayedPage(int streamId)
{
    return answerWith(*this, publicPages::playedPage(streamId));
}
timeSliceResult protocol_HTTPStyle::sendHomeRedirect(int streamId)
{
    return answerWith(*this, publicPages::homeRedirect(streamId));
}
// Serves both /currentsong and /nextsong; next selects the upcoming title instead of the one
// playing.
timeSliceResult protocol_HTTPStyle::sendSongTitle(int streamId, bool next)
{
    return answerWith(*this, publicPages::songTitle(streamId, next));
}
timeSliceResult protocol_HTTPStyle::sendNextSongsXML(int streamId)
{
    return answerWith(*this, publicPages::nextSongsXML(streamId));
}
timeSliceResult protocol_HTTPStyle::sendStatsXML(int streamId, const utf8 &streamPath)
{
    // The path comes from the route decision, so the configured path of the stream is not looked
    // up a second time.
    return answerWith(*this, publicPages::statsXML(streamId, streamPath));
}
timeSliceResult protocol_HTTPStyle::sendPlaylistPls(const routeDecision &decision)
{
    // The host header matters when the configured public host is a wildcard or loopback address:
    // the playlist then names the host the player itself used, with the server's port base.
    return answerWith(*this, playlists::plsResponse(decision.streamId, decision.streamPath, decision.hostHeader));
}
timeSliceResult protocol_HTTPStyle::sendPlaylistM3u(const routeDecision &decision)
{
    return answerWith(*this, playlists::m3uResponse(decision.streamId, decision.streamPath, decision.hostHeader));
}

timeSliceResult protocol_HTTPStyle::sendSourceProbeAnswer() { return answerWith(*this, sourceProbeResponse); }
