#pragma once
// The signals the process handles itself. Every thread but the signal thread
// keeps them blocked, so only that thread's sigwait receives them.
#include <csignal>

// Fills `set` with SIGPIPE, SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGCHLD,
// SIGWINCH, SIGUSR1 and SIGUSR2 (and nothing else).
void handledSignalSet(sigset_t &set) noexcept;

// Blocks the handled set in the calling thread; the result of pthread_sigmask
// (0 on success).
int blockSignals() noexcept;
