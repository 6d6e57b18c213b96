// The reload of stream configurations: the running object takes over what a
// freshly loaded one says about one stream. Only per-stream values change.
#include "config/config.h"

#include "core/banList.h"
#include "core/ripList.h"
#include "core/w3cLog.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

using uniString::utf8;

// Works on one stream in two configuration objects: values are read from both, but only running is
// written. Options are passed as pointers to members, so one helper serves every option of a value
// type. The struct holds references and must not outlive the call that builds it; the brace lists
// that build it rely on the field order running, fresh, id.
struct config::streamReload {
    template <typename T>
    using streamMember = streamOption<T> config::*;
    template <typename T>
    using singleMember = singleOption<T> config::*;

    config &running;
    const config &fresh;
    const std::uint32_t id;
    // Gathers the changed bits of the settings taken over; updateStreamConfig returns it to its
    // caller.
    unsigned mask = 0;

    template <typename T>
    T now(streamMember<T> member) const { return running.readStream(running.*member, id); }
    template <typename T>
    T offered(streamMember<T> member) const { return fresh.readStream(fresh.*member, id); }
    template <typename T>
    bool freshSets(streamMember<T> member) const { return fresh.streamIsSet(fresh.*member, id); }
    // Whatever is stored here counts as given for the stream, even when the value is a copy of a
    // global one.
    template <typename T>
    void set(streamMember<T> member, const T &value) { running.storeStream(running.*member, id, value, true); }
    // Empties the text but leaves whether it counts as set.
    void empty(streamMember<utf8> member)
    {
        running.storeStream(running.*member, id, utf8(), running.streamIsSet(running.*member, id));
    }

    // A field of the record, taken when it differs.
    template <typename T>
    void takeRecord(streamMember<T> member, const T &value, unsigned bit)
    {
        // Equal values also leave the set flag alone, so an unchanged setting does not turn into a
        // given one.
        if (now(member) == value)
            return;
        set(member, value);
        mask |= bit;
    }

    // The new object's value when it sets one, else the running global; the
    // bit is raised whenever the two sides differed.
    template <typename T>
    void followNew(streamMember<T> member, singleMember<T> global, unsigned bit)
    {
        // Compares what both sides read, not their set flags. If the stream reads 30 and the new
        // object leaves the key out and reads its default 0, a running global of 20 makes the
        // stream end with 20, not 0.
        if (now(member) == offered(member))
            return;
        set(member, freshSets(member) ? offered(member) : running.readValue(running.*global));
        mask |= bit;
    }

    // Differs from followNew in the bit: it is raised only when the new object sets a value, while
    // falling back to the running global is stored without it.
    void publicServer()
    {
        const streamMember<utf8> member = &config::m_streampublicserver;
        if (now(member) == offered(member))
            return;
        if (freshSets(member)) {
            set(member, offered(member));
            mask |= changedPublicServer;
        } else {
            set(member, running.publicServer());
        }
    }

    // Both passwords: one the new file drops is emptied (the stream then
    // falls back to the running global), an empty one is refused.
    void passwordStep(streamMember<utf8> member, const utf8 &value, const char *key, unsigned bit)
    {
        // Compares the per-stream texts themselves; value may already hold a global password put
        // in by the caller.
        if (now(member) == offered(member))
            return;
        // Has to come before the check for an empty value: a dropped key can read as empty too,
        // and would then be refused instead of clearing the old password.
        if (!freshSets(member)) {
            empty(member);
            mask |= bit;
            return;
        }
        // A refused change keeps the old password and raises no bit, so the rest of the update
        // still goes on.
        if (value.empty()) {
            Qel_logger::postError(utf8("[CONFIG] '") + key +
                                  "' cannot be set to empty. Not applying this change to stream config# " +
                                  toString(id));
            return;
        }
        set(member, value);
        mask |= bit;
    }
    void password()
    {
        // An empty stream password is replaced by the new object's global one, so it is refused
        // only when both are empty. The admin password gets no such substitute.
        const utf8 given = offered(&config::m_streampassword);
        passwordStep(&config::m_streampassword, given.empty() ? fresh.password() : given, "password",
                     changedPassword);
    }
    void adminPassword()
    {
        passwordStep(&config::m_streamadminpassword, offered(&config::m_streamadminpassword), "adminpassword",
                     changedAdminPassword);
    }

