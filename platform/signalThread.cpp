#include "platform/signalThread.h"

#include "platform/signalMask.h"
#include "platform/waitForObjects.h"

#include <csignal>

event g_stopEvent(true);
event g_winchEvent(false);
event g_hupEvent(false);
event g_usr1Event(false);
event g_usr2Event(false);

Tthread<fthread_stub> g_signalThread(&signalThreadMain);

bool g_daemonMode = false;

namespace {

// Null for the signals that change nothing.
event *eventForSignal(int signalNumber) noexcept
{
    switch (signalNumber) {
    case SIGHUP:
        return &g_hupEvent;
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        return &g_stopEvent;
    case SIGWINCH:
        return &g_winchEvent;
    case SIGUSR1:
        return &g_usr1Event;
    case SIGUSR2:
        return &g_usr2Event;
    default:
        return nullptr;
    }
}

} // namespace

int signalThreadMain()
{
    // The stop event is tested before each wait, so after a stop signal the
    // thread ends at the next signal; run_run sends that one (SIGTERM) once
    // the service has returned.
    while (waitForSingleObject(g_stopEvent, 0) != 1) {
        sigset_t handled;
        handledSignalSet(handled);
        int signalNumber = 0;
        if (sigwait(&handled, &signalNumber) != 0)
            signalNumber = SIGTERM; // a broken sigwait would otherwise spin
        if (event *e = eventForSignal(signalNumber))
            setEventNoThrow(*e);
    }
    return 0;
}

bool setEventNoThrow(event &e) noexcept
{
    try {
        e.setEvent();
        return true;
    } catch (...) {
        return false;
    }
}

bool tryResetEvent(event &e) noexcept
{
    try {
        e.resetEvent();
        return true;
    } catch (...) {
        return false;
    }
}
