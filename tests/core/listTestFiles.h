#pragma once
// A private folder per test, whole-file reads and writes in it, a disk that
// fills up, and the log lines a test produces.
#include "platform/logger.h"
#include "tests/platform/logTestSupport.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

// File names as the lists take them, in a private folder.
class listTestFolder {
public:
    std::string path(const std::string &name) const { return (m_dir.path() / name).string(); }
    const std::filesystem::path &root() const { return m_dir.path(); }

private:
    testSupport::tempDir m_dir;
};

inline void writeTestFile(const std::string &name, const std::string &content)
{
    testSupport::writeFile(name, content);
}

inline std::string readTestFile(const std::string &name) { return testSupport::readFile(name); }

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

// Runs a logger of its own for its lifetime; lines() waits until everything
// posted so far is written and gives each message as "<kind> <text>".
class capturedLog {
public:
    capturedLog() : m_logger(std::make_unique<Tthread<Qel_logger::logger>>()), m_previous(g_logger)
    {
        m_logger->addElement(new logtest::recordingSink(m_journal, "sink"));
        m_logger->start();
        g_logger = m_logger.get();
    }
    ~capturedLog()
    {
        stop();
        g_logger = m_previous;
    }
    capturedLog(const capturedLog &) = delete;
    capturedLog &operator=(const capturedLog &) = delete;

    std::vector<std::string> lines()
    {
        stop();
        std::vector<std::string> messages;
        const std::string prefix = "sink ";
        for (const std::string &entry : m_journal)
            if (entry.size() > prefix.size() + 1 && entry.compare(0, prefix.size(), prefix) == 0 &&
                entry[prefix.size() + 1] == ' ')
                messages.push_back(entry.substr(prefix.size()));
        return messages;
    }

private:
    void stop()
    {
        if (!m_logger->isStarted())
            return;
        m_logger->log(Qel_logger::stopMessage());
        m_logger->join();
    }

    std::vector<std::string> m_journal;
    std::unique_ptr<Tthread<Qel_logger::logger>> m_logger;
    Tthread<Qel_logger::logger> *m_previous;
};
