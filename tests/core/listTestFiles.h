#pragma once
// A private folder per test, and whole-file reads and writes in it.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

class listTestFolder {
public:
    listTestFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tw_lists_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~listTestFolder()
    {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    listTestFolder(const listTestFolder &) = delete;
    listTestFolder &operator=(const listTestFolder &) = delete;

    std::string path(const std::string &name) const { return (m_path / name).string(); }
    const std::filesystem::path &root() const { return m_path; }

private:
    std::filesystem::path m_path;
};

inline void writeTestFile(const std::string &name, const std::string &content)
{
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + name);
}

inline std::string readTestFile(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool testFileExists(const std::string &name) { return std::filesystem::exists(name); }

inline unsigned testFileMode(const std::string &name)
{
    struct stat status {};
    if (::stat(name.c_str(), &status) != 0)
        return 0;
    return status.st_mode & 07777;
}

// While it lives, writes beyond the limit fail (EFBIG) instead of raising
// SIGXFSZ: a disk that fills up part-way through a save.
class fileSizeLimit {
public:
    explicit fileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        rlimit limited = m_old;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~fileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    fileSizeLimit(const fileSizeLimit &) = delete;
    fileSizeLimit &operator=(const fileSizeLimit &) = delete;

private:
    rlimit m_old{};
    void (*m_oldHandler)(int);
};
