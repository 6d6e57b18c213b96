// The registry and lifecycle of stream objects, and the description that a
// source's settings give a stream.
#include "core/streamData.h"

#include "config/config.h"
#include "core/threadedRunner.h"
#include "platform/logger.h"
#include "platform/stackLock.h"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

namespace {

std::atomic<time_t (*)()> g_clock{nullptr};

int clampBitrate(long long value, long long high)
{
    // Clamped in the wide type, before the cast, so high must fit an int and must not be negative.
    return static_cast<int>(std::clamp<long long>(value, 0, high));
}

uniString::utf8 icyContentType(const textMap &headers)
{
    uniString::utf8 type = streamData::withoutControlBytes(mapGetString(headers, "content-type", "audio/mpeg"));
    // One spelling for MP3, so that a source that reconnects with another one still passes
    // pvt_sameFormat.
    if (type == "mp3" || type == "audio/mp3")
        type = "audio/mpeg";
    return type;
}

int icyBitrate(const textMap &headers)
{
    return clampBitrate(mapGetInt(headers, "icy-br", 0), streamData::maxBitrateKbps);
}

int sourceBitrate(int32_t bitsPerSecond)
{
    return clampBitrate(bitsPerSecond, INT32_MAX);
}

} // namespace

uniString::utf8 streamData::withoutControlBytes(const utf8 &text)
{
    utf8 out;
    out.reserve(text.size());
    // Unsigned, so that the bytes of multi-byte UTF-8 characters compare as 0x80 and above and are
    // kept; as negative values they would be dropped. Tab, CR, LF and DEL go: a, CR, LF, b becomes
    // ab.
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7F)
            out.push_back(c);
    return out;
}

// The stream objects and who still needs them, guarded by lock. allStreams, referenceCounts and
// sourceAttached hold the same objects, while streamMap holds just those that new listeners and
// sources can find. An object may leave streamMap early, when it is killed or replaced, but is
// deleted when its last reference goes. A thread that needs both locks takes this one before a
// stream's m_lock.
struct streamData::registry {
    Qel_namespace::mutex lock;
    std::map<uint32_t, streamData *> streamMap;              // live stream of each ID
    std::set<streamData *> allStreams;                       // live and dead
    std::map<streamData *, uint32_t> referenceCounts;
    std::map<streamData *, bool> sourceAttached;
};

streamData::registry &streamData::theRegistry()
{
    static registry r;
    return r;
}

void streamData::setClock(time_t (*clock)()) noexcept
{
    g_clock = clock;
}

time_t streamData::now()
{
    time_t (*clock)() = g_clock.load();
    return clock ? clock() : ::time(nullptr);
}

// ---- Construction and destruction

template <typename Setup>
streamData::streamData(const sourceArgs &args, const Setup &setup) : m_id(args.id)
{
    m_lastReportTime = now();
    stackLock hold(m_lock);
    pvt_applySettings(args, setup);
    _setupBuffers();
    pvt_directoryAdd();
}

streamData::~streamData()
{
    // An exception must not leave a destructor, as that would end the program. pvt_markDead may
    // have taken the stream out of the directory already, so the removal has to bear being
    // repeated.
    try {
        stackLock hold(m_lock);
        pvt_directoryRemove();
    } catch (const std::exception &e) {
        Qel_logger::postError(e.what());
    }
}

// ---- Registry

streamData *streamData::getStream(uint32_t id)
{
    // The reference is added under the same lock as the lookup, so the object cannot be deleted in
    // between. A non-null result has to be given back with releaseStream; null carries no
    // reference.
    registry &r = theRegistry();
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(id);
    if (found == r.streamMap.end())
        return nullptr;
    ++r.referenceCounts[found->second];
    return found->second;
}

streamData *streamData::getStreamAndStatus(uint32_t id, bool &available)
{
    available = false;
    registry &r = theRegistry();
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(id);
    if (found == r.streamMap.end())
        return nullptr;
    streamData *stream = found->second;
    ++r.referenceCounts[stream];
    // With yp2 off, or for a stream that is not public, an attached source is enough; otherwise
    // the listing decides as well. The caller owns a reference even when available ends up false.
    available = r.sourceAttached[stream];
    if (available && g_config.yp2()) {
        stackLock streamHold(stream->m_lock);
        if (stream->m_info.isPublic)
            available = stream->pvt_yp2ListedForListeners();
    }
    return stream;
}

