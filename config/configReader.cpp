/*
 * Applies a configuration file to a config object line by line. config::load resets what the
 * previous load left, runs a configReader on the top file and then settles the options that depend
 * on the whole input. Inside the reader, readFile passes lines to applyLine, and an include line
 * leads back to readFile for each match. The list of files being read is shared by these nested
 * calls, while each file has its own line number and "unique" text. Messages are queued in the
 * config object.
 */
#include "config/configReader.h"

#include "config/configFileWriter.h"
#include "platform/fileUtil.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

namespace {

using uniString::utf8;

// The boolean keys that also take the words yes and no.
constexpr std::array<std::string_view, 4> yesNoKeys = {"w3cenable", "allowrelay", "allowpublicrelay",
                                                       "riponly"};

// The keys whose values name files (see fileNameValue).
constexpr std::array<std::string_view, 12> fileNameKeys = {
    "logfile",   "introfile",     "streamintrofile", "backupfile", "streambackupfile", "banfile",
    "streambanfile", "ripfile",   "streamripfile",   "include",    "w3clog",           "streamw3clog"};

template <size_t N>
bool listed(const std::array<std::string_view, N> &keys, const utf8 &key)
{
    const std::string_view view(key.charData(), key.size());
    return std::find(keys.begin(), keys.end(), view) != keys.end();
}

bool startsWith(const utf8 &text, const char *prefix)
{
    const utf8 start(prefix);
    return text.compare(0, start.size(), start) == 0;
}


} // namespace

bool configReader::readFile(const utf8 &path, bool topLevel)
{
    const configFileHandle file(openFile(path, "rb"));
    if (!file) {
        queue(topLevel ? "[CONFIG] Could not find `" + path + "' - will now prompt for a config file to load"
                       : "[CONFIG] Could not find `" + path + "'");
        return false;
    }
    // load has already stored the top file's name, so only included files are appended.
    if (!topLevel) {
        stackWriteLock values(m_config.m_valuesLock);
        m_config.m_confFile.push_back(path);
    }
    // Entered before the first line is read, so that a file including itself is recognised.
    m_filesBeingRead.push_back(canonicalFileName(uniString::toStdString(path)));
    fileState state;
    try {
        readLines(file.get(), state);
    } catch (...) {
        // The list must match the nesting even after an exception, or a later include of this file
        // would be refused.
        m_filesBeingRead.pop_back();
        throw;
    }
    m_filesBeingRead.pop_back();
    return true;
}

void configReader::readLines(FILE *file, fileState &state)
{
    forEachConfigLine(file, [&](const utf8 &line) { applyLine(parseConfigLine(line), state); });
}

void configReader::applyLine(const configLine &line, fileState &state)
{
    // Counted before blank lines are skipped, so they have numbers too; an overlong line counts
    // once for each piece.
    ++state.lineNumber;
    const utf8 lineNumber(toString(state.lineNumber));
    if (line.what == configLine::kind::blank)
        return;
    if (line.what == configLine::kind::invalidStatement) {
        queue("[CONFIG] Invalid statement on line " + lineNumber);
        return;
    }

    const utf8 &key = line.key.key;
    // These two keys are accepted even when findOption does not know them; load combines their
    // values later.
    const bool legacy = key == "relayserver" || key == "relayport";
    const config::optionEntry *entry = m_config.findOption(key);
    if ((!entry && !legacy) || !line.key.validIndex) {
        queue("[CONFIG] Invalid item on line " + lineNumber);
        return;
    }
    if (legacy) {
        applyLegacyKey(key, line.value);
        return;
    }

    utf8 value = line.value;
    if (listed(yesNoKeys, key)) {
        const utf8 word = toLower(value);
        if (word == "yes")
            value = "1";
        else if (word == "no")
            value = "0";
    }
    if (key == "streampath" && value == "/")
        return;
    // Affects only later lines of this file: after "unique=a", "$.log" becomes "a.log", but an
    // included file starts again with "$".
    if (key == "unique")
        state.substitute = value;
    if (listed(fileNameKeys, key))
        value = fileNameValue(value, state.substitute);
    if (key == "include") {
        include(value, state);
        return;
    }
    // The flag belongs to the reader, so a logfile line in an included file counts too.
    if (key == "logfile")
        m_sawLogFile = true;
    entry->assign(m_config, line.key.index, value);
}

void configReader::applyLegacyKey(const utf8 &key, const utf8 &value)
{
    if (key == "relayserver")
        m_config.m_legacyRelayServer = startsWith(value, "http://") ? value : "http://" + value;
    else
        m_config.m_legacyRelayPort = startsWith(value, ":") ? value : ":" + value;
}

void configReader::include(const utf8 &pattern, const fileState &state)
{
    for (const std::string &match : expandFilePattern(uniString::toStdString(pattern))) {
        // Resolved names are compared, so another spelling of the same path is still recognised. A
        // file that has been read to its end may be included again.
        const std::string name = canonicalFileName(match);
        if (std::find(m_filesBeingRead.begin(), m_filesBeingRead.end(), name) != m_filesBeingRead.end()) {
            queue("[CONFIG] Ignoring include of `" + match + "' on line " + toString(state.lineNumber) +
                  " - the file is already being read");
            continue;
        }
        // The result is ignored: a match that cannot be opened has its message queued, and the
        // next one is tried.
        readFile(match, false);
    }
}

void configReader::queue(const utf8 &message)
{
    m_config.m_deferredLogMessages.push_back(message);
}

bool config::load(const text &path)
{
    stackLock hold(m_lock);
    {
        // Held for this assignment only, because readFile takes the same lock for included files.
        stackWriteLock values(m_valuesLock);
        m_confFile.assign(1, path);
    }
    m_legacyRelayServer.clear();
    m_legacyRelayPort = ":80";

    configReader reader(*this);
    const bool opened = reader.readFile(path, true);

    if (!m_legacyRelayServer.empty() && m_legacyRelayServer != "http://")
        assignOption("streamrelayurl", 1, m_legacyRelayServer + m_legacyRelayPort);
    if (opened) {
        // Logging needs a file: without a logfile line the default file is
        // used, and a logfile that names no file switches logging off.
        const text file = toLower(logFile());
        // Comes after the file's own log line and so has the last word; a logfile line with a
        // usable name leaves log as it was.
        if (!reader.sawLogFile())
            assignOption("log", 1, "1");
        else if (file.empty() || file == "none" || file == "/dev/null")
            assignOption("log", 1, "0");
    }
    return opened;
}
