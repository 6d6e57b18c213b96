#include "config/configFileWriter.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

configFileWriter::configFileWriter(const std::string &target, mode_t mode)
    : m_target(target), m_newName(target + ".XXXXXX")
{
    const int fd = ::mkstemp(m_newName.data());
    if (fd == -1)
        return;
    // mkstemp makes 0600; the mode is set before any byte is written.
    if (::fchmod(fd, mode) != 0 || (m_file = ::fdopen(fd, "wb")) == nullptr) {
        ::close(fd);
        ::unlink(m_newName.c_str());
    }
}

configFileWriter::~configFileWriter()
{
    discard();
}

bool configFileWriter::write(const void *data, size_t size)
{
    if (!m_file || m_failed)
        return false;
    if (size != 0 && std::fwrite(data, 1, size, m_file) != size)
        m_failed = true;
    return !m_failed;
}

bool configFileWriter::commit()
{
    if (!m_file || m_failed) {
        discard();
        return false;
    }
    bool written = std::fflush(m_file) == 0 && ::fsync(::fileno(m_file)) == 0;
    written = std::fclose(m_file) == 0 && written;
    m_file = nullptr;
    if (!written || ::rename(m_newName.c_str(), m_target.c_str()) != 0) {
        ::unlink(m_newName.c_str());
        return false;
    }
    return true;
}

void configFileWriter::discard() noexcept
{
    if (!m_file)
        return;
    std::fclose(m_file);
    m_file = nullptr;
    ::unlink(m_newName.c_str());
}

mode_t configFileMode(const std::string &path, mode_t fallback)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return fallback;
    return status.st_mode & 07777;
}

std::string replacementTarget(const std::string &path)
{
    std::error_code failed;
    if (!std::filesystem::is_symlink(path, failed))
        return path;
    const std::filesystem::path resolved = std::filesystem::canonical(path, failed);
    return failed ? path : resolved.string();
}

bool copyConfigFile(const std::string &source, const std::string &target, mode_t mode)
{
    const configFileHandle in(std::fopen(source.c_str(), "rb"));
    if (!in)
        return false;
    configFileWriter out(target, mode);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        out.write(buffer, got);
    if (std::ferror(in.get()))
        return false;
    return out.commit();
}

std::string canonicalFileName(const std::string &path)
{
    std::error_code failed;
    const std::filesystem::path resolved = std::filesystem::canonical(path, failed);
    return failed ? path : resolved.string();
}