void streamData::releaseStream(streamData *stream)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    _reduceReferenceCount(stream);
}

void streamData::releaseSourceStream(streamData *stream)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    // Read before the next line, which may delete the object, and only from a pointer the registry
    // knows.
    const uint32_t id = stream && r.referenceCounts.count(stream) ? stream->m_id : 0;
    streamData *survivor = _reduceReferenceCount(stream);
    if (!survivor)
        return;
    survivor->pvt_detachSource();
    // Listeners asleep at the live edge learn at once that the source is
    // gone, and move on to the backup file instead of waiting for a time-out.
    survivor->pvt_wakeAll();
    // A stream's own setting wins over the global one even when it is false.
    const bool autoDump = g_config.stream_autoDumpUsers_isSet(id) ? g_config.stream_autoDumpUsers(id)
                                                                   : g_config.autoDumpUsers();
    if (autoDump)
        pvt_killStream(survivor->getID());
}

// Unlike in releaseSourceStream, the source's reference is not dropped but handed to the returned
// relayWait, so the stream stays alive for a returning relay even when no listener is left.
streamData::relayWait streamData::releaseSourceForRelay(streamData *stream)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    if (!stream || r.referenceCounts.count(stream) == 0) {
        _reduceReferenceCount(stream);   // throws the corrupted-counts error
        return relayWait();
    }
    const uint32_t id = stream->getID();
    // Detached before a possible kill, so that pvt_markDead does not try to wake the source that
    // is just leaving.
    stream->pvt_detachSource();
    const bool autoDump = g_config.stream_autoDumpUsers_isSet(id) ? g_config.stream_autoDumpUsers(id)
                                                                   : g_config.autoDumpUsers();
    if (autoDump)
        pvt_killStream(id);
    if (stream->isDead()) {
        // Killed before (the source saw it late) or now: nothing to wait for.
        _reduceReferenceCount(stream);
        return relayWait();
    }
    // Set before the wake-up, so that a listener that looks sees it.
    stream->m_relayState = relayWaiting;
    stream->pvt_wakeAll();
    return relayWait(stream);
}

void streamData::pvt_endRelayWait(streamData *stream)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    // Only a state that is still waiting goes to 0. If a source came back, pvt_attachSource has
    // stored a time there, which must survive. The count is looked up first because an unknown
    // pointer must not be read.
    time_t waiting = relayWaiting;
    if (r.referenceCounts.count(stream) != 0 && stream->m_relayState.compare_exchange_strong(waiting, 0))
        stream->pvt_wakeAll();   // listeners past their send time-out end now
    _reduceReferenceCount(stream);
}

streamData::relayWait &streamData::relayWait::operator=(relayWait &&other) noexcept
{
    // Without this test a self-move would end the wait it should keep. The wait held so far is
    // ended first, and other is emptied, so that each reference is returned once.
    if (this != &other) {
        end();
        m_stream = other.m_stream;
        other.m_stream = nullptr;
    }
    return *this;
}

void streamData::relayWait::end() noexcept
{
    streamData *stream = m_stream;
    if (!stream)
        return;
    // Cleared first, so that a second end() does nothing, even after a failure. The catch is
    // needed because an exception leaving a noexcept function ends the program.
    m_stream = nullptr;
    try {
        pvt_endRelayWait(stream);
    } catch (const std::exception &e) {
        Qel_logger::postError(uniString::utf8("relayWait ") + e.what());
    }
}

