#pragma once
// A generated configuration file for one test run: loopback addresses, free
// ports and every file the server writes inside the test's directory.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testSupport {

class serverConfig {
public:
    // Defaults: portbase (a free pair), srcip/dstip 127.0.0.1, logfile,
    // w3clog, banfile and ripfile below dir, two different passwords,
    // publicserver never (no directory traffic).
    explicit serverConfig(const std::filesystem::path &dir);

    // Replaces the key's line, or appends one.
    serverConfig &set(const std::string &key, const std::string &value);
    serverConfig &remove(const std::string &key);
    // A verbatim line, for tests of the reader's refusals.
    serverConfig &addLine(const std::string &line);

    // Writes the file (default name "test.conf") below dir and returns its path.
    std::filesystem::path write(const std::string &name = "test.conf") const;
    std::string text() const;

    int portBase() const noexcept { return m_portBase; }
    std::filesystem::path logFile() const;
    std::string value(const std::string &key) const; // empty when not set

private:
    std::filesystem::path m_dir;
    int m_portBase;
    // Key and value, or an empty key and a verbatim line; in file order.
    std::vector<std::pair<std::string, std::string>> m_lines;
};

} // namespace testSupport
