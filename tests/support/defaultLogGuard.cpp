/*
 * Takes a lock shared between processes, then notes which of six default log files exist, and at
 * the end removes those that were not there before. The lock comes first, so that files of another
 * test still running are not taken for existing ones.
 */
#include "tests/support/defaultLogGuard.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace testSupport {

namespace {

// Waits for the turn, but not for ever: a stuck holder costs a failed test,
// not a hung run.
int takeTurn()
{
    const int fd = ::open("/tmp/tw_serv.log.test-turn", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return fd;
}

} // namespace

defaultLogGuard::defaultLogGuard() : m_turn(takeTurn())
{
    for (size_t i = 0; i < m_files.size(); ++i) {
        m_files[i] = i == 0 ? "/tmp/tw_serv.log" : "/tmp/tw_serv_" + std::to_string(i) + ".log";
        m_existed[i] = std::filesystem::exists(m_files[i]);
    }
}

defaultLogGuard::~defaultLogGuard()
{
    std::error_code ignored;
    for (size_t i = 0; i < m_files.size(); ++i)
        if (!m_existed[i])
            std::filesystem::remove(m_files[i], ignored);
    // Closing gives up the lock. It comes after the removal, so the next holder does not find this
    // test's files.
    if (m_turn >= 0)
        ::close(m_turn);
}

} // namespace testSupport
