#include "platform/fileLogger_element.h"

#include "platform/logger_fileClaim.h"
#include "platform/stringUtil.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace Qel_logger {

namespace {

const char *const fileLogName =
    "virtual void Qel_logger::fileLogger_element::log(const Qel_logger::message&)";

constexpr int appendFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t logFileMode = 0660;

// Opens the log file for appending; -1 on failure. A file created here is
// given its mode explicitly, so the umask neither widens nor narrows it. The
// exclusive create tells a new file from an existing one, whose mode is the
// operator's choice and stays as it is.
int openLogFile(const uniString::utf8 &path) noexcept
{
    // Two rounds cover a file that is removed or created between the calls.
    for (int round = 0; round < 2; ++round) {
        int fd = ::open(path.charData(), appendFlags | O_CREAT | O_EXCL, logFileMode);
        if (fd != -1) {
            ::fchmod(fd, logFileMode);
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::open(path.charData(), appendFlags);
        if (fd != -1 || errno != ENOENT)
            return fd;
    }
    return -1;
}

} // namespace

int64_t currentTimeMs() noexcept
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

fileLogger_element::fileLogger_element(const uniString::utf8 &appName,
                                       const uniString::utf8 &fileName,
                                       int rotationIntervalMs, int backupCount, msClock clock)
    : m_rotationIntervalMs(rotationIntervalMs), m_backupCount(backupCount),
      m_fileName(fileName), m_appName(appName), m_clock(clock)
{
    m_fd = openLogFile(m_fileName);
    if (m_fd == -1)
        throw std::runtime_error("logger could not open file " + uniString::toStdString(m_fileName));
    // Before the rotation: a file another server writes must stay as it is.
    // Where locks are not supported at all the log works as before.
    try {
        if (claimFile(m_fd) == fileClaim::inUse)
            throw std::runtime_error("logger could not open file " + uniString::toStdString(m_fileName) + ": " +
                                     inUseReason);
        rotate();
    } catch (...) {
        if (m_fd != -1)
            ::close(m_fd);
        m_fd = -1;
        throw;
    }
}

fileLogger_element::~fileLogger_element()
{
    if (m_fd != -1)
        ::close(m_fd);
}

void fileLogger_element::log(const message &msg)
{
    const int64_t now = m_clock();
    // A rotation that failed still lets the line be written where the log
    // goes on; its error follows (the logger writes it to every sink).
    std::string rotationError;
    if (now < m_lastRotationMs || now - m_lastRotationMs > m_rotationIntervalMs) {
        try {
            rotate();
        } catch (const std::runtime_error &e) {
            rotationError = e.what();
        }
    }
    const std::string line = formatLogLine(msg);
    if (m_fd == -1 || ::write(m_fd, line.data(), line.size()) == -1)
        throw std::runtime_error(std::string(fileLogName) + " Error writing to log file " +
                                 uniString::toStdString(m_fileName));
    if (!rotationError.empty())
        throw std::runtime_error(rotationError);
}

void fileLogger_element::rotate()
{
    m_lastRotationMs = m_clock();
    if (m_fd == -1) {
        reopen();
        return;
    }
    const newFile next = startNewFile(m_fileName, m_fd, m_backupCount, &fileLogger_element::backupName, &openLogFile);
    switch (next.result) {
    case newFile::outcome::started:
        ::close(m_fd);
        m_fd = next.fd;
        return;
    case newFile::outcome::openFailed:
        // As before: the write error of every later line says so, and the
        // next rotation tries again.
        ::close(m_fd);
        m_fd = -1;
        return;
    case newFile::outcome::takenOver:
    case newFile::outcome::lostClaim:
        // The name is another server's: the old file, still claimed, is the
        // only place left to write.
        throw std::runtime_error("logger could not rotate file " + uniString::toStdString(m_fileName) + ": " +
                                 next.errorText);
    }
}

// Without an open file (the last reopen failed) there is nothing to shift;
// opening it again lets logging recover once the cause is gone.
void fileLogger_element::reopen()
{
    m_fd = openLogFile(m_fileName);
    if (m_fd == -1 || claimFile(m_fd) != fileClaim::inUse)
        return;
    ::close(m_fd);
    m_fd = -1;
    throw std::runtime_error("logger could not open file " + uniString::toStdString(m_fileName) + ": " +
                             inUseReason);
}

uniString::utf8 fileLogger_element::backupName(const uniString::utf8 &fileName, int n)
{
    return stripExtension(fileName) + "_" + toString(n) + "." + getFileExtension(fileName);
}

} // namespace Qel_logger
