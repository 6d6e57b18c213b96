/*
 * Keeps a configuration as an ordered list of lines, filled with defaults by the constructor,
 * changed by set, remove and addLine, and rendered by text, which write puts into a file. The
 * changing methods return the object so that calls can be chained.
 */
#include "tests/support/serverConfig.h"

#include "tests/support/rawClient.h"
#include "tests/support/tempDir.h"

#include <stdexcept>

namespace testSupport {

serverConfig::serverConfig(const std::filesystem::path &dir) : m_dir(dir), m_portBase(freePortPair())
{
    if (m_portBase <= 0)
        throw std::runtime_error("no free loopback port pair");
    set("portbase", std::to_string(m_portBase));
    set("srcip", "127.0.0.1");
    set("dstip", "127.0.0.1");
    set("logfile", (dir / "tw_vive2.log").string());
    set("w3clog", (dir / "tw_w3c.log").string());
    set("banfile", (dir / "tw_vive2.ban").string());
    set("ripfile", (dir / "tw_vive2.rip").string());
    set("password", "sourcesecret");
    set("adminpassword", "adminsecret");
    set("publicserver", "never");
}

serverConfig &serverConfig::set(const std::string &key, const std::string &value)
{
    // std::stoi throws on a value that does not begin with a number, which happens before any line
    // has changed.
    if (key == "portbase")
        m_portBase = std::stoi(value);
    for (auto &line : m_lines)
        if (line.first == key) {
            line.second = value;
            return *this;
        }
    m_lines.emplace_back(key, value);
    return *this;
}

serverConfig &serverConfig::remove(const std::string &key)
{
    // m_portBase is not touched, so portBase() still gives the last number set after "portbase" is
    // removed.
    std::erase_if(m_lines, [&key](const auto &line) { return line.first == key; });
    return *this;
}

serverConfig &serverConfig::addLine(const std::string &line)
{
    // The empty key marks the line as verbatim: text() then writes no "=", and set or remove with
    // a non-empty key passes over it.
    m_lines.emplace_back(std::string(), line);
    return *this;
}

std::string serverConfig::text() const
{
    std::string text;
    for (const auto &[key, value] : m_lines)
        text += key.empty() ? value + "\n" : key + "=" + value + "\n";
    return text;
}

std::filesystem::path serverConfig::write(const std::string &name) const
{
    const std::filesystem::path file = m_dir / name;
    writeFile(file, text());
    return file;
}

std::filesystem::path serverConfig::logFile() const
{
    return value("logfile");
}

std::string serverConfig::value(const std::string &key) const
{
    for (const auto &[k, v] : m_lines)
        if (!k.empty() && k == key)
            return v;
    return {};
}

} // namespace testSupport
