// The log view: the server's log file, escaped, in pieces of at most 1024
// bytes, and in tail mode everything appended to it for as long as the
// viewer stays. The file is never read whole and the runner gets control
// back after every piece.
#include "admin/adminPages.h"
#include "admin/protocol_admincgi.h"

#include "config/config.h"

#include <cerrno>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>

using uniString::utf8;

namespace {

constexpr size_t logChunkBytes = 1024;
// How long a tail waits for the log to grow before it looks again.
constexpr int tailPollSeconds = 10;

} // namespace

bool protocol_admincgi::mode_viewlog(timeSliceResult &result)
{
    if (requireSid(result))
        handle_viewlog(result, static_cast<std::uint32_t>(m_streamId), m_value == "tail");
    return true;
}

void protocol_admincgi::handle_viewlog(timeSliceResult &result, std::uint32_t streamId, bool tail)
{
    m_pageHead = adminPages::logPageHead(streamId, tail);
    m_pageTail = adminPages::logPageTail;
    m_tail = tail;
    // The log covers every stream: only the server's administrator sees it,
    // and a stream with an administrator of its own does not show it.
    if (m_access != adminAuth::access::globalAdmin
        || (g_config.stream_adminPassword_isSet(streamId) && !g_config.stream_adminPassword(streamId).empty())) {
        sendResponse(m_pageHead + "Viewing Not Allowed With Current Permissions" + m_pageTail, result);
        return;
    }
    m_logFile = std::fopen(g_config.logFile().charData(), "r");
    if (!m_logFile) {
        sendResponse(m_pageHead + "Log File Not Found" + m_pageTail, result);
        return;
    }
    m_readBuffer.resize(logChunkBytes);
    m_state = &protocol_admincgi::state_SendTailText;
    result.m_runAgain = true;
}

namespace {

bool sameFile(const struct stat &a, const struct stat &b) noexcept
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

void protocol_admincgi::followRotation()
{
    struct stat open {}, named {};
    if (::fstat(fileno(m_logFile), &open) != 0 || ::stat(g_config.logFile().charData(), &named) != 0
        || sameFile(open, named))
        return;
    if (std::FILE *renewed = std::fopen(g_config.logFile().charData(), "r")) {
        std::fclose(m_logFile);
        m_logFile = renewed;
    }
}

timeSliceResult protocol_admincgi::state_SendTailText()
{
    return startSending(m_pageHead, &protocol_admincgi::state_TailLog);
}

timeSliceResult protocol_admincgi::state_SendBody()
{
    return startSending(m_pageTail, &protocol_admincgi::state_Close);
}

namespace {

// Reads per look: a viewer that keeps sending cannot hold the runner here;
// what is left is dropped at the next look.
constexpr int viewerReadsPerLook = 16;

// False once the viewer has closed its side (or the connection failed);
// anything it sends meanwhile is read and dropped.
bool viewerStillThere(int socket)
{
    unsigned char scratch[512];
    for (int reads = 0; reads < viewerReadsPerLook; ++reads) {
        const ssize_t n = ::recv(socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
    return true;
}

} // namespace

timeSliceResult protocol_admincgi::state_TailLog()
{
    const size_t n = std::fread(m_readBuffer.data(), 1, m_readBuffer.size(), m_logFile);
    if (n > 0) {
        const utf8 text = htmlEscape(utf8(m_readBuffer.data(), n));
        // A piece of nothing but control bytes has nothing to show; the next
        // piece comes at the next slice, so that the runner's other tasks
        // are not kept waiting.
        if (text.empty())
            return waitToSend();
        // A tail can sit idle for a long time: the time-out counts from the
        // start of each piece, not from the previous one.
        m_lastActivity = ::time(nullptr);
        return startSending(text, &protocol_admincgi::state_TailLog);
    }
    if (std::ferror(m_logFile)) {
        m_state = &protocol_admincgi::state_Close;
        timeSliceResult result;
        result.m_runAgain = true;
        return result;
    }
    if (!m_tail) {
        m_state = &protocol_admincgi::state_SendBody;
        timeSliceResult result;
        result.m_runAgain = true;
        return result;
    }
    // At the end of the file: wait for it to grow, and for the viewer to
    // leave, which ends the tail at once. A rotation moves the file away
    // and starts a new one under the name: the tail goes on with that.
    std::clearerr(m_logFile);
    if (!viewerStillThere(m_socket))
        return timeSliceResult::done();
    followRotation();
    timeSliceResult result;
    result.m_readSet.insert(m_socket);
    result.m_timeoutSeconds = tailPollSeconds;
    return result;
}
