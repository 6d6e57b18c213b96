#pragma once
// A listening socket as a task: one address and port with a mask of the
// protocols that may be spoken there. Each time slice accepts at most one
// connection and hands it to a new microConnection, so a burst of
// connections is spread over several passes of the runner.
#include "core/runnable.h"
#include "platform/socketOps.h"

#include <chrono>
#include <ctime>
#include <string>

// Protocol mask bits of a listener.
enum protocolBits : int {
    protocolPages = 0x01,           // web pages and the administration interface
    protocolIcyListener = 0x02,
    protocolFramedListener = 0x04,
    protocolIcySource = 0x08,
    protocolFramedSource = 0x10,
    protocolRtmp = 0x20,
    protocolHttpAny = protocolPages | protocolIcyListener | protocolFramedListener,
};

class microServer : public runnable {
public:
    // Opens the socket at once; "Error opening port <port> because <why>" when
    // it cannot. address: dotted IPv4, empty for every local address.
    // reusePort: this port is shared with a second listener on another
    // address (Linux then wants SO_REUSEPORT on both sockets).
    microServer(const std::string &address, int port, int flags, bool reusePort = false);
    ~microServer() override;

    timeSliceResult timeSlice() override;
    uniString::utf8 name() const override { return "microServer"; }

    // The port actually bound (a port of 0 picks a free one).
    int boundPort() const;

    // After accept ran out of descriptors, the oldest unfinished requests
    // are shed (see pendingRequests) and the listener tries again after
    // shedPause, once their tasks have closed them; with nothing to shed it
    // waits exhaustionPause instead of being woken by the pending connection
    // over and over. Logged once a minute.
    static constexpr std::chrono::milliseconds exhaustionPause{1000};
    static constexpr std::chrono::milliseconds shedPause{100};

private:
    void listen(bool reusePort);
    // False when nothing was waiting or accepting failed.
    bool acceptConnection();
    void outOfDescriptors(const char *why);
    // True while accepting is paused; sets the result's time-out to the rest.
    bool stillPaused(timeSliceResult &result);

    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
    std::string m_address;
    int m_port;
    int m_flags;
    bool m_paused = false;
    time_t m_exhaustionLogged = 0;       // 0: never
    std::chrono::steady_clock::time_point m_resumeAt;
};
