#pragma once
// Console sink: error lines to standard error, all others to standard
// output, each line with one write. Called on the logger thread only.
#include "platform/logger.h"

namespace Qel_logger {

class consoleLogger_element : public logger_element<message> {
public:
    // The int is not used.
    consoleLogger_element(const uniString::utf8 &appName, int);
    ~consoleLogger_element() override;

    void attach() override {}
    // "... Error writing to console - invalid handle" / "- write issue".
    // A short write is not retried.
    void log(const message &msg) override;
    void detach() override {}

private:
    int m_outFd = -1;   // never closed: the process owns its console
    int m_errFd = -1;
    uniString::utf8 m_appName;
};

} // namespace Qel_logger
