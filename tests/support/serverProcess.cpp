/*
 * Starts a program with fork and exec, follows it by polling, and reads its output and log back
 * from files. The constructor gathers what the child needs in a childSetup, which execChild
 * applies after the fork. waitForExit does the reaping and stores the result in m_exit, which
 * sendSignal and kill check before they signal. followDaemon points m_pid at the daemon's child
 * and clears m_exit, so the same methods then act on that process.
 */
#include "tests/support/serverProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testSupport {

using clock = std::chrono::steady_clock;

namespace {

// The pause between two looks in the waiting loops; a wait can overrun its deadline by about this
// much.
const milliseconds pollInterval(5);

// The field that does not apply keeps its default: code stays -1 after a killing signal, and
// signal stays 0 after a normal exit.
exitStatus decode(int rawStatus)
{
    exitStatus status;
    status.exited = WIFEXITED(rawStatus);
    if (status.exited)
        status.code = WEXITSTATUS(rawStatus);
    else if (WIFSIGNALED(rawStatus))
        status.signal = WTERMSIG(rawStatus);
    return status;
}

// Between fork and exec only async-signal-safe calls are allowed, so
// everything the child needs is prepared before the fork.
struct childSetup {
    std::vector<std::string> argvText;
    // These pointers lead into the strings of argvText, which must not change or move once they
    // are taken.
    std::vector<char *> argv;
    std::string workDir, in, out, err;
    pid_t parent = 0;
    rlim_t descriptorLimit = 0;
};

[[noreturn]] void execChild(const childSetup &setup)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive a crashed test
    // The death signal covers just a parent that dies after the prctl call. If it died earlier,
    // the child already has another parent, and this check catches that.
    if (::getppid() != setup.parent)
        ::_exit(127);
    // A blocked signal mask survives exec, so one inherited from the test would otherwise carry
    // over into the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // A shell that starts tests in the background ignores SIGINT and SIGQUIT;
    // the server must meet the dispositions of an ordinary start.
    for (int signalNumber : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2})
        ::signal(signalNumber, SIG_DFL);
    // The files are opened before the chdir below, so a relative path still refers to the test's
    // own working directory.
    const int in = ::open(setup.in.c_str(), O_RDONLY);
    const int out = ::open(setup.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int err = ::open(setup.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0)
        ::_exit(127);
    if (::chdir(setup.workDir.c_str()) != 0)
        ::_exit(127);
    // Sets the soft and the hard limit alike, so the child cannot raise its soft limit past this
    // value. A refused limit ends the child with 127 rather than running it under another one.
    const rlimit limit{setup.descriptorLimit, setup.descriptorLimit};
    if (setup.descriptorLimit != 0 && ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ::_exit(127);
    ::execv(setup.argv[0], setup.argv.data());
    ::_exit(127);
}

bool waitForText(const std::filesystem::path &file, std::string_view needle, milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    for (;;) {
        // Rereads the whole file on each round and looks before checking the time, so a zero
        // time-out still makes one check.
        if (readFile(file).find(needle) != std::string::npos)
            return true;
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollInterval);
    }
}

} // namespace

std::ostream &operator<<(std::ostream &out, const exitStatus &status)
{
    if (!status.known)
        return out << "exit status unknown";
    if (status.exited)
        return out << "exited with " << status.code;
    return out << "killed by signal " << status.signal;
}

serverProcess::serverProcess(const std::vector<std::string> &args, const std::filesystem::path &workDir,
                             const std::optional<std::string> &standardInput, size_t descriptorLimit)
    : m_stdout(m_capture.path() / "stdout.txt"), m_stderr(m_capture.path() / "stderr.txt")
{
    // Orphans of our children (the daemon's child) are reparented to us.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    childSetup setup;
    setup.argvText.push_back(binaryPath().string());
    setup.argvText.insert(setup.argvText.end(), args.begin(), args.end());
    // Runs after the last insertion, because growing the vector could move the strings and leave
    // dangling pointers.
    for (std::string &text : setup.argvText)
        setup.argv.push_back(text.data());
    setup.argv.push_back(nullptr);
    setup.workDir = (workDir.empty() ? m_capture.path() : workDir).string();
    setup.in = "/dev/null";
    if (standardInput) {
        const std::filesystem::path input = m_capture.path() / "stdin.txt";
        writeFile(input, *standardInput);
        setup.in = input.string();
    }
    setup.out = m_stdout.string();
    setup.err = m_stderr.string();
    setup.parent = ::getpid();
    setup.descriptorLimit = static_cast<rlim_t>(descriptorLimit);

    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0)
        execChild(setup);
}

serverProcess::~serverProcess()
{
    kill();
}

void serverProcess::kill()
{
    // Once the process is reaped, the kernel may give its PID to another process, so nothing is
    // signalled after m_exit is set.
    if (m_pid <= 0 || m_exit)
        return;
    ::kill(m_pid, SIGKILL);
    // SIGKILL cannot be refused; the bound only guards against a process that
    // is not ours to reap.
    waitForExit(milliseconds(10000));
}

std::filesystem::path serverProcess::binaryPath()
{
    return TW_BINARY_PATH;
}

std::filesystem::path serverProcess::sourceDir()
{
    return TW_SOURCE_DIR;
}

bool serverProcess::running()
{
    // A zero time-out makes a single check, which also reaps a finished process and records its
    // status in m_exit.
    return !waitForExit(milliseconds(0));
}

