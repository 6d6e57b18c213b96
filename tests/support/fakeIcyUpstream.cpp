/*
 * Plays an ICY server on one background thread: the constructor prepares the head and a repeatable
 * chunk of audio and blocks, opens the listener and starts run(), which accepts a peer, reads its
 * request, sends the head and then repeats the chunk until the peer goes or stop() sets m_stop.
 * Accepting and sending poll in slices of 50 ms so that they notice that flag soon.
 */
#include "tests/support/fakeIcyUpstream.h"

#include "tests/support/icyTestClient.h"
#include "tests/support/rawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace testSupport {

int listenOnLoopback(int &port)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 is the only sign of failure; the descriptor is returned either way and remains the
    // caller's to close.
    if (bind(listener, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0 || listen(listener, 4) != 0)
        port = 0;
    return listener;
}

int acceptWithin(int listener, int milliseconds)
{
    pollfd watched{listener, POLLIN, 0};
    return poll(&watched, 1, milliseconds) == 1 ? accept(listener, nullptr, nullptr) : -1;
}

fakeIcyUpstream::fakeIcyUpstream(size_t interval, const std::string &blockText, pace howFast, int port)
    : m_port(port != 0 ? port : freePort()), m_pace(howFast)
{
    // The length byte counts units of 16 bytes, rounded up: 20 bytes of text give 2, so the body
    // is padded to 32.
    std::string block(1, char((blockText.size() + 15) / 16));
    block += blockText;
    // Without the unsigned char step, a count above 127 would turn negative where char is signed.
    block.resize(1 + 16 * static_cast<size_t>(static_cast<unsigned char>(block[0])), '\0');
    // Only whole intervals go in, so the chunk can be repeated without upsetting the peer's count.
    // The size so far seeds each interval, which makes their audio differ.
    while (m_chunk.size() < 32768)
        m_chunk += audioPattern(static_cast<uint32_t>(m_chunk.size()), interval) + block;
    m_listener = listenOnLoopback(m_port);
    m_head = "ICY 200 OK\r\nicy-name:Hand-made\r\ncontent-type:audio/mpeg\r\nicy-br:128\r\nicy-metaint:" +
             std::to_string(interval) + "\r\n\r\n";
    // Started last, because run() uses the listener, head and chunk at once.
    m_thread = std::thread([this] { run(); });
}

void fakeIcyUpstream::stop()
{
    // The destructor calls stop() again after an explicit one; the exchange lets only the first
    // call join and close.
    if (m_stop.exchange(true))
        return;
    m_thread.join();
    ::close(m_listener);
}

void fakeIcyUpstream::run()
{
    while (!m_stop) {
        const int client = acceptWithin(m_listener, 50);
        if (client < 0)
            continue;
        ++m_connections;
        if (readRequest(client) && sendAll(client, m_head))
            while (!m_stop && sendAll(client, m_chunk))
                if (m_pace == pace::steady)
                    std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ::close(client);
    }
}

bool fakeIcyUpstream::readRequest(int client)
{
    std::string head;
    char byte;
    pollfd watched{client, POLLIN, 0};
    // Reads single bytes so that nothing after the blank line is consumed; the 5 s limit applies
    // to each byte.
    while (head.find("\r\n\r\n") == std::string::npos && poll(&watched, 1, 5000) == 1 &&
           recv(client, &byte, 1, 0) == 1)
        head += byte;
    return head.find("\r\n\r\n") != std::string::npos;
}

bool fakeIcyUpstream::sendAll(int client, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        if (m_stop)
            return false;
        pollfd watched{client, POLLOUT, 0};
        if (poll(&watched, 1, 50) != 1)
            continue;
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE, and MSG_DONTWAIT
        // keeps a full socket buffer from blocking past the m_stop check.
        const ssize_t n = send(client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
        m_sent += static_cast<uint64_t>(n);
    }
    return true;
}

} // namespace testSupport
