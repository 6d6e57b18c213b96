/*
 * Writes log lines to two consoles, each with its own descriptor, type and count of missed lines.
 * log picks the console, first settles an outstanding count through reportDropped and then sends
 * the new line. Both go through writeWithoutWaiting, whose result decides whether the line was
 * written, adds to the count or raises an exception. The type that fstat found at construction
 * selects the way of writing.
 */
#include "platform/consoleLogger_element.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Qel_logger {

namespace {

const char *const consoleLogName =
    "virtual void Qel_logger::consoleLogger_element::log(const Qel_logger::message&)";

[[noreturn]] void throwWriteIssue()
{
    throw std::runtime_error(std::string(consoleLogName) + " Error writing to console - write issue");
}

bool wouldWait(int error) noexcept
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// True when the descriptor takes a write now (or has an error to report).
bool writableNow(int fd) noexcept
{
    pollfd watched{fd, POLLOUT, 0};
    int ready;
    do
        ready = ::poll(&watched, 1, 0);
    while (ready < 0 && errno == EINTR);
    // A hangup, an error condition or a failed poll counts as writable too, so the write that
    // follows reports the actual error.
    return ready != 0;
}

} // namespace

consoleLogger_element::consoleLogger_element(const uniString::utf8 &appName, int)
    : m_appName(appName)
{
    m_out = consoleOf(STDOUT_FILENO);
    m_err = consoleOf(STDERR_FILENO);
}

consoleLogger_element::~consoleLogger_element()
{
    m_out.fd = -1;
    m_err.fd = -1;
}

consoleLogger_element::console consoleLogger_element::consoleOf(int fd)
{
    console out;
    out.fd = fd;
    struct stat status {};
    if (::fstat(fd, &status) == 0)
        out.type = S_ISSOCK(status.st_mode) ? kind::socket : S_ISREG(status.st_mode) ? kind::file : kind::other;
    return out;
}

void consoleLogger_element::log(const message &msg)
{
    console &to = msg.kind() == 'E' ? m_err : m_out;
    if (to.fd == -1)
        throw std::runtime_error(std::string(consoleLogName) +
                                 " Error writing to console - invalid handle");
    // While the notice does not fit, the new line is not tried and only raises the count: after 3
    // dropped lines a console that is still full makes it 4, and the next notice that gets through
    // says 4.
    writeResult result = to.dropped > 0 ? reportDropped(to) : writeResult::written;
    if (result == writeResult::written)
        result = writeWithoutWaiting(to, formatLogLine(msg));
    if (result == writeResult::failed)
        throwWriteIssue();
    if (result == writeResult::full)
        ++to.dropped;
}

consoleLogger_element::writeResult consoleLogger_element::reportDropped(console &to)
{
    const message notice = warningMessage("<***>\t" + std::to_string(to.dropped) +
                                          " log line(s) were not shown here: the console did not take them"
                                          " (the log file has them)");
    // The leading line feed ends the fragment of a cut line, so the notice starts on a line of its
    // own. Count and flag are cleared only after a complete write; otherwise the next call reports
    // them again.
    const writeResult result = writeWithoutWaiting(to, (to.cutLine ? "\n" : "") + formatLogLine(notice));
    if (result == writeResult::written) {
        to.dropped = 0;
        to.cutLine = false;
    }
    return result;
}

consoleLogger_element::writeResult consoleLogger_element::writeWithoutWaiting(console &to,
                                                                             const std::string &line)
{
    if (to.type != kind::other) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t sent = to.type == kind::socket
                                 ? ::send(to.fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                 : ::write(to.fd, line.data(), line.size());
        if (sent >= 0)
            return writeResult::written;   // a short write is not retried
        return wouldWait(errno) ? writeResult::full : writeResult::failed;
    }
    size_t done = 0;
    while (done < line.size()) {
        if (!writableNow(to.fd))
            break;
        // With a PIPE_BUF of 4096, a line of 10000 bytes goes out as 4096, 4096 and 1808 bytes,
        // with a poll before each piece.
        const size_t piece = std::min(line.size() - done, static_cast<size_t>(PIPE_BUF));
        const ssize_t written = ::write(to.fd, line.data() + done, piece);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && wouldWait(errno))
            break;
        if (written < 0)
            return writeResult::failed;
        done += static_cast<size_t>(written);
    }
    if (done == line.size())
        return writeResult::written;
    // With nothing written the console's last line is unchanged, so a flag set by an earlier cut
    // must stay as it is.
    if (done > 0)
        to.cutLine = true;
    return writeResult::full;
}

} // namespace Qel_logger