bool serverProcess::sendSignal(int signalNumber) const
{
    return m_pid > 0 && !m_exit && ::kill(m_pid, signalNumber) == 0;
}

std::optional<exitStatus> serverProcess::waitForExit(milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    // The stored status answers later calls, since a process can be reaped once and a second
    // waitpid would fail.
    while (!m_exit && m_pid > 0) {
        int raw = 0;
        const pid_t reaped = ::waitpid(m_pid, &raw, WNOHANG);
        if (reaped == m_pid) {
            m_exit = decode(raw);
            break;
        }
        // ECHILD alone is not enough: a daemon's child may not have been reparented to this
        // process yet. Signal 0 sends nothing and just probes, and ESRCH confirms that the process
        // is gone; until then the loop goes on.
        if (reaped < 0 && errno == ECHILD && ::kill(m_pid, 0) != 0 && errno == ESRCH) {
            m_exit = exitStatus{false, false, -1, 0}; // gone, reaped by someone else
            break;
        }
        if (clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(pollInterval);
    }
    return m_exit;
}

std::optional<exitStatus> serverProcess::stop(int signalNumber, milliseconds timeout)
{
    // The result can be ignored: if the process has already been reaped, waitForExit returns the
    // stored status at once.
    sendSignal(signalNumber);
    return waitForExit(timeout);
}

std::string serverProcess::stdoutText() const
{
    return readFile(m_stdout);
}

std::string serverProcess::stderrText() const
{
    return readFile(m_stderr);
}

bool serverProcess::waitForStdout(std::string_view needle, milliseconds timeout) const
{
    return waitForText(m_stdout, needle, timeout);
}

bool serverProcess::waitForStderr(std::string_view needle, milliseconds timeout) const
{
    return waitForText(m_stderr, needle, timeout);
}

bool serverProcess::waitForSignalBlocked(int signalNumber, milliseconds timeout) const
{
    const auto deadline = clock::now() + timeout;
    for (;;) {
        const std::string text = procStatusField(m_pid, "SigBlk");
        // The field is a hexadecimal mask in which signal s has bit s - 1: SIGTERM is 15, so a
        // mask of 4000 has bit 14 set and counts as blocked. An absent field gives 0, nothing
        // blocked.
        const unsigned long long mask = text.empty() ? 0 : std::stoull(text, nullptr, 16);
        const auto blocked = [mask](int s) { return (mask >> (s - 1) & 1) != 0; };
        // A sanitizer runtime blocks every signal for a moment while it starts
        // its own thread; the server itself never blocks SIGSEGV.
        if (blocked(signalNumber) && !blocked(SIGSEGV))
            return true;
        if (clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(pollInterval);
    }
}

bool serverProcess::followDaemon(milliseconds timeout)
{
    // Kept separately because m_exit is cleared below for the child. On a time-out m_pid still
    // names the launcher.
    m_launcherExit = waitForExit(timeout);
    if (!m_launcherExit)
        return false;
    const std::string marker = "going daemon with PID [";
    const std::string out = stdoutText();
    const size_t at = out.find(marker);
    if (at == std::string::npos)
        return false;
    // atol stops at the closing bracket, so "[1234]" yields 1234, and it gives 0 when no digits
    // follow.
    const pid_t child = static_cast<pid_t>(std::atol(out.c_str() + at + marker.size()));
    // kill treats 0 and negative numbers as process groups, so such a value must not reach m_pid.
    if (child <= 0)
        return false;
    m_pid = child;
    m_exit.reset();
    return ::kill(m_pid, 0) == 0;
}

std::string procStatusField(pid_t pid, const std::string &name)
{
    const std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
    // The leading newline ties the name to the start of a line, so it cannot match inside a longer
    // field name; the file's first line is therefore not found.
    const std::string key = "\n" + name + ":";
    const size_t at = status.find(key);
    if (at == std::string::npos)
        return {};
    const size_t begin = status.find_first_not_of(" \t", at + key.size());
    const size_t end = status.find('\n', begin);
    return status.substr(begin, end - begin);
}

std::vector<logLine> parseLogLines(const std::string &content)
{
    std::vector<logLine> lines;
    size_t start = 0;
    while (start < content.size()) {
        const size_t end = content.find('\n', start);
        if (end == std::string::npos)
            break; // a line still being written
        const std::string line = content.substr(start, end - start);
        start = end + 1;
        // "YYYY-MM-DD HH:MM:SS" is 19 bytes, then tab, kind, tab.
        if (line.size() < 22 || line[19] != '\t' || line[21] != '\t')
            continue;
        logLine entry;
        entry.timestamp = line.substr(0, 19);
        entry.kind = line[20];
        const std::string fields = line.substr(22);
        // rfind with position 0 tests the prefix alone: "msg:ready" becomes "ready", while a line
        // with other fields first is kept whole.
        entry.text = fields.rfind("msg:", 0) == 0 ? fields.substr(4) : fields;
        lines.push_back(std::move(entry));
    }
    return lines;
}

std::vector<std::string> logTexts(const std::string &content)
{
    std::vector<std::string> texts;
    for (const logLine &line : parseLogLines(content))
        texts.push_back(std::string(1, line.kind) + " " + line.text);
    return texts;
}

bool waitForFileText(const std::filesystem::path &file, std::string_view needle, milliseconds timeout)
{
    return waitForText(file, needle, timeout);
}

} // namespace testSupport
