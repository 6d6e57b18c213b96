#include "core/w3cLog.h"

#include "platform/logger.h"
#include "platform/logger_fileClaim.h"
#include "platform/mutex.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

namespace {

// The open log files by stream ID; -1 marks a closed one (entries stay).
class w3cFiles {
public:
    ~w3cFiles()
    {
        for (const auto &[streamId, file] : m_files)
            if (file.fd >= 0)
                ::close(file.fd);
    }

    Qel_namespace::mutex m_lock;

    // The following need m_lock held.
    int fdOf(uint32_t streamId) const
    {
        const auto found = m_files.find(streamId);
        return found == m_files.end() ? -1 : found->second.fd;
    }

    // The name the stream ID's open file was opened under; null when none is.
    const uniString::utf8 *nameOf(uint32_t streamId) const
    {
        const auto found = m_files.find(streamId);
        return found == m_files.end() || found->second.fd < 0 ? nullptr : &found->second.name;
    }

    // A file another stream of this server already writes is shared (the
    // same open file, so the same lock); any other is claimed, and what a
    // previous run left in it goes to the numbered backups first.
    w3cLog::openResult openFile(const uniString::utf8 &fileName, uint32_t streamId)
    {
        const int shared = sharedFd(fileName);
        if (shared >= 0)
            return keep(streamId, fileName, ::dup(shared));
        const int fd = openForAppend(fileName);
        if (fd < 0)
            return couldNotOpen(fileName);
        if (Qel_logger::claimFile(fd) == Qel_logger::fileClaim::inUse) {
            ::close(fd);
            Qel_logger::postError("[W3C] Could not open file " + fileName + ": " + Qel_logger::inUseReason);
            return w3cLog::openResult::inUse;
        }
        struct stat status {};
        if (::fstat(fd, &status) != 0 || status.st_size == 0)
            return keep(streamId, fileName, fd);
        const Qel_logger::newFile fresh = startNewFile(fileName, fd);
        ::close(fd);
        if (fresh.result != Qel_logger::newFile::outcome::started) {
            Qel_logger::postError("[W3C] Could not open file " + fileName + ": " + fresh.errorText);
            return fresh.result == Qel_logger::newFile::outcome::openFailed ? w3cLog::openResult::failed
                                                                             : w3cLog::openResult::inUse;
        }
        return keep(streamId, fileName, fresh.fd);
    }

    // One new file for every stream ID that writes the stream's file; false
    // (and an error posted) when none could be started: then each goes on
    // writing what it has, unless the new file could not be opened at all.
    bool rotateFile(const uniString::utf8 &fileName, uint32_t streamId)
    {
        const int oldFd = fdOf(streamId);
        if (oldFd < 0)
            return true;
        const uniString::utf8 recorded = *nameOf(streamId);
        const Qel_logger::newFile fresh = startNewFile(fileName, oldFd);
        if (fresh.result == Qel_logger::newFile::outcome::started) {
            repoint(recorded, fileName, fresh.fd);
            return true;
        }
        if (fresh.result == Qel_logger::newFile::outcome::openFailed) {
            couldNotOpen(fileName);
            for (auto &[id, file] : m_files)
                if (file.fd >= 0 && file.name == recorded)
                    closeFile(id);
            return false;
        }
        Qel_logger::postError("[W3C] Could not rotate file " + fileName + ": " + fresh.errorText);
        return false;
    }

    // Gives the stream ID its file and hands back what it had.
    int release(uint32_t streamId)
    {
        const auto found = m_files.find(streamId);
        return found == m_files.end() ? -1 : std::exchange(found->second.fd, -1);
    }

    void closeFile(uint32_t streamId)
    {
        const int fd = release(streamId);
        if (fd >= 0)
            ::close(fd);
    }

private:
    struct openFileEntry {
        int fd = -1;
        uniString::utf8 name;
    };

    int sharedFd(const uniString::utf8 &fileName) const
    {
        for (const auto &[otherId, file] : m_files)
            if (file.fd >= 0 && file.name == fileName)
                return file.fd;
        return -1;
    }

    // Appending: a line lands at the end even when someone else cut the file.
    static int openForAppend(const uniString::utf8 &fileName)
    {
        return ::open(fileName.charData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    }

    static Qel_logger::newFile startNewFile(const uniString::utf8 &fileName, int heldFd)
    {
        return Qel_logger::startNewFile(fileName, heldFd, w3cLog::keptFiles, &w3cLog::numberedFileName,
                                        &openForAppend);
    }

    // Every stream ID that wrote the file named `was` now writes the new one.
    void repoint(const uniString::utf8 &was, const uniString::utf8 &fileName, int fd)
    {
        bool first = true;
        for (auto &[id, file] : m_files) {
            if (file.fd < 0 || file.name != was)
                continue;
            ::close(file.fd);
            file.fd = first ? fd : ::dup(fd);
            file.name = fileName;
            first = false;
            if (file.fd < 0)
                couldNotOpen(fileName);
        }
    }

    static w3cLog::openResult couldNotOpen(const uniString::utf8 &fileName)
    {
        Qel_logger::postError("[W3C] Could not open file " + fileName);
        return w3cLog::openResult::failed;
    }

    w3cLog::openResult keep(uint32_t streamId, const uniString::utf8 &fileName, int fd)
    {
        if (fd < 0)
            return couldNotOpen(fileName);
        m_files[streamId] = openFileEntry{fd, fileName};
        return w3cLog::openResult::opened;
    }

    std::map<uint32_t, openFileEntry> m_files;
};

w3cFiles g_w3cFiles;

bool isUnloggedAgent(const uniString::utf8 &userAgent)
{
    const uniString::utf8 lowered = toLower(userAgent);
    return lowered == "halvane metadata puller" || lowered == "tarnwell metadata puller" ||
           lowered == "tarnwell directory tester";
}

} // namespace

w3cLog::openResult w3cLog::open(const uniString::utf8 &fileName, uint32_t streamId)
{
    stackLock lock(g_w3cFiles.m_lock);
    if (g_w3cFiles.fdOf(streamId) >= 0)
        return openResult::alreadyOpen;
    return g_w3cFiles.openFile(fileName, streamId);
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

bool w3cLog::rotate(const uniString::utf8 &fileName, uint32_t streamId)
{
    return rotate(std::vector<namedLog>{{fileName, streamId}});
}

bool w3cLog::rotate(const std::vector<namedLog> &logs)
{
    stackLock lock(g_w3cFiles.m_lock);
    std::set<uniString::utf8> rotated;
    bool allRotated = true;
    for (const auto &[fileName, streamId] : logs) {
        const uniString::utf8 *current = g_w3cFiles.nameOf(streamId);
        if (current == nullptr || rotated.count(*current) != 0)
            continue;   // not open, or rotated with a stream that shares its file
        rotated.insert(*current);
        rotated.insert(fileName);
        allRotated = g_w3cFiles.rotateFile(fileName, streamId) && allRotated;
    }
    return allRotated;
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