// Takes back one reference; the registry lock must be held. From 2 to 1 the stream is returned as
// the survivor, from 1 to 0 it is deleted and null is returned, so a caller without another
// reference may touch the object afterwards only through the result.
streamData *streamData::_reduceReferenceCount(streamData *stream)
{
    registry &r = theRegistry();
    // Looked up before anything of the object is read: a pointer the
    // registry does not hold may not point to a stream at all.
    const auto count = r.referenceCounts.find(stream);
    if (count == r.referenceCounts.end())
        throw std::logic_error(std::string("_reduceReferenceCount") +
                               " Fatal internal error. Stream reference counts corrupted");
    const uint32_t id = stream->getID();
    if (--count->second > 0)
        return stream;
    if (id != 0)
        r.streamMap.erase(id);   // a dead object never erases its successor's entry
    r.referenceCounts.erase(count);
    r.sourceAttached.erase(stream);
    r.allStreams.erase(stream);
    delete stream;
    if (g_config.streamDataDebug())
        Qel_logger::postDebug(uniString::utf8("_reduceReferenceCount") + " Cleaning up stream ID " +
                              toString(id));
    return nullptr;
}

template <typename Setup>
streamData *streamData::_createStreamOfType(const sourceArgs &args, const Setup &setup)
{
    registry &r = theRegistry();
    // Held from the lookup to the registration, so two sources cannot both claim one ID.
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(args.id);
    if (found != r.streamMap.end()) {
        streamData *old = found->second;
        if (r.sourceAttached[old])
            return nullptr;
        bool same;
        {
            stackLock oldHold(old->m_lock);
            same = old->pvt_sameFormat(setup);
            if (same)
                old->pvt_applySettings(args, setup);
        }
        if (same) {
            // Listeners keep their object across the reconnect; the added reference belongs to the
            // new source.
            old->pvt_attachSource();
            ++r.referenceCounts[old];
            return old;
        }
        if (g_config.streamDataDebug())
            Qel_logger::postDebug(uniString::utf8("_createStreamOfType") + " Source has changed. Moving old stream " +
                                  toString(args.id) + " to dead pool and creating a new one.");
        // Listeners of the old object still hold references, so it lives on outside streamMap
        // until the last of them lets go.
        old->pvt_markDead();
        r.streamMap.erase(found);
    }
    return _createNewStream(args, setup);
}

template <typename Setup>
streamData *streamData::_createNewStream(const sourceArgs &args, const Setup &setup)
{
    registry &r = theRegistry();
    // Owned here until the registration is complete: if a step throws, the catch takes the entries
    // out and this deletes the object.
    std::unique_ptr<streamData> made(new streamData(args, setup));
    streamData *stream = made.get();
    r.allStreams.insert(stream);
    try {
        r.referenceCounts[stream] = 1;
        stream->pvt_attachSource();
        // Last, so a failure leaves no entry here for the catch to undo.
        r.streamMap[args.id] = stream;
    } catch (...) {
        r.allStreams.erase(stream);
        r.referenceCounts.erase(stream);
        r.sourceAttached.erase(stream);
        throw;
    }
    made.release();
    if (g_config.streamDataDebug())
        Qel_logger::postDebug(uniString::utf8("_createNewStream") + " Creating new stream for ID " +
                              toString(args.id));
    return stream;
}

streamData *streamData::createStream(uint32_t id, const utf8 &authHash, const streamSetup &setup,
                                     const utf8 &sourceAddress, int sourcePort, const urlComponents &listenURL,
                                     const utf8 &relayURL, int maxUsers, bool allowPublicRelay)
{
    // Without at least one payload byte per message neither raw audio nor
    // the intro and backup files could be cut into messages.
    if (setup.maxPayloadSize < 1)
        throw std::runtime_error(std::string("createStream") + " Bad maximum payload size (" +
                                 toString(setup.maxPayloadSize) + ") for stream " + toString(id));
    return _createStreamOfType(
        sourceArgs{id, authHash, sourceAddress, sourcePort, listenURL, relayURL, maxUsers, allowPublicRelay}, setup);
}

streamData *streamData::createStream(uint32_t id, const utf8 &authHash, const textMap &headers,
                                     const utf8 &sourceAddress, int sourcePort, const urlComponents &listenURL,
                                     const utf8 &relayURL, int maxUsers, bool allowPublicRelay)
{
    return _createStreamOfType(
        sourceArgs{id, authHash, sourceAddress, sourcePort, listenURL, relayURL, maxUsers, allowPublicRelay},
        headers);
}

