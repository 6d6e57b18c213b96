/*
 * Runs each transfer as a loop of non-blocking system calls that ends when the request is met or
 * the socket would block. Each transfer first builds a transferClock, so the time-out is tested
 * before the socket is touched, even if data is waiting or nothing is left to do. The clock's
 * attempt() makes the calls, stamps the caller's last-activity time when bytes move and throws on
 * failure; its 0 makes the loop return wouldBlockResult(). Progress stays in the caller's
 * references, which must be passed unchanged to the next call. The overloads without limits fetch
 * these from g_config and forward.
 */
#include "platform/socketIO.h"

#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/types.h>

using uniString::utf8;

namespace {

enum class direction { receiving, sending };

// The rules every timed transfer shares: the time-out test at entry, what a
// would-block means for the result, and the texts of the failures.
class transferClock {
public:
    // Keeps references to the activity time and the prefix, so both must outlive the clock. It
    // belongs to one call: m_now is read once here and not refreshed.
    transferClock(direction which, time_t &lastActivity, const utf8 &logPrefix, int timeoutSeconds)
        : m_direction(which), m_lastActivity(lastActivity), m_prefix(logPrefix),
          m_timeout(timeoutSeconds), m_now(time(nullptr))
    {
        // With a time-out of 30 and last activity at 100, a call at 129 goes on and a call at 130
        // throws.
        const time_t idle = m_now - m_lastActivity;
        if (m_timeout > 0 && idle >= m_timeout)
            failWith(std::string(m_direction == direction::sending ? " Timeout waiting to send data ("
                                                                   : " Timeout waiting for data (")
                     + std::to_string(m_now) + " " + std::to_string(m_lastActivity) + "["
                     + std::to_string(idle) + "] )");
    }

    // Never ioComplete: a clock stepped back must not read as "finished".
    int wouldBlockResult() const
    {
        if (m_timeout <= 0)
            return ioWaitForever;
        // attempt() may have moved m_lastActivity past m_now: with m_now 100, activity 103 and
        // time-out 30 this gives 33, which the min cuts to 30. If the clock went back to 60 in
        // between, it gives -10, and the result is 1.
        const time_t left = m_timeout - (m_now - m_lastActivity);
        return left > 0 ? static_cast<int>(std::min<time_t>(left, m_timeout)) : 1;
    }

    // Runs one send or recv (retried on EINTR): the bytes it moved, or 0 when
    // the socket would block. A closed peer and every other error throw.
    template <typename Call>
    size_t attempt(Call call)
    {
        // The call must ask for at least one byte: recv answers a zero-length request with 0,
        // which would be taken for a closed peer. The callers' loop conditions see to that.
        for (;;) {
            const ssize_t moved = call();
            if (moved > 0) {
                // Only moved bytes count as activity; an interrupted or blocked call leaves the
                // time-out running.
                m_lastActivity = time(nullptr);
                return static_cast<size_t>(moved);
            }
            if (moved == 0)
                peerClosed();
            // Copied at once, before a later library call can overwrite errno.
            const int err = errno;
            if (err == EINTR)
                continue;
            if (socketOps::wouldBlock(err))
                return 0;
            failWith(std::string(m_direction == direction::sending ? " Socket error while waiting to send data. "
                                                                   : " Socket error while waiting for data. ")
                     + socketErrorString(err));
        }
    }

    [[noreturn]] void failWith(const std::string &text) const
    {
        uniString::throwRuntimeError(m_prefix + text);
    }

