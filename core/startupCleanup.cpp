/*
 * Gathers the configured file names into one set, then clears the unfinished copies beside each
 * and logs a line for each file that had some; the names come from g_config and the stream map, so
 * both must be filled before the call.
 */
#include "core/startupCleanup.h"

#include "platform/fileReplacement.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <set>
#include <string>

namespace {

std::set<std::string> savedFiles(const config::streamConfigMap &streams)
{
    // A set, because streams may share a file with each other or with the global setting; it is
    // then handled once.
    std::set<std::string> files;
    const auto add = [&files](const uniString::utf8 &name) {
        if (!name.empty())
            files.insert(uniString::toStdString(name));
    };
    for (const uniString::utf8 &file : g_config.loadedFiles()) {
        add(file);
        add(file + ".backup");
    }
    add(g_config.banFile());
    add(g_config.ripFile());
    for (const auto &entry : streams) {
        if (g_config.stream_banFile_isSet(entry.first))
            add(g_config.stream_banFile(entry.first));
        if (g_config.stream_ripFile_isSet(entry.first))
            add(g_config.stream_ripFile(entry.first));
    }
    return files;
}

} // namespace

void removeStaleSaveCopies(const config::streamConfigMap &streams)
{
    for (const std::string &file : savedFiles(streams)) {
        const size_t removed = removeStaleReplacements(file);
        if (removed != 0)
            Qel_logger::postInfo("[MAIN] Removed " + toString(removed) + " unfinished copies of `" + file +
                                 "' left by an interrupted save");
    }
}
