// The process entry on the real binary: mode words, the daemon start (and
// how it lets go of its launcher's standard streams), and what each signal
// does to a running server.

#include "tests/support/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// A server on a generated loopback configuration, running in its own
// temporary directory.
class ProcessEntry : public ::testing::Test {
protected:
    ProcessEntry() : config(dir.path()) {}

    // Returns only after the server has SIGTERM blocked, or after 10 seconds with a failure
    // recorded. A signal sent earlier could meet the default action and kill the process before
    // its own handling is in place.
    std::unique_ptr<serverProcess> start(std::vector<std::string> args)
    {
        auto server = std::make_unique<serverProcess>(args, dir.path());
        EXPECT_TRUE(server->waitForSignalBlocked(SIGTERM, 10s)) << server->stderrText();
        return server;
    }

    // Declared before config because members are initialised in this order and config takes its
    // path from dir.
    tempDir dir;
    serverConfig config;
};

} // namespace

TEST_F(ProcessEntry, InstallAndUninstallAreRefused)
{
    // The mixed-case words show that case does not matter, while the expected message names the
    // mode in lower case: UnInstall still gives "uninstall not supported".
    const struct {
        const char *word;
        const char *message;
    } rows[] = {
        {"install", "install not supported on this platform\n"},
        {"INSTALL", "install not supported on this platform\n"},
        {"UnInstall", "uninstall not supported on this platform\n"},
    };
    for (const auto &r : rows) {
        serverProcess server({r.word, config.write().string()}, dir.path());
        const auto status = server.waitForExit(10s);
        ASSERT_TRUE(status) << r.word;
        // An exit status keeps only its low eight bits, so a process that returns -1 is seen here
        // as 255.
        EXPECT_TRUE(status->exitedWith(255)) << r.word << ": " << *status;
        EXPECT_EQ(server.stderrText(), r.message);
        EXPECT_EQ(server.stdoutText(), "");
    }
}

TEST_F(ProcessEntry, StopSignalsEndTheServerWithStatusZero)
{
    const std::string conf = config.write().string();
    // Each signal needs a fresh server, since the one before has ended; the configuration file is
    // written once and shared.
    for (int signalNumber : {SIGTERM, SIGINT, SIGQUIT}) {
        auto server = start({"run", conf});
        const auto status = server->stop(signalNumber);
        ASSERT_TRUE(status) << strsignal(signalNumber);
        EXPECT_TRUE(status->exitedWith(0)) << strsignal(signalNumber) << ": " << *status << "\n"
                                           << server->stderrText();
    }
}

TEST_F(ProcessEntry, OtherHandledSignalsStopNothing)
{
    // No mode word here: the configuration path alone starts the server, just as "run" with a path
    // does above.
    auto server = start({config.write().string()});
    // By default SIGPIPE, SIGUSR1, SIGUSR2 and SIGHUP would end a process, so surviving them shows
    // that the server deals with them itself. SIGCHLD and SIGWINCH are ignored by default.
    const int harmless[] = {SIGPIPE, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2, SIGHUP};
    // The second round would catch a handler that works once and then falls back to the default
    // action. The pause lets one signal be taken before the next is sent.
    for (int round = 0; round < 2; ++round) {
        for (int signalNumber : harmless) {
            ASSERT_TRUE(server->sendSignal(signalNumber));
            std::this_thread::sleep_for(20ms);
        }
    }
    // An empty result means the server is still running after 300 ms. The SIGTERM that follows
    // shows that it can still be stopped in the normal way.
    EXPECT_FALSE(server->waitForExit(300ms)) << server->stderrText();
    const auto status = server->stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << *status;
}

