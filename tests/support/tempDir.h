#pragma once
// A private directory under the system's temporary folder, removed with
// everything in it when the object goes.

#include <filesystem>
#include <string>

namespace testSupport {

class tempDir {
public:
    tempDir();
    ~tempDir();
    tempDir(const tempDir &) = delete;
    tempDir &operator=(const tempDir &) = delete;

    const std::filesystem::path &path() const noexcept { return m_path; }
    // Writes (replaces) a file below the directory and returns its path.
    std::filesystem::path writeFile(const std::string &name, const std::string &content) const;

private:
    std::filesystem::path m_path;
};

// Whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path &file);
// Creates or replaces the file (and its folders); throws when it cannot.
void writeFile(const std::filesystem::path &file, const std::string &content);

} // namespace testSupport
