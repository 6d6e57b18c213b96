#pragma once
// Replaces or removes one stream's streamauthhash line in a configuration
// file and in every file it includes, keeping every other byte. One updater
// serves one update: it knows which files are being updated, so an include
// cycle is refused instead of followed without end, and which are done, so a
// file included twice keeps its original text in its backup.
//
// Each file is first copied to <name>.backup; the new text is then written
// from that copy into a new file that is renamed over the old one only when
// it is complete (configFileWriter). Both copies get the file's mode.

#include "config/config.h"
#include "config/configFileWriter.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class authHashUpdater {
public:
    // found is the caller's flag; it is set when a line of the stream is met
    // or appended.
    authHashUpdater(std::uint32_t streamId, const uniString::utf8 &authHash, bool keep, bool &found);

    // An authhash goes into a file only as 1 to 64 letters, digits, '-' and
    // '_': anything else could carry further lines into the file.
    static bool isWritableAuthHash(const uniString::utf8 &authHash);

    // Updates one file (and its includes); false, logged, when it could not
    // be backed up, read or replaced: the file is then as it was.
    bool updateFile(const uniString::utf8 &path, bool topLevel);

private:
    // What holds for the rest of one file.
    struct fileState {
        uniString::utf8 substitute = "$";   // "unique", as the reader uses it
        unsigned lineNumber = 0;
        bool lastLineEnded = true;          // the last line read had a line end
        bool hadLines = false;
    };

    bool copyLines(FILE *backup, configFileWriter &out, fileState &state);
    void copyLine(const uniString::utf8 &line, configFileWriter &out, fileState &state);
    void followInclude(const uniString::utf8 &pattern, const fileState &state);
    uniString::utf8 authHashLine() const;

    const std::uint32_t m_streamId;
    const uniString::utf8 m_authHash;
    const bool m_keep;
    bool &m_found;
    std::vector<std::string> m_filesBeingUpdated;   // canonical names, outermost first
    std::set<std::string> m_filesDone;
};