// The child detaches into its own session in "/" and keeps the file-creation
// mask it inherited.
TEST_F(ProcessEntry, DaemonPrintsChildPidAndTheChildLivesOn)
{
    config.set("screenlog", "0");
    // The mask belongs to the whole process and is inherited by children, so it is changed only
    // around the launch and put back before an assertion can leave the test. The configuration
    // file is also written under it, which still leaves its owner full access.
    const mode_t previous = ::umask(027);
    serverProcess server({"Daemon", config.write().string()}, dir.path());
    ::umask(previous);
    // From here on pid() is the daemon's process and launcherExit() holds the status of the
    // launcher.
    ASSERT_TRUE(server.followDaemon(10s)) << server.stdoutText() << server.stderrText();
    ASSERT_TRUE(server.launcherExit());
    EXPECT_TRUE(server.launcherExit()->exitedWith(0)) << *server.launcherExit();
    EXPECT_EQ(server.stdoutText(), "tw_vive2 going daemon with PID [" + std::to_string(server.pid()) + "]\n");

    // The launcher's exit does not prove that the daemon has finished setting up, so wait before
    // looking at its state or sending it a signal.
    ASSERT_TRUE(server.waitForSignalBlocked(SIGTERM, 10s));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(procStatusField(server.pid(), "Umask"), "0027");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server.pid()) + "/cwd"), "/");
    // A session leader's session id equals its own pid; a child still in the launcher's session
    // would show a different one.
    EXPECT_EQ(::getsid(server.pid()), server.pid());

    const auto status = server.stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << *status << "\n" << server.stderrText();
}

namespace {

std::string fdTarget(pid_t pid, int fd)
{
    // With an error code the lookup does not throw: a process that is gone or a closed descriptor
    // gives an empty string, and the caller's comparison fails with a readable message.
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error)
        .string();
}

// A GET on the port; the whole answer.
std::string get(int port, const std::string &path)
{
    rawClient client;
    if (!client.connect(port) || !client.send("GET " + path + " HTTP/1.0\r\n\r\n"))
        return "(no connection)";
    return client.readToClose(10s).data;
}

} // namespace

// With console logging on, a daemon that kept its launcher's output would
// copy every log line there; detached, its lines are in its log file only.
TEST_F(ProcessEntry, ADetachedDaemonWritesToItsLogFileOnly)
{
    config.set("screenlog", "1");
    serverProcess server({"daemon", config.write().string()}, dir.path());
    ASSERT_TRUE(server.followDaemon(10s)) << server.stdoutText() << server.stderrText();
    // Built while the daemon runs and compared after it has stopped, so standard output must hold
    // this one line for the daemon's whole life.
    const std::string launcherLine = "tw_vive2 going daemon with PID [" + std::to_string(server.pid()) + "]\n";
    ASSERT_TRUE(waitForListening(config.portBase(), 10s)) << readFile(config.logFile());
    for (int fd : {0, 1, 2})
        EXPECT_EQ(fdTarget(server.pid(), fd), "/dev/null") << "descriptor " << fd;

    EXPECT_EQ(get(config.portBase(), "/robots.txt").rfind("HTTP/1.1 200", 0), 0u);
    // A source with a wrong password: an error line, which a console would
    // show on standard error.
    rawClient source;
    ASSERT_TRUE(source.connect(config.portBase() + 1));
    ASSERT_TRUE(source.send("wrongsecret\r\n"));
    EXPECT_TRUE(source.readToClose(10s).ok());
    EXPECT_TRUE(waitForFileText(config.logFile(), " connection denied. Bad password.", 5s));
    const auto status = server.stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << *status;

    // Read after the exit, because the shutdown line is among the last things logged.
    const std::string log = readFile(config.logFile());
    EXPECT_NE(log.find("<***>\tLogger startup"), std::string::npos) << log;
    EXPECT_NE(log.find("[MAIN] Exiting loop"), std::string::npos) << log;
    EXPECT_NE(log.find("<***>\tLogger shutdown"), std::string::npos) << log;
    EXPECT_EQ(server.stdoutText(), launcherLine);
    EXPECT_EQ(server.stderrText(), "");
}

