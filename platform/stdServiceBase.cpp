#include "platform/stdServiceBase.h"

#include "platform/logger.h"
#include "platform/signalThread.h"

#include <exception>
#include <memory>
#include <utility>

namespace {

// A logger object whose thread does not run would only collect posts; without
// it they go to standard error instead.
void dropIdleLogger() noexcept
{
    if (g_logger != nullptr && !g_logger->isStarted()) {
        delete g_logger;
        g_logger = nullptr;
    }
}

} // namespace

int stdServiceBase::serviceMain(const argumentList &args)
{
    int result = -1;
    try {
        init();
        result = run(args);
    } catch (const std::exception &e) {
        reportFatalError(e.what());
        result = -1;
    } catch (...) {
        reportFatalError("Unknown exception");
        result = -1;
    }
    stop();
    return result;
}

void stdServiceBase::stop()
{
    try {
        stopHook();
    } catch (...) {
        // The stop event must be set whatever the hook did, or the signal
        // thread never ends.
    }
    setEventNoThrow(g_stopEvent);
}

void stdServiceBase::loggerShutdown()
{
    if (g_logger == nullptr)
        return;
    Qel_logger::postInfo("<***>\tLogger shutdown");
    // Cleared before the join so that a late poster writes to standard error
    // rather than to an object being destroyed.
    std::unique_ptr<Tthread<Qel_logger::logger>> owned(std::exchange(g_logger, nullptr));
    owned->stopThread(); // stop message behind everything queued, then join
}

void stdServiceBase::loggerStartup(const uniString::utf8 &version, bool update)
{
    // Re-targeting needs a logger to keep; without one it is a fresh start
    // that leaves out the start-up lines.
    const bool fresh = !update || g_logger == nullptr;
    try {
        if (fresh) {
            loggerShutdown();
            g_logger = new Tthread<Qel_logger::logger>();
        }
        setupLogElements(update && !fresh);
        g_logger->start();
    } catch (...) {
        dropIdleLogger();
        throw;
    }
    if (update) {
        Qel_logger::postInfo("[MAIN] Logger updating log file to use");
    } else {
        Qel_logger::postInfo("<***>\tLogger startup");
        Qel_logger::postInfo(uniString::utf8("<***>\tversion ") + version);
    }
}

void stdServiceBase::startConsoleLogger() noexcept
{
    try {
        loggerShutdown();
        g_logger = new Tthread<Qel_logger::logger>();
        addConsoleElement();
        g_logger->start();
    } catch (...) {
        dropIdleLogger();
    }
}
