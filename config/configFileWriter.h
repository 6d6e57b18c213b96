#pragma once
// Writes a configuration file so that it is never lost (fileReplacement):
// until commit succeeds the old file is untouched, and a failed or abandoned
// writer removes its new file.

#include "platform/fileReplacement.h"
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
    // Starts the new file for target; it gets the given permission bits when
    // it takes the target's place, and is owner-only until then.
    configFileWriter(const std::string &target, mode_t mode) : m_file(target), m_mode(mode) {}

    // False when the new file could not be made.
    bool isOpen() const noexcept { return m_file.isOpen(); }
    // False once any write has failed; later writes do nothing.
    bool write(const void *data, size_t size) { return m_file.write(data, size); }
    bool write(const uniString::utf8 &bytes) { return write(bytes.data(), bytes.size()); }
    // Takes away the permission bits that allowed lacks, before commit.
    void restrictMode(mode_t allowed) noexcept { m_mode &= allowed; }
    // Puts the new file in place of the target; false on any failure, and
    // then the target is as it was.
    bool commit() { return m_file.commit(m_mode); }

private:
    fileReplacement m_file;
    mode_t m_mode;
};

// The permission bits of a file, or fallback when it cannot be examined. A
// configuration holds passwords, so files made for it default to 0600.
mode_t configFileMode(const std::string &path, mode_t fallback = 0600);

// Copies source to target through a configFileWriter that gives target the
// given mode; false when source cannot be read or the copy not completed.
bool copyConfigFile(const std::string &source, const std::string &target, mode_t mode);

// The name under which a file is recognised when it is met again (an include
// cycle): the resolved path, or the name itself when it cannot be resolved.
std::string canonicalFileName(const std::string &path);
