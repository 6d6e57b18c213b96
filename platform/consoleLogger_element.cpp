#include "platform/consoleLogger_element.h"

#include <stdexcept>
#include <string>
#include <unistd.h>

namespace Qel_logger {

namespace {
const char *const consoleLogName =
    "virtual void Qel_logger::consoleLogger_element::log(const Qel_logger::message&)";
}

consoleLogger_element::consoleLogger_element(const uniString::utf8 &appName, int)
    : m_appName(appName)
{
    m_outFd = STDOUT_FILENO;
    m_errFd = STDERR_FILENO;
}

consoleLogger_element::~consoleLogger_element()
{
    m_outFd = -1;
    m_errFd = -1;
}

void consoleLogger_element::log(const message &msg)
{
    const std::string line = formatLogLine(msg);
    const int fd = msg.kind() == 'E' ? m_errFd : m_outFd;
    if (fd == -1)
        throw std::runtime_error(std::string(consoleLogName) +
                                 " Error writing to console - invalid handle");
    if (::write(fd, line.data(), line.size()) == -1)
        throw std::runtime_error(std::string(consoleLogName) +
                                 " Error writing to console - write issue");
}

} // namespace Qel_logger
