// Writing every option of the running configuration back into its file.
#include "config/config.h"

#include "config/configFileWriter.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

namespace {

using uniString::utf8;

constexpr mode_t ownerOnly = 0600;

// A value with a line break would turn into further lines of the file, so it
// is left out (logged) rather than written. A password written makes the
// file owner-only.
void writeOptionLine(configFileWriter &out, const utf8 &key, const utf8 &value)
{
    if (value.find('\n') != utf8::npos || value.find('\r') != utf8::npos) {
        Qel_logger::postError("[CONFIG] Not rewriting `" + key + "' - its value holds a line break");
        return;
    }
    if (!value.empty() && key.find(utf8("password")) != utf8::npos)
        out.restrictMode(ownerOnly);
    out.write(key + "=" + value + "\n");
}

// The rewritten file holds the values of every file the load read (an
// included file of passwords, say), so it may be no more readable than the
// least readable of them.
mode_t rewriteMode(const std::vector<utf8> &files)
{
    mode_t mode = 0777;
    for (const utf8 &file : files)
        mode &= configFileMode(uniString::toStdString(file), ownerOnly);
    return mode;
}

} // namespace

bool config::rewriteConfigurationFile()
{
    Qel_logger::postInfo("[CONFIG] Rewriting config file");
    stackLock hold(m_lock);
    stackLock files(m_fileLock);

    const text path = confFile();
    if (path.empty()) {
        Qel_logger::postError("[CONFIG] Could not rewrite the config file - none was loaded");
        return false;
    }
    const std::string name = uniString::toStdString(path);
    configFileWriter out(replacementTarget(name), rewriteMode(loadedFiles()));
    if (!out.isOpen()) {
        Qel_logger::postError("[CONFIG] Could not open `" + path + "' for rewriting");
        return false;
    }

    const std::map<text, text> pending = m_pendingValues;
    for (const auto &[key, entry] : m_options) {
        // include lines are resolved already; dstip is written as destip.
        if (key == "include" || key == "dstip")
            continue;
        if (const auto parked = pending.find(key); parked != pending.end()) {
            writeOptionLine(out, key, parked->second);
        } else if (entry.isMulti(*this)) {
            // Only what was set: a default text written for an index would
            // read back as set and stop that stream following the global.
            for (const storedIndex &stored : entry.indices(*this))
                if (stored.isSet)
                    writeOptionLine(out, key + "_" + toString(stored.index), entry.toString(*this, stored.index));
        } else if (key == "adminpassword" && m_adminPasswordDerived) {
            writeOptionLine(out, key, text());
        } else {
            writeOptionLine(out, key, entry.toString(*this, 0));
        }
    }

    if (!out.commit()) {
        Qel_logger::postError("[CONFIG] Could not write `" + path + "' - the file was left as it was");
        return false;
    }
    return true;
}
