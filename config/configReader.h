#pragma once
// Reads a configuration file, with the files it includes, into a config
// object. One reader serves one load: it knows which files are being read,
// so an include cycle is refused instead of read without end, and whether a
// logfile line was met. The caller holds the object's m_lock.

#include "config/config.h"
#include "config/configLine.h"

#include <cstdio>
#include <string>
#include <vector>

class configReader {
public:
    explicit configReader(config &target) : m_config(target) {}

    // Reads one file; false (with a queued message) when it cannot be opened.
    bool readFile(const uniString::utf8 &path, bool topLevel);
    bool sawLogFile() const noexcept { return m_sawLogFile; }

private:
    // What holds for the rest of one file.
    struct fileState {
        uniString::utf8 substitute = "$";   // replaces "$" in file names ("unique")
        unsigned lineNumber = 0;
    };

    void readLines(FILE *file, fileState &state);
    void applyLine(const configLine &line, fileState &state);
    void applyLegacyKey(const uniString::utf8 &key, const uniString::utf8 &value);
    void include(const uniString::utf8 &pattern, const fileState &state);
    void queue(const uniString::utf8 &message);

    config &m_config;
    std::vector<std::string> m_filesBeingRead;   // canonical names, outermost first
    bool m_sawLogFile = false;
};
