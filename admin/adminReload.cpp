/*
 * Reads the configuration file into a separate config object and carries the differences over to
 * g_config and the running streams. reloadConfiguration holds one lock throughout and runs the
 * steps of the reload struct in a fixed order: password, stream configurations,
 * requirestreamconfigs, credential maps, relays. The steps share a flag that says whether streams
 * were touched and a list of relays to start. That list is filled while configurations are
 * compared and used only at the end, when g_config is up to date.
 */
#include "admin/adminReload.h"

#include "config/config.h"
#include "core/globals.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/mutex.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <vector>

using uniString::utf8;

namespace adminReload {

namespace {

// The change bits that disconnect a running stream: its relay URL, its
// password and its directory setting, and the framed source's cipher key,
// intro and backup files, which a source sets up when it connects.
constexpr unsigned disconnectingChanges = config::changedRelayUrl | config::changedPassword
                                          | config::changedPublicServer | config::changedCipherKey
                                          | config::changedIntroFile | config::changedBackupFile;
// A relay's announcement depends on these as well.
constexpr unsigned relayChanges = config::changedAllowRelay | config::changedAllowPublicRelay;
// updateStreamConfig also reports list and log file changes, which it has
// applied itself.
constexpr unsigned streamChangeBits = 0x1FFFF;

void logInfo(const utf8 &text)
{
    Qel_logger::postInfo(config::logSectionName() + text);
}

// Gives the reference back however the work ends.
class heldStream {
public:
    explicit heldStream(std::uint32_t id) : m_stream(streamData::getStream(id)) {}
    ~heldStream()
    {
        if (m_stream)
            streamData::releaseStream(m_stream);
    }
    // A copy would release the same reference a second time.
    heldStream(const heldStream &) = delete;
    heldStream &operator=(const heldStream &) = delete;

    streamData *get() const noexcept { return m_stream; }

private:
    streamData *m_stream;
};

bool storeHolds(std::uint32_t id)
{
    // The temporary gives its reference back before the caller sees the answer, so the result
    // describes only that moment and keeps no stream alive.
    return heldStream(id).get() != nullptr;
}

struct reload {
    // Only a reference: the loaded config must outlive this struct.
    const config &fresh;
    bool force;
    bool changed = false;
    std::vector<config::streamConfig> relaysToStart;

    void killAll(const char *why)
    {
        logInfo(why);
        streamData::killAllStreams();
        changed = true;
    }

    void kill(std::uint32_t id)
    {
        streamData::killStream(id);
        changed = true;
    }

    void globalPassword()
    {
        const utf8 offered = fresh.password();
        if (offered == g_config.password())
            return;
        // As at start-up: the server never runs without a source password.
        if (offered.empty()) {
            Qel_logger::postError(config::logSectionName()
                                  + "'password' cannot be set to empty. Not applying this change.");
            return;
        }
        g_config.setOption("password", offered);
        if (storeHolds(1))
            killAll("Killing all stream sources due to change of relay options.");
    }

    void removeStream(const config::streamConfig &old)
    {
        // The stream goes first, while its configuration is still in g_config.
        if (storeHolds(old.m_id))
            kill(old.m_id);
        g_config.removeStreamConfig(old);
    }

    void updateStream(const config::streamConfig &old, const config::streamConfig &offered)
    {
        const std::uint32_t id = offered.m_id;
        // This call applies the new values and reports what differed, so everything below already
        // works with the updated g_config.
        const unsigned mask = g_config.updateStreamConfig(fresh, offered) & streamChangeBits;
        // Held to the end of the function, because the stream is used again after a possible kill.
        const heldStream held(id);
        streamData *stream = held.get();
        if (!stream) {
            // Without a stream, only a new or different relay URL leads to a start. An unchanged
            // URL is left alone here, though a forced reload still starts it in startRelays.
            if (!(old.m_relayUrl == offered.m_relayUrl) && offered.m_relayUrl.isSet()) {
                relaysToStart.push_back(offered);
                changed = true;
            }
            return;
        }
        const bool isRelay = streamData::hasSourceAddress(id);
        // The relay bits count only for a stream that has a source address; for others such a
        // change alone disconnects nothing.
        if (force || (mask & disconnectingChanges) || ((mask & relayChanges) && isRelay)) {
            kill(id);
            if (offered.m_relayUrl.isSet() && !streamData::isSourceConnected(id))
                relaysToStart.push_back(offered);
        } else {
            // The source stays connected, so the running stream is handed its authhash and
            // listener limit directly.
            stream->updateAuthHash(offered.m_authHash, static_cast<int>(offered.m_maxUsers));
        }
        if (mask & config::changedSongHistory)
            stream->applySongHistorySize();
    }