    [[noreturn]] void peerClosed() const
    {
        failWith(m_direction == direction::sending ? " Remote socket closed while sending data"
                                                   : " Remote socket closed while waiting for data");
    }

private:
    direction m_direction;
    time_t &m_lastActivity;
    const utf8 &m_prefix;
    int m_timeout;
    time_t m_now;
};

// Serves both line types, which need only size() and push_back(). The caller must empty the line
// after a complete one, or the next is appended to it.
template <typename Line>
int readLine(socketOps::tSOCKET s, Line &line, time_t &lastActivity, const utf8 &logPrefix,
             int timeoutSeconds, size_t maxLineBytes)
{
    transferClock clock(direction::receiving, lastActivity, logPrefix, timeoutSeconds);
    if (line.size() > maxLineBytes)
        clock.failWith(" protocol header line is too large");
    for (;;) {
        unsigned char byte = 0;
        if (clock.attempt([&] { return recv(s, &byte, 1, 0); }) == 0)
            return clock.wouldBlockResult();
        line.push_back(byte);
        // Tested before the line feed, so the ending counts: with a limit of 4, "ab" CR LF passes,
        // while "abc" CR LF throws at its fifth byte although that is the line feed.
        if (line.size() > maxLineBytes)
            clock.failWith(" protocol header line is too large");
        if (byte == '\n')
            return ioComplete;
    }
}

int sendTimeout()
{
    return g_config.autoDumpSourceTime();
}

// Lines, data and packets share this one time-out.
int receiveTimeout()
{
    return g_config.getAutoDumpSourceTime(1);
}

size_t lineLimit()
{
    return g_config.maxHeaderLineSize();
}

} // namespace

// When errMsg() has no system text the number appears twice, as in "err=error code 9999(9999)".
std::string socketErrorString(int errorNumber)
{
    return "err=" + socketOps::errMsg(errorNumber) + "(" + std::to_string(errorNumber) + ")";
}

int sendDataWithTimeout(socketOps::tSOCKET s, const unsigned char *&data, size_t &remaining,
                        time_t &lastActivity, const utf8 &logPrefix, int timeoutSeconds)
{
    transferClock clock(direction::sending, lastActivity, logPrefix, timeoutSeconds);
    while (remaining > 0) {
        // MSG_NOSIGNAL: a peer gone away is an error here, not a SIGPIPE.
        const size_t sent = clock.attempt([&] { return send(s, data, remaining, MSG_NOSIGNAL); });
        if (sent == 0)
            return clock.wouldBlockResult();
        // remaining is unsigned, so subtracting a larger count would wrap to a huge length and
        // send memory beyond the buffer.
        if (sent > remaining)
            clock.failWith(" Impossible socket error. Sent more than requested.");
        // Both change together after each send: if 600 of 1000 bytes go out before the socket
        // blocks, the caller is left with 400 and a pointer 600 further on.
        remaining -= sent;
        data += sent;
    }
    return ioComplete;
}

// The array pointer and count are copies, so after a would-block the caller passes the same array
// again: finished entries then have length 0, and a part-sent one starts at its first unsent byte.
// sent covers this call only and must be added up by the caller.
int sendBuffersWithTimeout(socketOps::tSOCKET s, iovec *buffers, size_t count, size_t &sent,
                           time_t &lastActivity, const utf8 &logPrefix, int timeoutSeconds)
{
    transferClock clock(direction::sending, lastActivity, logPrefix, timeoutSeconds);
    sent = 0;
    // Skips entries finished earlier. If all are empty the result is ioComplete without a sendmsg,
    // whose 0 would read as a closed peer.
    while (count > 0 && buffers->iov_len == 0) {
        ++buffers;
        --count;
    }
    while (count > 0) {
        msghdr message{};
        message.msg_iov = buffers;
        message.msg_iovlen = count;
        // MSG_NOSIGNAL: a peer gone away is an error here, not a SIGPIPE.
        size_t moved = clock.attempt([&] { return sendmsg(s, &message, MSG_NOSIGNAL); });
        if (moved == 0)
            return clock.wouldBlockResult();
        sent += moved;
        // With lengths 100, 200 and 300 and 150 bytes moved, the first entry is used up, leaving
        // 50; the second then advances by 50 and keeps 150. Using >= also drops empty entries in
        // the middle, so the front entry always has bytes for the next sendmsg.
        while (count > 0 && moved >= buffers->iov_len) {
            moved -= buffers->iov_len;
            buffers->iov_len = 0;
            ++buffers;
            --count;
        }
        if (count > 0) {
            buffers->iov_base = static_cast<char *>(buffers->iov_base) + moved;
            buffers->iov_len -= moved;
        } else if (moved > 0) {
            clock.failWith(" Impossible socket error. Sent more than requested.");
        }
    }
    return ioComplete;
}