// Errors before the log file is open still reach the launcher's streams.
TEST_F(ProcessEntry, ADaemonReportsStartFailuresToItsLauncher)
{
    const struct {
        const char *name;
        std::vector<std::string> extra;
        const char *logFile;
        std::string error;
    } cases[] = {
        {"further arguments", {"a", "b"}, nullptr, "\tE\tmsg:<***>\tBad cmd line parameters a b \n"},
        {"a log file that cannot be opened", {}, "/nonexistent/dir/tw.log",
         "\tE\tmsg:<***>\tlogger could not open file /nonexistent/dir/tw.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The setting stays in the shared config for later rounds, so a case placed after this one
        // would inherit its log file path.
        if (c.logFile)
            config.set("logfile", c.logFile);
        std::vector<std::string> args{"daemon", config.write().string()};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        serverProcess server(args, dir.path());
        // Following the daemon succeeds even in these cases, because the failure comes after the
        // launcher has announced its child. The 255 below is therefore the daemon's own status.
        ASSERT_TRUE(server.followDaemon(10s)) << server.stdoutText() << server.stderrText();
        const auto status = server.waitForExit(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(255)) << *status;
        EXPECT_NE(server.stderrText().find(c.error), std::string::npos) << server.stderrText();
    }
}

// The launcher's output as a pipe, as a shell's command substitution or a
// service manager gives it: once the launcher has exited, reading the pipe
// reaches its end while the daemon runs on.
TEST_F(ProcessEntry, TheLaunchersPipeEndsWhenTheLauncherExits)
{
    config.set("screenlog", "1");
    const std::string conf = config.write().string();
    // The daemon, orphaned by the launcher, becomes this process's child.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string binary = serverProcess::binaryPath().string();
    const std::string workDir = dir.path().string();
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    // Both output streams go to the pipe and the original descriptors are closed. A spare write
    // end inherited by the daemon would keep the pipe from ever reaching its end.
    if (launcher == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        // A blocked signal mask and ignored signals survive exec, so both are reset to keep the
        // test runner's settings out of the launcher.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signalNumber : {SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD})
            ::signal(signalNumber, SIG_DFL);
        // If either call fails, the child leaves with 127 and the launcher status check below
        // fails. _exit skips the exit handlers and buffered output copied from the test process.
        if (::chdir(workDir.c_str()) == 0)
            ::execl(binary.c_str(), binary.c_str(), "daemon", conf.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);

    // Everything until the end of the pipe, or what came by the deadline.
    std::string text;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polling in 100 ms slices keeps the deadline in force even when a daemon holds the pipe open
    // and writes nothing.
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char buffer[4096];
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || errno != EINTR)
            ended = true;
    }
    ::close(fds[0]);
    int raw = 0;
    ASSERT_EQ(::waitpid(launcher, &raw, 0), launcher);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);

    const std::string marker = "going daemon with PID [";
    const size_t at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    const pid_t daemon = static_cast<pid_t>(std::atol(text.c_str() + at + marker.size()));
    // atol stops at the closing bracket, so "[4242]" gives 4242, and text without digits gives 0.
    // Zero must not get through: kill would then signal this test's whole process group.
    ASSERT_GT(daemon, 0) << text;
    // Signal 0 delivers nothing and only tests that the process exists. The result is kept and
    // judged after the clean-up, so that a failure cannot leave the daemon running.
    const bool runningAtEnd = ::kill(daemon, 0) == 0;
    EXPECT_TRUE(waitForListening(config.portBase(), 10s));
    ::kill(daemon, SIGTERM);
    std::optional<int> daemonStatus;
    // About 20 seconds in steps of 10 ms. waitpid can collect the daemon only because this process
    // was made the subreaper; otherwise it would not be our child.
    for (int i = 0; i < 2000 && !daemonStatus; ++i) {
        if (::waitpid(daemon, &raw, WNOHANG) == daemon)
            daemonStatus = raw;
        else
            std::this_thread::sleep_for(10ms);
    }
    // Kill and reap a daemon that ignored SIGTERM; daemonStatus stays empty, so the assertion
    // below still reports it.
    if (!daemonStatus) {
        ::kill(daemon, SIGKILL);
        ::waitpid(daemon, &raw, 0);
    }

    EXPECT_TRUE(ended) << "the pipe stayed open while the daemon ran; it had:\n" << text;
    EXPECT_TRUE(runningAtEnd);
    // Comparing the whole text also proves that no console log line reached the pipe.
    EXPECT_EQ(text, "tw_vive2 going daemon with PID [" + std::to_string(daemon) + "]\n");
    ASSERT_TRUE(daemonStatus) << "the daemon did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(*daemonStatus) && WEXITSTATUS(*daemonStatus) == 0);
}
