#pragma once
// The signal thread and the five events it turns signals into. Every other
// thread keeps the handled signals blocked (platform/signalMask.h), so the
// kernel hands them only to this thread's sigwait.
//
//   SIGHUP                    -> g_hupEvent   (log rotation request)
//   SIGINT, SIGQUIT, SIGTERM  -> g_stopEvent  (the only manual-reset event)
//   SIGWINCH, SIGUSR1, SIGUSR2 -> g_winchEvent, g_usr1Event, g_usr2Event
//   SIGPIPE, SIGCHLD          -> nothing
#include "platform/Tthread.h"
#include "platform/event.h"

extern event g_stopEvent;  // set by a stop signal, a failed sigwait and stdServiceBase::stop
extern event g_winchEvent;
extern event g_hupEvent;
extern event g_usr1Event;
extern event g_usr2Event;

// Runs signalThreadMain; started by run_run / run_daemon on the main thread.
extern Tthread<fthread_stub> g_signalThread;

// True once run_daemon has begun; written before any other thread exists.
extern bool g_daemonMode;

// The body of g_signalThread: maps each signal to its event until the stop
// event is set; returns 0.
int signalThreadMain();

// The event operations without exceptions: false when the operation threw.
bool setEventNoThrow(event &e) noexcept;
bool tryResetEvent(event &e) noexcept;