    // A list file that changed: a new file is loaded into the stream's
    // entries; without one the stream's entries go, as after a restart.
    template <typename load, typename dropAll>
    void listFile(streamMember<utf8> member, unsigned bit, load loadFile, dropAll dropEntries)
    {
        const utf8 name = offered(member);
        if (now(member) == name)
            return;
        // Asks whether the key was given, not whether the name is empty: a key given as empty
        // still goes to the loader, with scope 0 in place of the stream ID.
        if (freshSets(member))
            loadFile(name, name.empty() ? 0 : id);
        else
            dropEntries();
        set(member, name);
        // Reached from both branches, after the offered name was stored, so the next reload with
        // the same name finds both sides equal and does not load or drop again.
        mask |= bit;
    }

    void w3cLogFile()
    {
        const streamMember<utf8> member = &config::m_streamw3clog;
        const utf8 name = offered(member);
        const utf8 old = now(member);
        if (old == name)
            return;
        // The old log is closed before the new one is opened, since both go by the same stream ID.
        if (freshSets(member)) {
            if (!old.empty())
                w3cLog::close(id);
            // The running object's switch decides here, not the new one's. With logging off the
            // name is still stored below.
            if (running.w3cEnable())
                w3cLog::open(name, name.empty() ? 0 : id);
        } else {
            w3cLog::close(id);
        }
        set(member, name);
        mask |= changedW3cLog;
    }

    // Puts every per-stream value back to its default with the set flag cleared, then takes the ID
    // out of the stream list.
    void resetStreamValues()
    {
// The option list is expanded with three macros; the first two drop their options, and the third
// picks a reset by the option's kind through token pasting. A kind without a TW_RELOAD_RESET_
// macro here does not compile.
#define TW_RELOAD_NO_SINGLE(...)
#define TW_RELOAD_RESET(kind, type, key, name, fallback) TW_RELOAD_RESET_##kind(key)
// Left empty because the stream list is keyed by position, not by stream ID; the loop below
// searches it by value.
#define TW_RELOAD_RESET_ID(key)
#define TW_RELOAD_RESET_ANY(key) running.storeStream(running.m_##key, id, running.m_##key.defaultValue(), false);
#define TW_RELOAD_RESET_TWIN(key) TW_RELOAD_RESET_ANY(key)
#define TW_RELOAD_RESET_RELAY(key) TW_RELOAD_RESET_ANY(key)
#define TW_RELOAD_RESET_FULL(key) TW_RELOAD_RESET_ANY(key)
        TW_CONFIG_OPTIONS(TW_RELOAD_NO_SINGLE, TW_RELOAD_NO_SINGLE, TW_RELOAD_RESET)
#undef TW_RELOAD_NO_SINGLE
#undef TW_RELOAD_RESET
#undef TW_RELOAD_RESET_ID
#undef TW_RELOAD_RESET_ANY
#undef TW_RELOAD_RESET_TWIN
#undef TW_RELOAD_RESET_RELAY
#undef TW_RELOAD_RESET_FULL

        // In place: moving the positions behind up would hand the next
        // stream this one's number, and with it its values and passwords.
        stackWriteLock hold(running.m_valuesLock);
        // values() returns a copy, so storing inside the loop does not disturb the walk. With IDs
        // 1, 2, 3 at positions 1, 2, 3, removing 2 resets position 2 and leaves ID 3 at position
        // 3.
        for (const auto &[position, value] : running.m_streamid.values())
            if (value == id)
                running.m_streamid.store(position, running.m_streamid.defaultValue(), false);
        running.valuesChanged();
    }
};

// The log is closed and the lists are saved before the reset, because the reset wipes the file
// names and set flags that these steps read. ID 0 is ignored.
void config::removeStreamConfig(const streamConfig &record)
{
    stackLock hold(m_lock);
    const std::uint32_t id = record.m_id;
    if (id == 0)
        return;
    if (w3cEnable())
        w3cLog::close(id);
    const text banFile = stream_banFile(id);
    if (saveBanListOnExit() && stream_banFile_isSet(id) && !banFile.empty())
        g_banList.save(banFile, id);
    const text ripFile = stream_ripFile(id);
    if (saveRipListOnExit() && stream_ripFile_isSet(id) && !ripFile.empty())
        g_ripList.save(ripFile, id);

    // The reset reads nothing from the fresh side, so this object fills both places.
    streamReload{*this, *this, id}.resetStreamValues();
    Qel_logger::postInfo("[CONFIG] Removed stream config# " + toString(id));
}

