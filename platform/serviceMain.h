#pragma once
// Process entry: picks the run mode from the first argument and runs the
// service between the signal thread's start and join.
//
//   tw_vive2 [daemon|run] [<config file>]
//
// "install" and "uninstall" (any letter case) are refused with -1.
#include "platform/utf8.h"

#include <vector>

using argumentList = std::vector<uniString::utf8>;

// The mode word ("daemon", "run") is removed; any other first word stays and
// names the configuration file. Result: the process exit status.
int dispatchCommand(argumentList args);
// Foreground run: the service's result.
int run_run(const argumentList &args);
// Forks; the parent prints the child's PID and exits 0. The child detaches
// (setsid, working directory "/") and continues like run_run; it lets go of
// the standard streams once its log file is open (the service's logger
// start-up), so errors up to then still reach the launcher's terminal. A
// child whose configuration file does not exist keeps them for the start-up
// error that follows. -1 when fork fails.
int run_daemon(const argumentList &args);

// Points standard input, output and error at /dev/null, after flushing what
// was written to them. A daemon does this once its log file is open, so that
// it holds no terminal, file or pipe of its launcher. Throws
// std::runtime_error when /dev/null cannot be opened or put in place.
void detachStandardStreams();

// Runs the service once; defined by the program (main.cpp), which chooses the
// server and configuration the service runs.
int startService(const argumentList &args);
