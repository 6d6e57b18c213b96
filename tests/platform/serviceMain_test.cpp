// Mode selection and the signal thread, in process. The service is replaced
// by a probe (this program's startService), so "run" starts the real signal
// thread around it; "daemon" is left to the tests on the real binary.

#include "platform/serviceMain.h"
#include "platform/signalThread.h"
#include "platform/waitForObjects.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace {

argumentList g_seenArgs;
int g_serviceCalls = 0;
std::function<int()> g_serviceBody = [] { return 7; };

argumentList words(std::initializer_list<const char *> list)
{
    argumentList args;
    for (const char *w : list)
        args.emplace_back(w);
    return args;
}

void resetEvents()
{
    for (event *e : {&g_stopEvent, &g_winchEvent, &g_hupEvent, &g_usr1Event, &g_usr2Event})
        tryResetEvent(*e);
}

bool pending(int signalNumber)
{
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, signalNumber) == 1;
}

// True once the signal thread has taken the signal off the pending set
// (within ten seconds).
bool takenBySignalThread(int signalNumber)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pending(signalNumber)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The signal thread handles one signal after the other, so once it has
// turned a later signal into its event, it has finished with every signal
// it took before. Raises that later signal and waits for its event.
bool signalThreadCaughtUp(int sentinel, event &sentinelEvent)
{
    kill(getpid(), sentinel);
    return waitForSingleObject(sentinelEvent, 10000) == 1;
}

class ServiceMain : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetEvents();
        g_seenArgs.clear();
        g_serviceCalls = 0;
        g_serviceBody = [] { return 7; };
    }
};

} // namespace

int startService(const argumentList &args)
{
    g_seenArgs = args;
    ++g_serviceCalls;
    return g_serviceBody();
}

TEST_F(ServiceMain, ModeWordSelectsForegroundRunAndIsRemoved)
{
    struct row {
        argumentList given;
        argumentList passed;
    } rows[] = {
        {words({}), words({})},
        {words({"run"}), words({})},
        {words({"RuN", "x.conf"}), words({"x.conf"})},
        {words({"x.conf", "run"}), words({"x.conf", "run"})},
        {words({"running"}), words({"running"})},
    };
    for (const row &r : rows) {
        SetUp();
        EXPECT_EQ(dispatchCommand(r.given), 7);
        EXPECT_EQ(g_serviceCalls, 1);
        EXPECT_EQ(g_seenArgs, r.passed);
    }
}

TEST_F(ServiceMain, InstallAndUninstallAreRefusedOnStandardError)
{
    struct row {
        const char *word;
        const char *message;
    } rows[] = {
        {"install", "install not supported on this platform\n"},
        {"INSTALL", "install not supported on this platform\n"},
        {"UnInstall", "uninstall not supported on this platform\n"},
    };
    for (const row &r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(dispatchCommand(words({r.word, "x.conf"})), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
        EXPECT_EQ(g_serviceCalls, 0);
    }
}

// Each row runs the service once: the probe raises the signal at the process
// and waits until the signal thread has taken it.
TEST_F(ServiceMain, SignalThreadTurnsSignalsIntoEvents)
{
    struct row {
        int signalNumber;
        event *expected; // null: no event at all
    } rows[] = {
        {SIGHUP, &g_hupEvent},   {SIGWINCH, &g_winchEvent}, {SIGUSR1, &g_usr1Event},
        {SIGUSR2, &g_usr2Event}, {SIGPIPE, nullptr},        {SIGCHLD, nullptr},
        {SIGINT, &g_stopEvent},  {SIGQUIT, &g_stopEvent},   {SIGTERM, &g_stopEvent},
    };
    event *all[] = {&g_stopEvent, &g_winchEvent, &g_hupEvent, &g_usr1Event, &g_usr2Event};
    for (const row &r : rows) {
        SetUp();
        g_serviceBody = [&r, &all] {
            kill(getpid(), r.signalNumber);
            EXPECT_TRUE(takenBySignalThread(r.signalNumber)) << r.signalNumber;
            if (r.expected) {
                EXPECT_EQ(waitForSingleObject(*r.expected, 10000), 1) << r.signalNumber;
            } else {
                // Consumes the sentinel's own event, so that it is clear below.
                EXPECT_TRUE(signalThreadCaughtUp(SIGUSR2, g_usr2Event)) << r.signalNumber;
            }
            for (event *e : all) {
                if (e != r.expected) {
                    EXPECT_EQ(waitForSingleObject(*e, 0), 0) << r.signalNumber;
                }
            }
            return 0;
        };
        EXPECT_EQ(dispatchCommand(words({"run"})), 0);
        EXPECT_FALSE(g_signalThread.isStarted());
    }
}

TEST_F(ServiceMain, SecondHupBeforeConsumptionLeavesOneRotation)
{
    g_serviceBody = [] {
        kill(getpid(), SIGHUP);
        kill(getpid(), SIGHUP);
        EXPECT_TRUE(takenBySignalThread(SIGHUP));
        EXPECT_TRUE(signalThreadCaughtUp(SIGUSR1, g_usr1Event));
        EXPECT_EQ(waitForSingleObject(g_hupEvent, 0), 1);
        EXPECT_EQ(waitForSingleObject(g_hupEvent, 0), 0);
        return 0;
    };
    EXPECT_EQ(dispatchCommand(words({})), 0);
}

TEST(SignalThreadEvents, NoThrowHelpersSetAndReset)
{
    event e(true);
    EXPECT_TRUE(setEventNoThrow(e));
    EXPECT_EQ(waitForSingleObject(e, 0), 1);
    EXPECT_TRUE(tryResetEvent(e));
    EXPECT_EQ(waitForSingleObject(e, 0), 0);
}