// Stores every field of the record as given for the stream, including those that getStreamConfigs
// filled in from the globals.
void config::addStreamConfig(const config &fresh, const streamConfig &record)
{
    stackLock hold(m_lock);
    const std::uint32_t id = record.m_id;
    if (id == 0)
        return;
    // Uses the ID as its own list position: stream 5 goes to position 5, whatever position the new
    // object had it at.
    stream_id_set(id, id);
    stream_authHash_set(id, record.m_authHash);
    stream_path_set(id, record.m_urlPath);
    stream_relayUrl_set(id, record.m_relayUrl.url());
    stream_maxUser_set(id, record.m_maxUsers);
    stream_password_set(id, record.m_password);
    stream_adminPassword_set(id, record.m_adminPassword);
    stream_publicServer_set(id, record.m_publicServer);
    stream_allowRelay_set(id, record.m_allowRelay);
    stream_allowPublicRelay_set(id, record.m_allowPublicRelay);

    // The record carries no log name, so it is read from the fresh object.
    if (w3cEnable() && fresh.stream_w3cLog_isSet(id))
        w3cLog::open(fresh.stream_w3cLog(id), id);
    const text banFile = stream_banFile(id);
    if (saveBanListOnExit() && fresh.stream_banFile_isSet(id) && !banFile.empty())
        g_banList.save(banFile, id);
    const text ripFile = stream_ripFile(id);
    if (saveRipListOnExit() && fresh.stream_ripFile_isSet(id) && !ripFile.empty())
        g_ripList.save(ripFile, id);
    Qel_logger::postInfo("[CONFIG] Added stream config# " + toString(id));
}

// Brings an existing stream in line with the new object, one setting at a time, and returns the
// bits of what changed, or 0 for ID 0.
unsigned config::updateStreamConfig(const config &fresh, const streamConfig &record)
{
    // getStreamConfigs takes the same lock, so it cannot build records from a half-applied update.
    stackLock hold(m_lock);
    const std::uint32_t id = record.m_id;
    if (id == 0)
        return 0;
    streamReload step{*this, fresh, id};
    // These four compare with the record, not the raw values of the fresh object. A record from
    // getStreamConfigs has its user limit already adjusted: 500 under a global limit of 100
    // arrives as 0.
    step.takeRecord(&config::m_streamauthhash, record.m_authHash, changedAuthHash);
    step.takeRecord(&config::m_streampath, record.m_urlPath, changedUrlPath);
    step.takeRecord(&config::m_streamrelayurl, record.m_relayUrl.url(), changedRelayUrl);
    step.takeRecord(&config::m_streammaxuser, record.m_maxUsers, changedMaxUser);
    step.publicServer();
    step.followNew(&config::m_streamallowrelay, &config::m_allowrelay, changedAllowRelay);
    step.followNew(&config::m_streamallowpublicrelay, &config::m_allowpublicrelay, changedAllowPublicRelay);
    step.followNew(&config::m_streamriponly, &config::m_riponly, changedRipOnly);
    step.followNew(&config::m_streamautodumpsourcetime, &config::m_autodumpsourcetime, changedAutoDumpSourceTime);
    step.followNew(&config::m_streamautodumpusers, &config::m_autodumpusers, changedAutoDumpUsers);
    step.followNew(&config::m_streamlistenertime, &config::m_listenertime, changedListenerTime);
    step.followNew(&config::m_streamsonghistory, &config::m_songhistory, changedSongHistory);
    step.followNew(&config::m_streamhvancipherkey, &config::m_hvancipherkey, changedCipherKey);
    step.password();
    step.adminPassword();
    step.followNew(&config::m_streamintrofile, &config::m_introfile, changedIntroFile);
    step.followNew(&config::m_streambackupfile, &config::m_backupfile, changedBackupFile);
    // The drop step calls remove with the stream's ID until it returns false, which ends the loop
    // at once if there is nothing to remove.
    step.listFile(
        &config::m_streambanfile, changedBanFile,
        [](const utf8 &name, std::uint32_t scope) { g_banList.load(name, scope); },
        [id] { while (g_banList.remove(utf8(), 0, id, true)) {} });
    step.listFile(
        &config::m_streamripfile, changedRipFile,
        [](const utf8 &name, std::uint32_t scope) { g_ripList.load(name, scope); },
        [id] { while (g_ripList.remove(utf8(), id, true)) {} });
    step.w3cLogFile();

    if (step.mask == 0) {
        Qel_logger::postInfo("[CONFIG] No updates required for stream config# " + toString(id));
        return 0;
    }
    // The logged code is the combined mask in decimal, the same number the caller gets.
    Qel_logger::postInfo("[CONFIG] Updates applied to stream config# " + toString(id) + " [code: " +
                         toString(step.mask) + "]");
    return step.mask;
}
