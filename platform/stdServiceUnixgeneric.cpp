#include "platform/stdServiceUnixgeneric.h"

#include "platform/fileUtil.h"
#include "platform/logger.h"

std::string g_currentWorkingDirectory;

void stdServiceUnixgeneric::reportFatalError(const uniString::utf8 &text) noexcept
{
    try {
        storeCurrentDirectory();
    } catch (...) {
        // The report matters more than the record; this very error may be
        // the unreadable directory.
    }
    startConsoleLogger();
    Qel_logger::postError(uniString::utf8("<***>\t") + text);
    try {
        loggerShutdown();
    } catch (...) {
    }
}

void stdServiceUnixgeneric::storeCurrentDirectory()
{
    g_currentWorkingDirectory = getCurrentWorkingDirectory();
}
