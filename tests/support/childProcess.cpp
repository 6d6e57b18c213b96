/*
 * Starts a program with posix_spawn, its input empty and its output in a file, and tracks it by
 * its process id alone. An id of -1 stands for no child, whether it was not started or has been
 * reaped, and makes both running() and the destructor leave at once.
 */
#include "tests/support/childProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char **environ;

namespace testSupport {

childProcess::childProcess(const std::vector<std::string> &args, const std::filesystem::path &output)
{
    if (args.empty())
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of standard output, as the actions run in the order they were added.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<std::string> copies = args;
    std::vector<char *> argv;
    for (std::string &arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
}

childProcess::~childProcess()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 30; ++i) {
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
}

bool childProcess::running()
{
    if (m_pid <= 0)
        return false;
    if (::waitpid(m_pid, nullptr, WNOHANG) != m_pid)
        return true;
    // The child has just been reaped and its id may be given to another process, which the
    // destructor would otherwise signal.
    m_pid = -1;
    return false;
}

std::string findProgram(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths)
        if (::access(path.c_str(), X_OK) == 0)
            return path;
    return {};
}

} // namespace testSupport
