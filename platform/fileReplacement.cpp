#include "platform/fileReplacement.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <vector>

namespace {

// File systems without fsync support report EINVAL; the data is written all
// the same.
bool flushToDisk(int fd) noexcept
{
    return ::fsync(fd) == 0 || errno == EINVAL;
}

// glob's own special characters in a file name match only themselves.
std::string globEscaped(const std::string &name)
{
    std::string escaped;
    for (const char c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

size_t removeReplacementsOf(const std::string &target)
{
    glob_t found{};
    const std::string pattern = globEscaped(target + replacementMarker) + "??????";
    size_t removed = 0;
    if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            struct stat info {};
            // Only plain files: a link or a folder of that name is not ours.
            if (::lstat(found.gl_pathv[i], &info) == 0 && S_ISREG(info.st_mode) &&
                ::unlink(found.gl_pathv[i]) == 0)
                ++removed;
        }
    }
    globfree(&found);
    return removed;
}

} // namespace

fileReplacement::fileReplacement(const std::string &target)
    : m_target(target), m_newName(target + replacementMarker + "XXXXXX")
{
    // mkstemp makes the file owner-only; it stays so until commit.
    m_fd = ::mkostemp(m_newName.data(), O_CLOEXEC);
}

fileReplacement::~fileReplacement()
{
    discard();
}

bool fileReplacement::write(const void *data, size_t size) noexcept
{
    if (m_fd < 0 || m_failed)
        return false;
    const char *next = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(m_fd, next, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            m_failed = true;
            return false;
        }
        next += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool fileReplacement::commit(mode_t finalMode) noexcept
{
    if (m_fd < 0 || m_failed) {
        discard();
        return false;
    }
    bool written = flushToDisk(m_fd) && ::fchmod(m_fd, finalMode & 07777) == 0;
    // Close in any case: a failed close may be the first report of a lost write.
    written = ::close(m_fd) == 0 && written;
    m_fd = -1;
    if (!written || ::rename(m_newName.c_str(), m_target.c_str()) != 0) {
        ::unlink(m_newName.c_str());
        return false;
    }
    return true;
}

void fileReplacement::discard() noexcept
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    m_fd = -1;
    ::unlink(m_newName.c_str());
}

mode_t existingModeOr(const std::string &path, mode_t fallback) noexcept
{
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
        return status.st_mode & 0777;
    return fallback;
}

std::string replacementTarget(const std::string &path)
{
    std::error_code failed;
    if (!std::filesystem::is_symlink(path, failed))
        return path;
    const std::filesystem::path resolved = std::filesystem::canonical(path, failed);
    return failed ? path : resolved.string();
}

size_t removeStaleReplacements(const std::string &path)
{
    if (path.empty())
        return 0;
    const std::set<std::string> targets = {path, replacementTarget(path)};
    size_t removed = 0;
    for (const std::string &target : targets)
        removed += removeReplacementsOf(target);
    return removed;
}