void streamData::pvt_attachSource()
{
    // Needs the registry lock. The member repeats the map's flag, so that a holder of a reference
    // can ask without that lock.
    theRegistry().sourceAttached[this] = true;
    m_sourceAttached = true;
    // The relay (or another source) is back: the listeners that waited for
    // it count their send time-out from now. Listener clocks are real time.
    if (m_relayState == relayWaiting)
        m_relayState = ::time(nullptr);
    // These name the runner and task that are calling now, so this must run in the source's own
    // task; pvt_markDead uses the pair to wake it.
    m_sourceWaker = threadedRunner::current();
    m_sourceTask = threadedRunner::currentTask();
}

void streamData::pvt_detachSource()
{
    theRegistry().sourceAttached[this] = false;
    m_sourceAttached = false;
    m_sourceWaker = nullptr;
    m_sourceTask = nullptr;
}

void streamData::pvt_markDead()
{
    {
        // The flag is set before anyone is woken, so that a woken reader can see it, and the lock
        // is released before the waking starts.
        stackLock hold(m_lock);
        pvt_directoryRemove();
        m_dead = true;
    }
    pvt_wakeAll();
    // The source notices at its next slice; this brings it forward.
    if (m_sourceWaker)
        m_sourceWaker->wakeTask(m_sourceTask);
}

void streamData::pvt_wakeAll()
{
    // For changes to the stream itself: the source left, the stream died or a relay wait ran out.
    // Kicks go through pvt_wakeSignals instead.
    m_ringRaw->wakeEveryReader();
    m_ring3901->wakeEveryReader();
    m_ring3902->wakeEveryReader();
    m_waitersRTMP.setAll();
}

void streamData::pvt_wakeSignals()
{
    m_ringRaw->wakeWaiters();
    m_ring3901->wakeWaiters();
    m_ring3902->wakeWaiters();
    m_waitersRTMP.setAll();
}

// The caller holds the registry lock. An unknown ID does nothing. Erasing the entry frees the ID
// for a new source at once, while the object waits for its references to go.
void streamData::pvt_killStream(uint32_t id)
{
    registry &r = theRegistry();
    const auto found = r.streamMap.find(id);
    if (found == r.streamMap.end())
        return;
    found->second->pvt_markDead();
    r.streamMap.erase(found);
}

void streamData::killStream(uint32_t id)
{
    stackLock hold(theRegistry().lock);
    pvt_killStream(id);
}

void streamData::killAllStreams()
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    for (streamData *stream : r.allStreams)
        stream->pvt_markDead();
    r.streamMap.clear();
}

void streamData::wakeAllReaders(uint32_t id)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(id);
    if (found != r.streamMap.end())
        found->second->pvt_wakeSignals();
}

uint32_t streamData::streamIdAtIndex(size_t index)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    // The index counts live streams in ID order: with IDs 1, 5 and 9, index 1 gives 5 and index 3
    // gives 0. The lock is free between calls, so indexes may shift during a walk.
    if (index >= r.streamMap.size())
        return 0;
    return std::next(r.streamMap.begin(), static_cast<std::ptrdiff_t>(index))->second->getID();
}

size_t streamData::streamCount()
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    // Includes dead streams that still have references, so it can exceed the number of indexes
    // streamIdAtIndex accepts.
    return r.allStreams.size();
}

bool streamData::isSourceConnected(uint32_t id)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(id);
    return found != r.streamMap.end() && r.sourceAttached[found->second];
}

bool streamData::isSourceConnected(const streamData *stream)
{
    // The caller holds a reference, so the object is alive and its flag is
    // the registry's.
    return stream && stream->m_sourceAttached.load();
}

bool streamData::hasSourceAddress(uint32_t id)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(id);
    if (found == r.streamMap.end())
        return false;
    stackLock streamHold(found->second->m_lock);
    // Judged by the relay URL; m_info.sourceAddress is not looked at.
    return !found->second->m_info.relayURL.empty();
}

uniString::utf8 streamData::getStreamContentType(uint32_t id)
{
    registry &r = theRegistry();
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(id);
    if (found == r.streamMap.end())
        return utf8();
    return found->second->streamContentType();
}

