#pragma once
// The relay connection: pulls a stream from another server for one
// configured stream. It resolves the upstream, connects without blocking,
// sends its GET, reads the response head, follows redirects, and hands the
// connected socket to the relay stream that fits the answer (relayFactory).
//
//   Initial -> ResolveServer -> Connect -> ConnectWait -> SendGreeting
//     -> SendBuffer -> HeaderLineGet -> GetLine <-> HeaderLine -> DetermineProtocol
//   DetermineProtocol: 200 -> hand-over, done; 3xx -> Initial (the new URL)
//
// A failed attempt waits relayreconnecttime and starts again from the
// configured URL, up to relayconnectretries attempts in all; the last
// failure goes to the runner. Redirects add up over the task's life.
//
// A relay that lost its upstream (a reconnection) waits 1, 2, 4 ... seconds
// after its failures instead, doubling up to relayreconnecttime, so that it
// is back within seconds of its upstream. The tries within one
// relayreconnecttime count as one attempt (countsAsAttempt): so it gives up
// when it did with one try per relayreconnecttime, not a few seconds after
// the loss. Its stream waits for it meanwhile (streamData::relayWait); it
// ends the wait when it gives up, and stops without another try once the
// stream was ended (the administrator's kick, a reload, shutdown).
//
// Work per slice: at most headLinesPerSlice lines of the response head are
// read in one run of steps; then the task waits on its socket, which is
// readable at once, and its runner serves the others first.
//
// Runs on one runner thread; it holds no lock. Host resolution blocks the
// runner while it lasts.
#include "config/config.h"
#include "core/globals.h"
#include "core/runnable.h"
#include "platform/socketOps.h"
#include "platform/stringUtil.h"
#include "platform/utf8.h"
#include "protocols/source/protocol_relay_response.h"
#include "protocols/source/relayFactory.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <string>

class protocol_relay : public runnable {
public:
    // stream: a configured stream whose relay URL is set.
    // wait: the stream's wait for this relay (a reconnection only).
    explicit protocol_relay(const config::streamConfig &stream, relayStart start = relayStart::fresh,
                            streamData::relayWait wait = streamData::relayWait());
    ~protocol_relay() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "protocol_relay"; }

    const config::streamConfig &workingConfig() const noexcept { return m_workingConfig; }
    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    // Failures counted against relayconnectretries, and all of them.
    int retryCount() const noexcept { return m_retryCount; }
    int failureCount() const noexcept { return m_failures; }
    int redirectCount() const noexcept { return m_redirectCount; }
    const relayResponse &response() const noexcept { return m_response; }
    bool keepsAWait() const noexcept { return static_cast<bool>(m_wait); }

    // The request for a path on a host, as the upstream receives it.
    static std::string request(const uniString::utf8 &host, const uniString::utf8 &path);

    // The retry schedule. The wait in seconds after the given number of
    // failures (1 or more) of a relay that began as `start`.
    static int retryWaitSeconds(relayStart start, int failures, int reconnectTime);
    // Whether a failure counts against relayconnectretries: the first one
    // does, and then one at least reconnectTime after the last that counted.
    static bool countsAsAttempt(int counted, std::chrono::milliseconds sinceCounted, int reconnectTime);

    static constexpr int headLinesPerSlice = 16;

private:
    using state_t = timeSliceResult (protocol_relay::*)();

    timeSliceResult state_Initial();
    timeSliceResult state_ResolveServer();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_SendGreeting();
    timeSliceResult state_SendBuffer();
    timeSliceResult state_HeaderLineGet();
    timeSliceResult state_GetLine();
    timeSliceResult state_HeaderLine();
    timeSliceResult state_DetermineProtocol();

    timeSliceResult handOver();
    timeSliceResult redirect();
    timeSliceResult retryAfterFailure(const std::exception &e);
    // What is left of the wait after a failure; a zero time-out once it is over.
    timeSliceResult retryWait() const;
    // The stream this relay reconnects for was ended: the relay ends too.
    bool streamEnded();
    void setLogPrefix();
    timeSliceResult runNext(state_t next);
    timeSliceResult waitFor(bool readable, bool writable, int seconds) const;
    [[noreturn]] void fail(const uniString::utf8 &text) const;
    // The text with the log prefix in front, unless it carries it already.
    uniString::utf8 prefixed(const uniString::utf8 &text) const;
    int attemptTimeout() const;
    bool debugOn() const;

    config::streamConfig m_workingConfig;   // a redirect replaces its relay URL
    config::streamConfig m_baseConfig;      // as configured; restored before a retry
    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
    uniString::utf8 m_host;
    std::string m_address;
    int m_port = 0;
    uniString::utf8 m_path;
    uniString::utf8 m_logPrefix;
    relayResponse m_response;
    const char *m_sendPointer = nullptr;
    size_t m_sendRemaining = 0;
    std::string m_request;
    uniString::utf8 m_line;
    time_t m_lastActivity = 0;
    int m_linesLeft = headLinesPerSlice;    // of this slice's run of steps
    int m_redirectCount = 0;
    const relayStart m_start;
    bool m_retrying = false;
    int m_retryCount = 0;
    int m_failures = 0;
    int m_retryWaitSeconds = 0;   // of the current wait
    std::chrono::steady_clock::time_point m_retryStart;
    std::chrono::steady_clock::time_point m_countedAt;   // the last failure that counted
    streamData::relayWait m_wait;
    state_t m_state;
    state_t m_nextState = nullptr;
};
