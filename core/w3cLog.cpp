#include "core/w3cLog.h"

#include "platform/logger.h"
#include "platform/mutex.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace {

// The open log files by stream ID; -1 marks a closed one (entries stay).
class w3cFiles {
public:
    ~w3cFiles()
    {
        for (const auto &[streamId, fd] : m_files)
            if (fd >= 0)
                ::close(fd);
    }

    Qel_namespace::mutex m_lock;

    // The following need m_lock held.
    int fdOf(uint32_t streamId) const
    {
        const auto found = m_files.find(streamId);
        return found == m_files.end() ? -1 : found->second;
    }
    void openFile(const uniString::utf8 &fileName, uint32_t streamId)
    {
        const int fd = ::open(fileName.charData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
        if (fd < 0) {
            Qel_logger::postError("[W3C] Could not open file " + fileName);
            return;
        }
        m_files[streamId] = fd;
    }
    void closeFile(uint32_t streamId)
    {
        const auto found = m_files.find(streamId);
        if (found != m_files.end() && found->second >= 0) {
            ::close(found->second);
            found->second = -1;
        }
    }

private:
    std::map<uint32_t, int> m_files;
};

w3cFiles g_w3cFiles;

bool isUnloggedAgent(const uniString::utf8 &userAgent)
{
    const uniString::utf8 lowered = toLower(userAgent);
    return lowered == "halvane metadata puller" || lowered == "tarnwell metadata puller" ||
           lowered == "tarnwell directory tester";
}

} // namespace

void w3cLog::open(const uniString::utf8 &fileName, uint32_t streamId)
{
    stackLock lock(g_w3cFiles.m_lock);
    if (g_w3cFiles.fdOf(streamId) < 0)
        g_w3cFiles.openFile(fileName, streamId);
}

void w3cLog::close(uint32_t streamId)
{
    stackLock lock(g_w3cFiles.m_lock);
    g_w3cFiles.closeFile(streamId);
}

uniString::utf8 w3cLog::numberedFileName(const uniString::utf8 &fileName, int n)
{
    // A dot in a folder name is not an extension: taking it would name the
    // old files inside another folder, and the reopen would lose the log.
    const size_t slash = fileName.rfind('/');
    const size_t componentStart = slash == uniString::utf8::npos ? 0 : slash + 1;
    const size_t dot = fileName.rfind('.');
    const bool hasExtension = dot != uniString::utf8::npos && dot >= componentStart;
    const uniString::utf8 stem(fileName.substr(0, hasExtension ? dot : fileName.size()));
    const uniString::utf8 extension(hasExtension ? fileName.substr(dot + 1) : uniString::byteString());
    return stem + "_" + toString(n) + "." + extension;
}

void w3cLog::rotate(const uniString::utf8 &fileName, uint32_t streamId)
{
    stackLock lock(g_w3cFiles.m_lock);
    if (g_w3cFiles.fdOf(streamId) < 0)
        return;
    g_w3cFiles.closeFile(streamId);
    // Failures are ignored: a missing old file is the normal case.
    for (int n = keptFiles; n >= 1; --n) {
        const uniString::utf8 older = numberedFileName(fileName, n);
        const uniString::utf8 newer = n == 1 ? fileName : numberedFileName(fileName, n - 1);
        std::remove(older.charData());
        std::rename(newer.charData(), older.charData());
    }
    g_w3cFiles.openFile(fileName, streamId);
}

std::string w3cLog::formatLine(const uniString::utf8 &address, const uniString::utf8 &hostName,
                               const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytes,
                               int32_t seconds, int32_t bitRate, const std::tm &localTime)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", 2000 + localTime.tm_year % 100,
                  localTime.tm_mon + 1, localTime.tm_mday, localTime.tm_hour, localTime.tm_min,
                  localTime.tm_sec);
    return toStdString(address) + " " + toStdString(hostName) + " " + stamp + " /stream?title=" +
           (title.empty() ? std::string("Unknown") : urlEncode(title)) + " 200 " + urlEncode(userAgent) + " " +
           toString(bytes) + " " + toString(seconds) + " " + toString(bitRate) + uniString::endOfLine();
}

void w3cLog::log(uint32_t streamId, const uniString::utf8 &address, const uniString::utf8 &hostName,
                 const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytes, int32_t seconds,
                 int32_t bitRate)
{
    if (isUnloggedAgent(userAgent))
        return;
    stackLock lock(g_w3cFiles.m_lock);
    int fd = g_w3cFiles.fdOf(streamId);
    if (fd < 0 && streamId != 0)
        fd = g_w3cFiles.fdOf(0);
    if (fd < 0)
        return;
    const std::time_t now = std::time(nullptr);
    std::tm localTime{};
    localtime_r(&now, &localTime);
    const std::string line = formatLine(address, hostName, title, userAgent, bytes, seconds, bitRate, localTime);
    // One write per line, unbuffered, so outside readers always see whole lines.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        Qel_logger::postError("[W3C] Write error");
}
