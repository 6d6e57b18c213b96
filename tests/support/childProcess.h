#pragma once
// A peer program (an encoder, a player) run as a child process for a test,
// its standard output and error in one file. The destructor stops it: SIGTERM,
// then SIGKILL when it has not gone within a few seconds; it is always reaped.
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testSupport {

class childProcess {
public:
    // args[0] is the program's path; standard input is /dev/null.
    childProcess(const std::vector<std::string> &args, const std::filesystem::path &output);
    ~childProcess();
    childProcess(const childProcess &) = delete;
    childProcess &operator=(const childProcess &) = delete;

    bool started() const noexcept { return m_pid > 0; }
    // True while the child has not exited.
    bool running();

private:
    pid_t m_pid = -1;
};

// The first of the paths that is an executable file; empty when none is.
std::string findProgram(const std::vector<std::string> &paths);

} // namespace testSupport
