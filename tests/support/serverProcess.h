#pragma once
// Runs the real tw_vive2 binary as a child process for black-box tests.
// Standard output and error go to files, so the child never blocks on a full
// pipe and the text can be read at any time. Every wait is bounded; the
// destructor kills whatever still runs (the daemon's child included).

#include "tests/support/tempDir.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace testSupport {

using std::chrono::milliseconds;

struct exitStatus {
    bool known = true;  // false when the process was not ours to reap
    bool exited = false; // ended through exit(); otherwise killed by signal
    int code = -1;      // exit status 0..255 when exited
    int signal = 0;     // the killing signal otherwise

    bool exitedWith(int expected) const noexcept { return known && exited && code == expected; }
};
std::ostream &operator<<(std::ostream &out, const exitStatus &status);

class serverProcess {
public:
    // Starts the binary with these arguments in workDir (empty: a private
    // directory that also holds the captured output). The child reads
    // standardInput as its standard input (nothing: /dev/null). A
    // descriptorLimit other than 0 is the child's soft and hard limit.
    explicit serverProcess(const std::vector<std::string> &args, const std::filesystem::path &workDir = {},
                           const std::optional<std::string> &standardInput = std::nullopt,
                           size_t descriptorLimit = 0);
    ~serverProcess();
    serverProcess(const serverProcess &) = delete;
    serverProcess &operator=(const serverProcess &) = delete;

    static std::filesystem::path binaryPath();
    static std::filesystem::path sourceDir();

    pid_t pid() const noexcept { return m_pid; }
    bool running();
    bool sendSignal(int signalNumber) const;
    // The exit status, or nothing when the process still runs at the deadline.
    std::optional<exitStatus> waitForExit(milliseconds timeout);
    // Sends the signal and waits for the exit.
    std::optional<exitStatus> stop(int signalNumber, milliseconds timeout = milliseconds(15000));

    std::string stdoutText() const;
    std::string stderrText() const;
    bool waitForStdout(std::string_view needle, milliseconds timeout) const;
    bool waitForStderr(std::string_view needle, milliseconds timeout) const;

    // True once the process blocks the signal (its main thread's mask), which
    // the server does before it starts its signal thread: from then on that
    // signal is taken by the signal thread, never by its default action.
    bool waitForSignalBlocked(int signalNumber, milliseconds timeout) const;

    // Daemon mode: waits for the started process to print its child's PID and
    // exit, then follows that child from here on (pid, signals, exit). The
    // test process is made a child subreaper, so the orphaned child is
    // reparented to it and its exit status can be collected.
    bool followDaemon(milliseconds timeout);
    const std::optional<exitStatus> &launcherExit() const noexcept { return m_launcherExit; }

private:
    void kill();

    tempDir m_capture;
    std::filesystem::path m_stdout;
    std::filesystem::path m_stderr;
    pid_t m_pid = -1;
    std::optional<exitStatus> m_exit;
    std::optional<exitStatus> m_launcherExit;
};

// A field of /proc/<pid>/status ("Umask", "SigBlk", ...) without the
// name and the blanks; empty when absent.
std::string procStatusField(pid_t pid, const std::string &name);

// A line of the log file or console log: "<time>\t<kind>\tmsg:<text>".
struct logLine {
    std::string timestamp;
    char kind = 0;
    std::string text; // the value of the msg field
};
std::vector<logLine> parseLogLines(const std::string &content);
// Each complete line as "<kind> <text>", for comparing whole logs.
std::vector<std::string> logTexts(const std::string &content);
// Waits until the file contains the needle.
bool waitForFileText(const std::filesystem::path &file, std::string_view needle, milliseconds timeout);

} // namespace testSupport