    void addStream(const config::streamConfig &offered)
    {
        g_config.addStreamConfig(fresh, offered);
        changed = true;
        if (offered.m_relayUrl.isSet())
            relaysToStart.push_back(offered);
    }

    void streamConfigs()
    {
        // Both maps are copies, so removing and adding configurations in g_config does not disturb
        // the loops below.
        const config::streamConfigMap oldMap = g_config.getStreamConfigs();
        const config::streamConfigMap newMap = fresh.getStreamConfigs();
        if (newMap.empty()) {
            for (const auto &[id, old] : oldMap)
                removeStream(old);
            return;
        }
        // Applies only when growing from exactly one configuration: going from 1 to 3 disconnects
        // everything if stream 1 exists, going from 2 to 3 does not.
        if (newMap.size() > oldMap.size() && oldMap.size() == 1 && storeHolds(1))
            killAll("Forcing stream source disconnect due to addition of stream config(s).");
        for (const auto &[id, old] : oldMap)
            if (newMap.count(id) == 0)
                removeStream(old);
        for (const auto &[id, offered] : newMap) {
            const auto old = oldMap.find(id);
            if (old != oldMap.end())
                updateStream(old->second, offered);
            else
                addStream(offered);
        }
    }

    void requireStreamConfigs()
    {
        const bool offered = fresh.requireStreamConfigs();
        if (offered == g_config.requireStreamConfigs())
            return;
        g_config.setOption("requirestreamconfigs", offered ? "1" : "0");
        if (!offered)
            return;
        // Every id first, before any stream is killed and the indices move.
        std::vector<std::uint32_t> held;
        for (size_t index = 0;; ++index) {
            const std::uint32_t id = streamData::streamIdAtIndex(index);
            if (id == 0)
                break;
            held.push_back(id);
        }
        // Read after streamConfigs has run, so streams added by this reload count as known and
        // removed ones do not.
        const config::streamConfigMap known = g_config.getStreamConfigs();
        for (const std::uint32_t id : held)
            if (known.count(id) == 0 && storeHolds(id)) {
                logInfo("Killing source for stream#" + utf8(toString(id)) + " as it is not in the known stream config(s).");
                kill(id);
            }
    }

    void startRelays()
    {
        // A forced reload takes the complete relay list from g_config and ignores the collected
        // one, which would name some relays twice.
        const std::vector<config::streamConfig> relays = force ? g_config.getRelayList() : relaysToStart;
        for (const config::streamConfig &relay : relays)
            scheduleRelay(relay);
        // A relay needs a moment to connect: the summary waits for it.
        if (!relays.empty())
            changed = true;
    }
};

Qel_namespace::mutex &reloadLock()
{
    // Created on the first call; the language makes that initialisation safe between threads.
    static Qel_namespace::mutex lock;
    return lock;
}

} // namespace

outcome reloadConfiguration(bool force)
{
    stackLock serialised(reloadLock());
    const utf8 file = g_config.confFile();
    logInfo("Starting stream config reload from `" + file + "'");
    config fresh;
    // A file that cannot be read would look like one without streams and
    // without a password: nothing is applied from it.
    if (!fresh.load(file)) {
        Qel_logger::postError(config::logSectionName() + "Could not read `" + file
                              + "'. Stream config reload aborted; nothing was changed.");
        return outcome::failed;
    }
    for (const utf8 &text : fresh.deferredLogMessages())
        Qel_logger::postWarning(text);

    reload step{fresh, force, false, {}};
    step.globalPassword();
    step.streamConfigs();
    step.requireStreamConfigs();
    // Must follow the steps above, so that the credentials come from the final set of
    // configurations, and precede the relay starts.
    config::setupPasswords(g_config.getStreamConfigs());
    step.startRelays();
    logInfo("Completed stream config reload from `" + file + "'.");
    // The result speaks of streams, not settings: a new password applied while stream 1 does not
    // exist can still return unchanged.
    return step.changed ? outcome::changed : outcome::unchanged;
}

} // namespace adminReload