void streamData::getStreamInfo(uint32_t id, bool &sourceConnected, bool &listed, streamInfo &info)
{
    listed = false;
    registry &r = theRegistry();
    stackLock hold(r.lock);
    const auto found = r.streamMap.find(id);
    if (found == r.streamMap.end()) {
        // info is left as the caller passed it, so the caller's initial values stand for an
        // unknown ID.
        sourceConnected = false;
        return;
    }
    streamData *stream = found->second;
    sourceConnected = r.sourceAttached[stream];
    stackLock streamHold(stream->m_lock);
    listed = stream->m_info.isPublic && stream->pvt_listed();
    info = stream->m_info;
}

void streamData::updateAuthHash(const utf8 &authHash, int maxUsers)
{
    stackLock hold(theRegistry().lock);
    bool changed;
    {
        // The old directory entry is removed while m_info still has the old hash, and the new one
        // is added once the new hash is in place. With an equal hash the directory is left alone
        // and just maxUsers is updated.
        stackLock streamHold(m_lock);
        changed = authHash != m_info.authHash;
        if (changed)
            pvt_directoryRemove();
    }
    {
        stackLock streamHold(m_lock);
        m_info.authHash = authHash;
        m_info.maxUsers = maxUsers;
    }
    if (changed) {
        stackLock streamHold(m_lock);
        pvt_directoryAdd();
    }
}

// ---- Source settings

void streamData::pvt_applyCommonSettings(const sourceArgs &args)
{
    m_info.allowPublicRelay = args.allowPublicRelay;
    m_info.maxUsers = args.maxUsers;
    m_info.authHash = args.authHash;
    m_info.listenURL = args.listenURL;
    m_info.sourceAddress = args.sourceAddress;
    m_info.sourcePort = args.sourcePort;
    m_info.relayURL = args.relayURL;
}

void streamData::pvt_applySettings(const sourceArgs &args, const streamSetup &setup)
{
    pvt_applyCommonSettings(args);
    m_info.streamName = withoutControlBytes(setup.icyName);
    m_info.streamGenre = withoutControlBytes(setup.icyGenre);
    m_info.streamURL = withoutControlBytes(setup.icyURL);
    m_info.streamZet.clear();
    m_info.streamRix.clear();
    m_info.contentType = withoutControlBytes(setup.mimeType);
    m_info.avgBitrate = sourceBitrate(setup.avgBitrate);
    m_info.maxBitrate = sourceBitrate(setup.maxBitrate);
    m_info.bitrate = m_info.avgBitrate / 1000;
    m_info.isPublic = setup.icyPub != 0;
    // After icyPub, so that the configuration has the last word.
    pvt_applyPublicOverride();
    m_info.prebuffer = 0;
    m_info.icyReset = false;
    m_info.framedType = setup.type;
    m_info.maxPayloadSize = setup.maxPayloadSize;
    pvt_applyDataMessageType();
}

void streamData::pvt_applySettings(const sourceArgs &args, const textMap &headers)
{
    pvt_applyCommonSettings(args);
    const auto text = [&headers](const char *key) { return withoutControlBytes(mapGetString(headers, key, "")); };
    m_info.streamName = text("icy-name");
    m_info.streamGenre = text("icy-genre");
    m_info.bitrate = icyBitrate(headers);
    m_info.streamURL = text("icy-url");
    m_info.streamZet = text("icy-zet");
    m_info.streamRix = text("icy-rix");
    m_info.streamIRC = text("icy-irc");
    m_info.contentType = icyContentType(headers);
    m_info.isPublic = mapGetBool(headers, "icy-pub", false);
    pvt_applyPublicOverride();
    m_info.icyReset = mapGetBool(headers, "icy-reset", false);
    m_info.prebuffer = mapGetInt(headers, "icy-prebuffer", 0);
    // 0 is what the header variant of pvt_sameFormat looks for, so that the next header source can
    // take the stream over.
    m_info.framedType = 0;
    m_info.maxPayloadSize = maxRawCutPayload;
    // Headers give one rate in kbit/s: 128 becomes 128000 for both average and maximum.
    m_info.avgBitrate = m_info.maxBitrate = m_info.bitrate * 1000;
    pvt_applyDataMessageType();
}

