#pragma once
// A hand-made ICY upstream on loopback for relay tests, and the listening
// helpers it is built on.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace testSupport {

// A listening socket on 127.0.0.1:port; port becomes 0 when it cannot be had.
// Not inherited by the servers the test starts: the port is free again once
// the test closes it.
int listenOnLoopback(int &port);
// The next connection on the listener, or -1 when none comes in time.
int acceptWithin(int listener, int milliseconds);

// An ICY server of the test's own on loopback: it answers every request
// with a head announcing icy-metaint, then sends audio with one metadata
// block (the given text) after every interval, either as fast as the peer
// takes it or about 500 KB/s. One connection at a time.
class fakeIcyUpstream {
public:
    enum class pace { flood, steady };

    // port 0: a free one; else that port (an upstream that comes back).
    fakeIcyUpstream(size_t interval, const std::string &blockText, pace howFast, int port = 0);
    ~fakeIcyUpstream() { stop(); }
    fakeIcyUpstream(const fakeIcyUpstream &) = delete;
    fakeIcyUpstream &operator=(const fakeIcyUpstream &) = delete;

    void stop();

    int port() const noexcept { return m_port; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/live"; }
    uint64_t bytesSent() const noexcept { return m_sent; }
    unsigned connections() const noexcept { return m_connections; }

private:
    void run();
    bool readRequest(int client);
    // False once the peer is gone or the test stops.
    bool sendAll(int client, const std::string &bytes);

    int m_port;
    pace m_pace;
    int m_listener = -1;
    std::string m_head;
    std::string m_chunk;   // intervals of audio, each followed by the block
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_sent{0};
    std::atomic<unsigned> m_connections{0};
    std::thread m_thread;
};

} // namespace testSupport
