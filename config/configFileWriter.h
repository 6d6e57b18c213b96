#pragma once
// Writes a configuration file so that it is never lost: the bytes go to a new
// file in the same folder, every write, the flush to disk and the close are
// checked, and only then is the new file renamed over the old one. Until
// commit succeeds the old file is untouched; a failed or abandoned writer
// removes its new file.

#include "platform/utf8.h"

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>

// A file opened for reading, closed when the handle goes.
struct configFileCloser {
    void operator()(FILE *file) const { std::fclose(file); }
};
using configFileHandle = std::unique_ptr<FILE, configFileCloser>;

class configFileWriter {
public:
    // Starts the new file for target with the given permission bits.
    configFileWriter(const std::string &target, mode_t mode);
    ~configFileWriter();
    configFileWriter(const configFileWriter &) = delete;
    configFileWriter &operator=(const configFileWriter &) = delete;

    // False when the new file could not be made.
    bool isOpen() const noexcept { return m_file != nullptr; }
    // False once any write has failed; later writes do nothing.
    bool write(const void *data, size_t size);
    bool write(const uniString::utf8 &bytes) { return write(bytes.data(), bytes.size()); }
    // Puts the new file in place of the target; false on any failure, and
    // then the target is as it was.
    bool commit();

private:
    void discard() noexcept;

    std::string m_target;
    std::string m_newName;
    FILE *m_file = nullptr;
    bool m_failed = false;
};

// The permission bits of a file, or fallback when it cannot be examined. A
// configuration holds passwords, so files made for it default to 0600.
mode_t configFileMode(const std::string &path, mode_t fallback = 0600);

// The name a replacement must be renamed to: the file a symbolic link points
// to, so the link stays a link; any other name unchanged.
std::string replacementTarget(const std::string &path);

// Copies source to target through a configFileWriter that gives target the
// given mode; false when source cannot be read or the copy not completed.
bool copyConfigFile(const std::string &source, const std::string &target, mode_t mode);

// The name under which a file is recognised when it is met again (an include
// cycle): the resolved path, or the name itself when it cannot be resolved.
std::string canonicalFileName(const std::string &path);
