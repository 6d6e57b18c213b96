#pragma once
// The frame around the server between the process entry and the server's run
// function: initialisation and run inside one guarded region, a console
// report of anything that escapes them, and the stop operation always last.
// It also starts, re-targets and stops the logger thread (g_logger).
//
// All of it runs on the main thread.
#include "platform/serviceMain.h"
#include "platform/utf8.h"

class stdServiceBase {
public:
    stdServiceBase() = default;
    stdServiceBase(const stdServiceBase &) = delete;
    stdServiceBase &operator=(const stdServiceBase &) = delete;
    virtual ~stdServiceBase() = default;

    // init, then run; a std::exception (its text) or any other exception
    // ("Unknown exception") is reported on the console and gives -1. stop
    // always runs last. The result becomes the exit status.
    int serviceMain(const argumentList &args);

    // Adds the console sink to g_logger.
    virtual void addConsoleElement() = 0;
    // Adds the sinks the configuration asks for; with update, re-targets the
    // running logger to the configured file.
    virtual void setupLogElements(bool update) = 0;
    virtual void init() = 0;
    // Runs the server once: 0, -1 or -2.
    virtual int run(const argumentList &args) = 0;
    // stopHook, then sets g_stopEvent so that the signal thread can end.
    virtual void stop();
    virtual void afterRun() {}
    virtual void initHook() = 0;
    virtual void stopHook() = 0;
    // Posts "<***>\tLogger shutdown", stops and deletes the logger thread.
    virtual void loggerShutdown();
    // update false: a new logger with the configured sinks, then the start-up
    // lines. update true: the running logger also writes to the configured
    // file; when that file cannot be opened the logger keeps its old sinks
    // and the error is thrown.
    virtual void loggerStartup(const uniString::utf8 &version, bool update);
    // A logger with only the console sink; never throws.
    virtual void startConsoleLogger() noexcept;
    virtual void reportFatalError(const uniString::utf8 &text) noexcept = 0;
    virtual void storeCurrentDirectory() = 0;
};
