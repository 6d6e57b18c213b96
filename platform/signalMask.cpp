/*
 * Builds one signal set and blocks it in the calling thread; threads created afterwards inherit
 * the mask, so block before starting them.
 */
#include "platform/signalMask.h"

#include <pthread.h>

void handledSignalSet(sigset_t &set) noexcept
{
    static constexpr int handled[] = {SIGPIPE, SIGTERM, SIGHUP,  SIGINT, SIGQUIT,
                                      SIGCHLD, SIGWINCH, SIGUSR1, SIGUSR2};
    sigemptyset(&set);
    for (int sig : handled)
        sigaddset(&set, sig);
}

int blockSignals() noexcept
{
    sigset_t set;
    handledSignalSet(set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
