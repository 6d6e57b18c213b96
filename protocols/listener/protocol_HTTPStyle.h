#pragma once
// The first handler of every HTTP connection on the port base. Protocol
// detection has already read the request line; this task reads the header
// lines (and a POST's body line), then routes the request: it answers
// refusals, redirects and pages itself, or hands the socket to the
// administration handler or a listener handler.
//
// The request is read in blocks: each is peeked, given to the reader, and
// only the bytes that belong to the request are then taken from the socket,
// so whatever follows the request (a pipelined request, bytes a listener
// handler reads) stays there for the handler that takes the connection. One
// slice reads at most blocksPerSlice blocks, however many lines they hold.
//
// A task: only its runner's thread calls it. It owns its socket until it
// hands the socket on, and closes it when deleted.
#include "core/pendingRequests.h"
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

class protocol_HTTPStyle : public runnable {
public:
    // What the router decided for one request.
    enum class routeKind {
        refuse,            // 403; the log text says why
        page,              // a page or file answered on this connection
        admin,             // hand-over to /admin.cgi
        redirect,          // 302 to location
        icyListener,       // hand-over to the ICY listener
        framedListener,    // hand-over to the framed listener
        close,             // no listener protocol on this socket: close silently
    };

    enum class pageKind {
        none, robots, favicon, styleSheet, status, summary, crossDomain, played, home,
        currentSong, nextSong, nextSongs, stats, playlistPls, playlistM3u, sourceProbe,
    };

    struct routeDecision {
        routeKind kind = routeKind::close;
        pageKind page = pageKind::none;
        uniString::utf8 logText;       // the information message of a refusal
        uniString::utf8 location;      // the redirect target
        int streamId = 1;              // the sid, or 1 without one (pages)
        bool noSid = true;
        uniString::utf8 streamPath;    // the stream's listener path (playlists, statistics)
        uniString::utf8 hostHeader;    // the Host field before its ":" (playlists)
    };

    static constexpr size_t receiveBlock = 4096;
    static constexpr size_t blocksPerSlice = 4;
    // The header lines together may take this many lines of the longest
    // allowed length (maxheaderlinesize): 32 KiB by default.
    static constexpr size_t headLimitInLines = 16;

    // The answer to libshout's probe ("GET /admin/!POKE") before its title
    // updates: after a 200 they follow (a 403, 404 or 501 stops them).
    static const char sourceProbeResponse[];

    // requestLine: the first line, trimmed; flags: the listener's protocol
    // mask; acceptTime: when the connection was accepted (the header lines
    // must be in within the read time-out from then); pending: the
    // connection's place among its address's unfinished requests, given
    // back once the request is read.
    protocol_HTTPStyle(socketOps::tSOCKET socket, const uniString::utf8 &hostName,
                       const uniString::utf8 &address, int port, const std::string &requestLine,
                       int flags, bool isPost, time_t acceptTime = time(nullptr),
                       pendingRequestSlot pending = pendingRequestSlot());
    ~protocol_HTTPStyle() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_HTTPStyle"; }

    // Starts sending text, then closes; the caller returns result.
    void sendResponse(const uniString::utf8 &text, timeSliceResult &result);

    // Fills the request record from the request line; throws the log prefix +
    // " Badly formed HTTP request [...]" when it has not three words or its
    // third word has no "/".
    void parseRequestLine();

    // The router's decision for a parsed request, from the configuration and
    // the ban and reserved-IP lists; no socket involved. Logs nothing.
    static routeDecision decideRoute(const httpRequestInfo &request, const std::string &clientAddress,
                                     int listenerFlags, const uniString::utf8 &logPrefix);

    // "302 Found" to location, with a short HTML body.
    static uniString::utf8 redirectResponse(const uniString::utf8 &location);

    const httpRequestInfo &request() const noexcept { return m_request; }
    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    const std::string &requestLine() const noexcept { return m_requestLine; }
    int listenerFlags() const noexcept { return m_listenerFlags; }
    bool isPost() const noexcept { return m_isPost; }

private:
    using state_t = timeSliceResult (protocol_HTTPStyle::*)();

    timeSliceResult state_Initial();
    timeSliceResult state_ReadRequest();
    timeSliceResult state_DispatchRequest();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_Close();

    // Of one block peeked: how far the request goes, taken from the socket;
    // the result that ends the slice (dispatch, or shed), none while the
    // reader wants more.
    std::optional<timeSliceResult> takeBlock(const unsigned char *block, size_t size);
    // The peek found no bytes (got 0: the peer closed; below 0: errno err).
    timeSliceResult noBytes(ssize_t got, int err);
    [[noreturn]] void refuse(httpRequestInfo::readStatus status) const;
    timeSliceResult dispatchNow();
    timeSliceResult waitToRead(int seconds) const;
    // Of the read time-out from the accept; 0 when it is off.
    int readSecondsLeft() const;
    [[noreturn]] void failHeader(const uniString::utf8 &line) const;
    void logHeaders() const;

    // Carrying out a decision.
    timeSliceResult answerPage(const routeDecision &decision);
    // Moves the socket out and gives it to the handler make(socket) builds,
    // scheduled on the least-loaded runner. The socket is closed when the
    // handler cannot be made; a handler no runner takes (the runners are
    // stopping) is deleted, which closes it.
    template <typename Make>
    timeSliceResult handOver(Make make);
    socketOps::tSOCKET takeSocket() noexcept;

    // The handlers behind the routes. Each is the one place where its
    // protocol plugs in; those not built yet answer with sendNotFound.
    timeSliceResult handOverToIcyListener();
    timeSliceResult handOverToFramedListener();
    timeSliceResult handOverToAdmin();
    timeSliceResult sendNotFound();

    // Pages and built-in files, each answered on this connection.
    timeSliceResult sendRobotsTxt();
    timeSliceResult sendFavicon();
    timeSliceResult sendStyleSheet();
    timeSliceResult sendStatusPage(int streamId);
    timeSliceResult sendSummaryPage();
    timeSliceResult sendCrossDomainXML(int streamId);
    timeSliceResult sendPlayedPage(int streamId);
    timeSliceResult sendHomeRedirect(int streamId);
    timeSliceResult sendSongTitle(int streamId, bool next);
    timeSliceResult sendNextSongsXML(int streamId);
    timeSliceResult sendStatsXML(int streamId, const uniString::utf8 &streamPath);
    timeSliceResult sendPlaylistPls(const routeDecision &decision);
    timeSliceResult sendPlaylistM3u(const routeDecision &decision);
    timeSliceResult sendSourceProbeAnswer();

    socketOps::tSOCKET m_socket;
    std::string m_clientHost;
    std::string m_clientAddress;
    int m_clientPort;
    uniString::utf8 m_logPrefix;       // "[DST host:port]"
    std::string m_requestLine;
    int m_listenerFlags;
    bool m_isPost;
    httpRequestInfo m_request;         // also holds the reading state (POST phase)
    const unsigned char *m_outputPointer = nullptr;
    size_t m_outputRemaining = 0;
    uniString::utf8 m_outputText;
    time_t m_lastActivity;             // the send time-out counts from it
    const time_t m_acceptTime;         // the read time-out counts from it
    // Released at dispatch, and before the socket is closed: a shed shuts
    // the recorded socket down, which must still be this one.
    pendingRequestSlot m_pending;
    state_t m_state;
    state_t m_nextState = nullptr;     // where state_SendBuffer goes next
};
