#pragma once
// The Unix forms of the service hooks: empty init and stop hooks, the fatal
// error report on a console-only logger, and the working-directory record.
#include "platform/stdServiceBase.h"

#include <string>

// The working directory at start-up, with a trailing "/"; main thread only.
extern std::string g_currentWorkingDirectory;

class stdServiceUnixgeneric : public stdServiceBase {
public:
    void initHook() override {}
    void stopHook() override {}
    // Writes "<***>\t" + text as an error line on the console (standard error)
    // before it returns; standard error directly when no console logger can
    // be started.
    void reportFatalError(const uniString::utf8 &text) noexcept override;
    // "Could not get current working directory" when it cannot be read.
    void storeCurrentDirectory() override;
};
