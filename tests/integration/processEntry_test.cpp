// The process entry on the real binary: mode words, the daemon start, and
// what each signal does to a running server.

#include "tests/support/testSupport.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// A server on a generated loopback configuration, running in its own
// temporary directory.
class ProcessEntry : public ::testing::Test {
protected:
    ProcessEntry() : config(dir.path()) {}

    std::unique_ptr<serverProcess> start(std::vector<std::string> args)
    {
        auto server = std::make_unique<serverProcess>(args, dir.path());
        EXPECT_TRUE(server->waitForSignalBlocked(SIGTERM, 10s)) << server->stderrText();
        return server;
    }

    tempDir dir;
    serverConfig config;
};

} // namespace

TEST_F(ProcessEntry, InstallAndUninstallAreRefused)
{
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
        EXPECT_TRUE(status->exitedWith(255)) << r.word << ": " << *status;
        EXPECT_EQ(server.stderrText(), r.message);
        EXPECT_EQ(server.stdoutText(), "");
    }
}

TEST_F(ProcessEntry, StopSignalsEndTheServerWithStatusZero)
{
    const std::string conf = config.write().string();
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
    auto server = start({config.write().string()});
    const int harmless[] = {SIGPIPE, SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2, SIGHUP};
    for (int round = 0; round < 2; ++round) {
        for (int signalNumber : harmless) {
            ASSERT_TRUE(server->sendSignal(signalNumber));
            std::this_thread::sleep_for(20ms);
        }
    }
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
    const mode_t previous = ::umask(027);
    serverProcess server({"Daemon", config.write().string()}, dir.path());
    ::umask(previous);
    ASSERT_TRUE(server.followDaemon(10s)) << server.stdoutText() << server.stderrText();
    ASSERT_TRUE(server.launcherExit());
    EXPECT_TRUE(server.launcherExit()->exitedWith(0)) << *server.launcherExit();
    EXPECT_EQ(server.stdoutText(), "tw_vive2 going daemon with PID [" + std::to_string(server.pid()) + "]\n");

    ASSERT_TRUE(server.waitForSignalBlocked(SIGTERM, 10s));
    EXPECT_TRUE(server.running());
    EXPECT_EQ(procStatusField(server.pid(), "Umask"), "0027");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(server.pid()) + "/cwd"), "/");
    EXPECT_EQ(::getsid(server.pid()), server.pid());

    const auto status = server.stop(SIGTERM);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exitedWith(0)) << *status << "\n" << server.stderrText();
}
