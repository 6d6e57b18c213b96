#pragma once
// What the two relay streams share: they take over the relay connection's
// socket, feed one local stream as its source, and when their upstream goes
// away they start a fresh relay connection for the same configured stream.
//
//   timeSlice: stream killed elsewhere -> done, no reconnection
//              a state fails           -> clean-up, a new relay, the error to the runner
//
// The reconnection is at once, unless the previous one of this relay was
// less than relayreconnecttime ago: then the new relay waits that long
// first, so an upstream that accepts and drops (or a stream held by another
// source) is tried only once per relayreconnecttime.
//
// Meanwhile the stream waits for its relay (streamData::relayWait): its
// listeners stay connected. The wait goes to the new relay connection and
// from there to its relay stream, which ends it once it has the stream again;
// a relay that gives up or stops ends it too.
//
// Work per slice: a run of steps that run each other again (audio, then a
// metadata block, then audio...) shares one budget of receives, renewed only
// when the task returns to its runner to wait. Once it is spent, receive()
// reads as "would block" and the step waits on its socket, which is still
// readable: the runner serves its other tasks first and calls this one
// again in its next pass.
//
// Runs on one runner thread; it holds no lock. The store guards the stream.
#include "core/runnable.h"
#include "core/streamData.h"
#include "platform/socketOps.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"
#include "platform/utf8.h"
#include "protocols/source/relayFactory.h"

#include <cstddef>
#include <ctime>

class relayStream : public runnable {
public:
    // Owns the hand-over's socket from here on.
    explicit relayStream(const relayHandOver &handOver);
    // The clean-up (safe to run twice): the disconnect line and the store's
    // release when a stream is held, then the socket.
    ~relayStream() override;

    timeSliceResult timeSlice() final;

    // The stream's wait for this relay, when it reconnects one; held until
    // the stream is this task's, or passed on to the next reconnection.
    void keepWaiting(streamData::relayWait wait) noexcept { m_relayWait = std::move(wait); }

    // Receives one run of steps may make before it waits for its runner.
    static constexpr int receivesPerSlice = 32;

    const uniString::utf8 &logPrefix() const noexcept { return m_logPrefix; }
    const textMap &headers() const noexcept { return m_headers; }

    // "[RELAY host:port/path sid=N]"
    static uniString::utf8 relayLogPrefix(const uniString::utf8 &host, int port, const uniString::utf8 &path,
                                          uint32_t streamId);

protected:
    // One step of the stream's own state machine.
    virtual timeSliceResult step() = 0;

    // The stream's effective auto-dump time: the time-out of every wait.
    int receiveTimeout() const;
    timeSliceResult waitFor(bool readable, int seconds) const;
    // Waits to read with what is left of the time-out since the last byte.
    timeSliceResult waitToRead() const;
    [[noreturn]] void fail(const uniString::utf8 &text) const;
    // Fails with " Timeout waiting for <what> (now last[elapsed] )" once the
    // time-out has passed since the last byte.
    void checkIdle(const char *what) const;
    // One recv: the bytes received (the last activity noted), or 0 when the
    // socket would block or this slice's receives are spent. A closed peer
    // and errors fail, naming what.
    size_t receive(void *into, size_t wanted, const char *what);
    // False once this slice's receives are spent.
    bool canReceive() const noexcept { return m_receivesLeft > 0; }

    // The source URL record and the store's admission, shared by both.
    struct streamPlace {
        uniString::utf8 authHash;
        urlComponents listenURL;
    };
    streamPlace place() const;
    void setDisconnectText(const char *text) { m_disconnectText = text; }

    socketOps::tSOCKET m_socket;
    config::streamConfig m_config;   // the configured relay, restarted on failure
    uniString::utf8 m_host;
    int m_port;
    uniString::utf8 m_path;
    textMap m_headers;
    uniString::utf8 m_logPrefix;
    streamData *m_stream = nullptr;
    time_t m_lastActivity;

private:
    void cleanUp() noexcept;
    // After a failure: the stream's release, keeping it waiting for the
    // relay; or the wait this task got, when it never had the stream.
    streamData::relayWait leaveForReconnect() noexcept;
    void reconnect(streamData::relayWait wait) const noexcept;

    streamData::relayWait m_relayWait;
    time_t m_reconnectedAt;
    int m_receivesLeft = receivesPerSlice;
    const char *m_disconnectText = " Relay disconnected";
};