void streamData::pvt_applyPublicOverride()
{
    utf8 rule = toLower(g_config.stream_publicServer(m_id));
    // The global rule is asked only when the stream has none. Case does not matter, and a rule
    // other than always or never leaves the source's choice as it is.
    if (rule.empty())
        rule = toLower(g_config.publicServer());
    if (rule == "always")
        m_info.isPublic = true;
    else if (rule == "never")
        m_info.isPublic = false;
}

void streamData::pvt_applyDataMessageType()
{
    const utf8 &type = m_info.contentType;
    // audio/mp3 can come from a framed setup, whose type is not folded the way icyContentType does
    // it. An empty type is treated like MPEG, with the warning below.
    if (type.empty() || type == "audio/mp3" || type == "audio/mpeg")
        m_info.dataMessageType = 0x7000;
    else if (type == "audio/ogg")
        m_info.dataMessageType = 0x8004;
    else
        m_info.dataMessageType = 0x8003;
    if (type.empty())
        Qel_logger::postWarning("Content type of stream " + toString(m_id) +
                                " is empty. Intro and backup files may not work.");
}

bool streamData::pvt_sameFormat(const streamSetup &setup) const
{
    // Compared after the same cleaning and clamping as when stored; otherwise a source that sends
    // a rate of -1, stored as 0, would not match its own earlier settings on a reconnect.
    return m_info.framedType == setup.type && m_info.contentType == withoutControlBytes(setup.mimeType) &&
           m_info.maxPayloadSize == setup.maxPayloadSize && m_info.avgBitrate == sourceBitrate(setup.avgBitrate) &&
           m_info.maxBitrate == sourceBitrate(setup.maxBitrate);
}

bool streamData::pvt_sameFormat(const textMap &headers) const
{
    // Name, genre and URL may change freely. With the same type, a source that was at 128 and
    // returns at 128 keeps the object, while at 192 it gets a new one.
    return m_info.framedType == 0 && m_info.contentType == icyContentType(headers) &&
           m_info.bitrate == icyBitrate(headers);
}

// ---- Description getters

template <typename Field>
Field streamData::pvt_infoField(Field streamInfo::*field) const
{
    // Returns a copy made under the lock, so the caller can use it while a source changes the
    // settings.
    stackLock hold(m_lock);
    return m_info.*field;
}

uniString::utf8 streamData::streamName() const { return pvt_infoField(&streamInfo::streamName); }
uniString::utf8 streamData::streamGenre() const { return pvt_infoField(&streamInfo::streamGenre); }
uniString::utf8 streamData::streamURL() const { return pvt_infoField(&streamInfo::streamURL); }
uniString::utf8 streamData::streamContentType() const { return pvt_infoField(&streamInfo::contentType); }
int streamData::streamBitrate() const { return pvt_infoField(&streamInfo::bitrate); }
bool streamData::streamPublic() const { return pvt_infoField(&streamInfo::isPublic); }
bool streamData::streamAllowPublicRelay() const { return pvt_infoField(&streamInfo::allowPublicRelay); }
uniString::utf8 streamData::streamRedirectURL() const { return pvt_infoField(&streamInfo::backupServer); }
int streamData::streamMaxUser() const { return pvt_infoField(&streamInfo::maxUsers); }
bool streamData::streamResetFlag() const { return pvt_infoField(&streamInfo::icyReset); }
int streamData::streamDataMessageType() const { return pvt_infoField(&streamInfo::dataMessageType); }
int streamData::streamAvgBitrate() const { return pvt_infoField(&streamInfo::avgBitrate); }
int streamData::streamMaxBitrate() const { return pvt_infoField(&streamInfo::maxBitrate); }
int streamData::streamMaxPayloadSize() const { return pvt_infoField(&streamInfo::maxPayloadSize); }

void streamData::setStreamContentType(const utf8 &contentType)
{
    stackLock hold(m_lock);
    // Cleaned like a source's own type, since this stored value is what the next pvt_sameFormat
    // compares with.
    m_info.contentType = withoutControlBytes(contentType);
}