int sendDataWithTimeout(socketOps::tSOCKET s, const char *&data, size_t &remaining,
                        time_t &lastActivity, const utf8 &logPrefix, int timeoutSeconds)
{
    // A const char * variable cannot bind to the unsigned reference, so a copy is advanced and
    // then written back.
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(data);
    const int result = sendDataWithTimeout(s, bytes, remaining, lastActivity, logPrefix, timeoutSeconds);
    data = reinterpret_cast<const char *>(bytes);
    return result;
}

int readHeaderLineWithTimeout(socketOps::tSOCKET s, utf8 &line, time_t &lastActivity,
                              const utf8 &logPrefix, int timeoutSeconds, size_t maxLineBytes)
{
    return readLine(s, line, lastActivity, logPrefix, timeoutSeconds, maxLineBytes);
}

int readHeaderLineWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &line, time_t &lastActivity,
                              const utf8 &logPrefix, int timeoutSeconds, size_t maxLineBytes)
{
    return readLine(s, line, lastActivity, logPrefix, timeoutSeconds, maxLineBytes);
}

int readDataWithTimeout(socketOps::tSOCKET s, void *buffer, size_t offset, size_t &remaining,
                        time_t &lastActivity, const utf8 &logPrefix, int timeoutSeconds)
{
    transferClock clock(direction::receiving, lastActivity, logPrefix, timeoutSeconds);
    unsigned char *next = static_cast<unsigned char *>(buffer) + offset;
    while (remaining > 0) {
        const size_t got = clock.attempt([&] { return recv(s, next, remaining, 0); });
        if (got == 0)
            return clock.wouldBlockResult();
        // recv returns at most what was asked for, so this cannot wrap.
        remaining -= got;
        next += got;
    }
    return ioComplete;
}

int readPacketWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &packet, size_t wantedSize,
                          time_t &lastActivity, const utf8 &logPrefix, int timeoutSeconds)
{
    transferClock clock(direction::receiving, lastActivity, logPrefix, timeoutSeconds);
    unsigned char scratch[2000];
    for (;;) {
        // Tested before the subtraction below, which would wrap for a packet already above
        // wantedSize. Bytes from earlier calls count towards the size.
        if (packet.size() > wantedSize)
            clock.failWith(" protocol data packet is too large");
        if (packet.size() == wantedSize)
            return ioComplete;
        // Never asks beyond the packet's end, so what follows stays in the socket. An empty packet
        // with 4500 wanted asks for 2000, 2000 and 500 if each recv is filled.
        const size_t ask = std::min(sizeof(scratch), wantedSize - packet.size());
        const size_t got = clock.attempt([&] { return recv(s, scratch, ask, 0); });
        if (got == 0)
            return clock.wouldBlockResult();
        packet.insert(packet.end(), scratch, scratch + got);
    }
}

int sendDataWithTimeout(socketOps::tSOCKET s, const unsigned char *&data, size_t &remaining,
                        time_t &lastActivity, const utf8 &logPrefix)
{
    // The extra argument selects the overload with a time-out, so this does not call itself.
    return sendDataWithTimeout(s, data, remaining, lastActivity, logPrefix, sendTimeout());
}

int sendDataWithTimeout(socketOps::tSOCKET s, const char *&data, size_t &remaining,
                        time_t &lastActivity, const utf8 &logPrefix)
{
    return sendDataWithTimeout(s, data, remaining, lastActivity, logPrefix, sendTimeout());
}

int readHeaderLineWithTimeout(socketOps::tSOCKET s, utf8 &line, time_t &lastActivity, const utf8 &logPrefix)
{
    return readLine(s, line, lastActivity, logPrefix, receiveTimeout(), lineLimit());
}

int readHeaderLineWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &line, time_t &lastActivity,
                              const utf8 &logPrefix)
{
    return readLine(s, line, lastActivity, logPrefix, receiveTimeout(), lineLimit());
}

int readDataWithTimeout(socketOps::tSOCKET s, void *buffer, size_t offset, size_t &remaining,
                        time_t &lastActivity, const utf8 &logPrefix)
{
    return readDataWithTimeout(s, buffer, offset, remaining, lastActivity, logPrefix, receiveTimeout());
}

int readPacketWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &packet, size_t wantedSize,
                          time_t &lastActivity, const utf8 &logPrefix)
{
    return readPacketWithTimeout(s, packet, wantedSize, lastActivity, logPrefix, receiveTimeout());
}
