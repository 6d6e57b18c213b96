#include "platform/serviceMain.h"

#include "platform/errnoText.h"
#include "platform/signalMask.h"
#include "platform/signalThread.h"
#include "platform/stringUtil.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// Steps shared by the foreground run and the daemon's child, after the
// handled signals are blocked in the main thread.
int runWithSignalThread(const argumentList &args)
{
    try {
        g_signalThread.start();
    } catch (const std::exception &e) {
        // Without the signal thread no signal could stop the server.
        std::cerr << e.what() << std::endl;
        return -1;
    }
    const int result = startService(args);
    // Wakes the signal thread from sigwait; the stop event is already set by
    // the service's stop slot, so it ends.
    pthread_kill(g_signalThread.nativeHandle(), SIGTERM);
    g_signalThread.join();
    return result;
}

} // namespace

int dispatchCommand(argumentList args)
{
    if (args.empty())
        return run_run(args);
    const uniString::utf8 mode = toLower(args.front());
    if (mode == "install" || mode == "uninstall") {
        std::cerr << mode.charData() << " not supported on this platform" << std::endl;
        return -1;
    }
    if (mode == "daemon") {
        args.erase(args.begin());
        return run_daemon(args);
    }
    if (mode == "run")
        args.erase(args.begin());
    return run_run(args);
}

int run_run(const argumentList &args)
{
    if (blockSignals() != 0) {
        std::cerr << "pthread_sigmask failed in run_run()" << std::endl;
        std::exit(-1);
    }
    return runWithSignalThread(args);
}

int run_daemon(const argumentList &args)
{
    g_daemonMode = true;
    tryResetEvent(g_stopEvent);
    // Buffered output would otherwise be written twice, once by each process.
    std::cout.flush();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child > 0) {
        std::cout << "tw_vive2 going daemon with PID [" << child << "]" << std::endl;
        std::exit(0);
    }
    // The child keeps the inherited file-creation mask: clearing it would
    // leave every file the server writes later world-writable.
    (void)setsid();
    (void)chdir("/");
    blockSignals();
    return runWithSignalThread(args);
}

void detachStandardStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0)
        throw std::runtime_error("Could not open /dev/null: " + errnoText(errno));
    int failed = 0;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        if (fd != null && failed == 0 && ::dup2(null, fd) < 0)
            failed = errno;
    if (null > STDERR_FILENO)
        ::close(null);
    if (failed != 0)
        throw std::runtime_error("Could not point the standard streams at /dev/null: " + errnoText(failed));
}
