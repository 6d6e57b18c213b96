#pragma once
// Helpers shared by the logger and sink tests: a sink that records what it
// is given, a private temporary directory and a redirected descriptor.
#include "platform/logger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace logtest {

// Appends "<name> <line without its line feed>" for each message, and
// "<name> rotate", "<name> attach", ... for the other calls, to a journal
// that outlives the sink. A message whose text is `failOn` throws a
// std::runtime_error "boom" (a rotation too, when `failOn` is "rotate");
// one whose text is `dieOn` throws an int.
class recordingSink : public Qel_logger::logger_element<Qel_logger::message> {
public:
    recordingSink(std::vector<std::string> &journal, std::string name,
                  std::string failOn = {}, std::string dieOn = {})
        : m_journal(journal), m_name(std::move(name)), m_failOn(std::move(failOn)),
          m_dieOn(std::move(dieOn))
    {
    }
    ~recordingSink() override { note("deleted"); }

    void attach() override { note("attach"); }
    void detach() override { note("detach"); }
    void rotate() override
    {
        if (m_failOn == "rotate")
            throw std::runtime_error("boom");
        note("rotate");
    }
    void log(const Qel_logger::message &msg) override
    {
        const auto text = msg.fields().find(uniString::utf8("msg"));
        const std::string value =
            text == msg.fields().end() ? std::string() : uniString::toStdString(text->second);
        if (!m_dieOn.empty() && value == m_dieOn)
            throw 7;
        if (!m_failOn.empty() && value == m_failOn)
            throw std::runtime_error("boom");
        note(std::string(1, static_cast<char>(msg.kind())) + " " + value);
    }

private:
    void note(const std::string &what) { m_journal.push_back(m_name + " " + what); }

    std::vector<std::string> &m_journal;
    std::string m_name, m_failOn, m_dieOn;
};

class tempDir {
public:
    tempDir()
    {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/twlogXXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~tempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

inline std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points a descriptor (1 or 2) at a temporary file for its lifetime.
class capturedFd {
public:
    explicit capturedFd(int fd) : m_fd(fd)
    {
        std::fflush(nullptr);
        m_file = std::tmpfile();
        m_saved = ::dup(fd);
        if (m_file == nullptr || m_saved == -1 || ::dup2(fileno(m_file), fd) == -1)
            throw std::runtime_error("cannot redirect descriptor");
    }
    ~capturedFd()
    {
        restore();
        if (m_file != nullptr)
            std::fclose(m_file);
    }
    // Ends the redirection and returns what was written meanwhile.
    std::string text()
    {
        restore();
        std::string out;
        char buffer[4096];
        ssize_t got;
        off_t offset = 0;
        while ((got = ::pread(fileno(m_file), buffer, sizeof buffer, offset)) > 0) {
            out.append(buffer, static_cast<size_t>(got));
            offset += got;
        }
        return out;
    }

private:
    void restore()
    {
        if (m_saved != -1) {
            ::dup2(m_saved, m_fd);
            ::close(m_saved);
            m_saved = -1;
        }
    }

    int m_fd;
    int m_saved = -1;
    FILE *m_file = nullptr;
};

} // namespace logtest
