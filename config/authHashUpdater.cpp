/*
 * Rewrites a stream's streamauthhash line across a configuration file and its includes.
 * updateStreamAuthHash checks the hash, takes the file lock and makes a fresh updater, whose
 * updateFile backs up a file and passes the backup line by line through copyLine into a writer. An
 * include line leads back into updateFile, so nested files are dealt with before the file naming
 * them is committed. The whole recursion shares the caller's found flag, which the outermost file
 * checks last to decide whether to append a line.
 */
#include "config/authHashUpdater.h"

#include "config/configLine.h"
#include "platform/fileUtil.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>

namespace {

using uniString::utf8;

constexpr size_t maxAuthHashBytes = 64;

bool isAuthHashByte(unsigned char byte)
{
    // Spelled-out ranges keep the answer independent of the locale, which isalnum would not.
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-' || byte == '_';
}

// The line end a replaced line had; a last line without one gets "\n".
utf8 lineEnd(const utf8 &line)
{
    // The pair is tested before the single characters, or a "\r\n" line would come back with "\n"
    // alone.
    if (line.size() >= 2 && line[line.size() - 2] == '\r' && line.back() == '\n')
        return "\r\n";
    if (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        return utf8(1, line.back());
    return "\n";
}

bool endsWithLineEnd(const utf8 &line)
{
    return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

} // namespace

authHashUpdater::authHashUpdater(std::uint32_t streamId, const utf8 &authHash, bool keep, bool &found)
    : m_streamId(streamId), m_authHash(authHash), m_keep(keep), m_found(found)
{
}

bool authHashUpdater::isWritableAuthHash(const utf8 &authHash)
{
    return !authHash.empty() && authHash.size() <= maxAuthHashBytes &&
           std::all_of(authHash.begin(), authHash.end(), isAuthHashByte);
}

bool authHashUpdater::updateFile(const utf8 &path, bool topLevel)
{
    const std::string name = uniString::toStdString(path);
    const std::string canonical = canonicalFileName(name);
    if (m_filesDone.count(canonical) != 0)
        return true;

    const mode_t mode = configFileMode(name);
    const utf8 backupName = path + ".backup";
    if (!copyConfigFile(name, uniString::toStdString(backupName), mode)) {
        Qel_logger::postError("[CONFIG] Could not backup original file `" + path + "'");
        return false;
    }
    const configFileHandle backup(openFile(backupName, "rb"));
    if (!backup) {
        Qel_logger::postError("[CONFIG] Could not open `" + backupName + "'");
        return false;
    }
    configFileWriter out(replacementTarget(name), mode);
    if (!out.isOpen()) {
        Qel_logger::postError("[CONFIG] Could not open `" + path);
        return false;
    }

    // The name stays on this stack just while the file's lines are copied, so followInclude can
    // refuse an include that leads back here, directly or through other files.
    m_filesBeingUpdated.push_back(canonical);
    fileState state;
    const bool read = copyLines(backup.get(), out, state);
    m_filesBeingUpdated.pop_back();

    // This has to follow copyLines, because an included file may have set the flag. If the last
    // line is an unended "a=1", a "\n" goes first so that the new entry does not run into it; an
    // empty file gets the entry alone.
    if (topLevel && m_keep && !m_found) {
        if (state.hadLines && !state.lastLineEnded)
            out.write("\n", 1);
        out.write(authHashLine());
        m_found = true;
    }
    if (!read || !out.commit()) {
        Qel_logger::postError("[CONFIG] Could not write `" + path + "' - the file was left as it was");
        return false;
    }
    // Recorded only after a successful commit, so a file that failed is tried again if another
    // include names it.
    m_filesDone.insert(canonical);
    return true;
}

bool authHashUpdater::copyLines(FILE *backup, configFileWriter &out, fileState &state)
{
    return forEachConfigLine(backup, [&](const utf8 &line) { copyLine(line, out, state); });
}

void authHashUpdater::copyLine(const utf8 &line, configFileWriter &out, fileState &state)
{
    ++state.lineNumber;
    state.hadLines = true;
    state.lastLineEnded = endsWithLineEnd(line);

    const configLine parsed = parseConfigLine(line);
    const utf8 &key = parsed.key.key;
    // Lines that are not entries, and entries whose index is invalid, pass through untouched.
    if (parsed.what != configLine::kind::entry || !parsed.key.validIndex) {
        out.write(line);
        return;
    }
    // Each matching line is handled, so duplicates are all replaced or all dropped. For stream 3
    // and hash "abc", a line ending in "\r\n" becomes "streamauthhash_3=abc\r\n"; without keep
    // nothing is written.
    if (key == "streamauthhash" && parsed.key.index == m_streamId) {
        m_found = true;
        if (m_keep)
            out.write(authHashLine() + lineEnd(line));
        return;
    }
    out.write(line);
    // A "unique" value affects only the includes below it in the same file, since every file
    // starts with its own state.
    if (key == "unique")
        state.substitute = parsed.value;
    else if (key == "include")
        followInclude(fileNameValue(parsed.value, state.substitute), state);
}

void authHashUpdater::followInclude(const utf8 &pattern, const fileState &state)
{
    for (const std::string &match : expandFilePattern(uniString::toStdString(pattern))) {
        const std::string canonical = canonicalFileName(match);
        if (std::find(m_filesBeingUpdated.begin(), m_filesBeingUpdated.end(), canonical) !=
            m_filesBeingUpdated.end()) {
            Qel_logger::postWarning("[CONFIG] Ignoring include of `" + match + "' on line " +
                                    toString(state.lineNumber) + " - the file is already being updated");
            continue;
        }
        // Each included file reports its own failure; the including file goes on.
        updateFile(utf8(match), false);
    }
}

utf8 authHashUpdater::authHashLine() const
{
    return "streamauthhash_" + utf8(toString(m_streamId)) + "=" + m_authHash;
}

bool config::updateStreamAuthHash(std::uint32_t streamId, const text &path, const text &authHash, bool keep,
                                  bool &found, bool topLevel)
{
    if (keep && !authHashUpdater::isWritableAuthHash(authHash)) {
        Qel_logger::postError("[CONFIG] Not writing the authhash of stream config# " + toString(streamId) +
                              " - it must be 1 to 64 letters, digits, '-' or '_'");
        return false;
    }
    // Two administration requests may update at once; they take turns.
    stackLock files(m_fileLock);
    authHashUpdater updater(streamId, authHash, keep, found);
    return updater.updateFile(path, topLevel);
}
