#pragma once
// A plain TCP client on 127.0.0.1 for black-box tests: it sends raw bytes and
// reads what the server answers, every call bounded by a time-out.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace testSupport {

using std::chrono::milliseconds;

// A loopback port that nobody was bound to a moment ago, out of the range
// the kernel picks ports for outgoing connections from where it can.
int freePort();
// A port p such that p and p + 1 were both free (the server takes both).
int freePortPair();
// Connects repeatedly until something accepts on the port or the time is up.
bool waitForListening(int port, milliseconds timeout);

class rawClient {
public:
    enum class readStatus { done, timedOut, closed, error };
    struct readResult {
        readStatus status = readStatus::error;
        std::string data; // everything read by this call, also on failure
        bool ok() const noexcept { return status == readStatus::done; }
    };

    rawClient() = default;
    ~rawClient();
    rawClient(const rawClient &) = delete;
    rawClient &operator=(const rawClient &) = delete;

    bool connect(int port, milliseconds timeout = milliseconds(2000));
    bool isConnected() const noexcept { return m_fd >= 0; }
    bool send(std::string_view bytes, milliseconds timeout = milliseconds(2000));
    void shutdownWrite();
    void close();

    // Whatever arrives first (at least one byte).
    readResult readSome(milliseconds timeout);
    readResult readExactly(size_t count, milliseconds timeout);
    // Up to and including the first occurrence of needle; bytes after it stay
    // buffered for the next read.
    readResult readUntil(std::string_view needle, milliseconds timeout);
    // Until the peer closes; done means closed in time. More than maxBytes
    // is an error.
    readResult readToClose(milliseconds timeout, size_t maxBytes = size_t(1) << 24);

private:
    // Moves up to maxBytes from the socket into m_pending; waits until the
    // deadline for at least one byte.
    readStatus fill(std::chrono::steady_clock::time_point deadline);
    std::string take(size_t count);

    int m_fd = -1;
    std::string m_pending; // received, not yet handed out
};

} // namespace testSupport
