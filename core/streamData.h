#pragma once
// The stream store: one object per stream, where a source writes and where
// listeners read. A process-wide registry maps stream IDs to their live
// objects, counts the references that sources and readers hold, moves
// replaced and killed streams to a dead pool and destroys an object when its
// last reference goes.
//
// Every operation that returns a streamData* with a raised count obliges the
// caller to give the reference back exactly once: releaseStream (readers) or
// releaseSourceStream (the source that created or reused the stream).
//
// Lock order, always in this direction: the registry lock, then a stream's
// m_lock, then a directory client's lock or the statistics lock. A ring's,
// a metadata cache's and a waiter set's locks are taken one at a time, after
// any of those; only a wake-up signal's own lock is taken inside a waiter
// set's lock.
//
// Threads: one writer per stream (its source's task) calls the write and
// metadata operations; readers (listeners, pages, the administration) call
// the rest from any runner thread.
#include "core/runnable.h"
#include "core/streamRing.h"
#include "platform/mutex.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"
#include "platform/utf8.h"
#include "protocols/source/streamSetup.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// One played title; time in seconds since the epoch.
struct songHistoryEntry {
    uniString::utf8 title;
    uint32_t time = 0;
};

class streamData {
public:
    using utf8 = uniString::utf8;
    using bytes = std::vector<uint8_t>;
    // Intro and backup contents are shared by every listener, never copied.
    using sharedBytes = std::shared_ptr<const bytes>;
    using ringBuffer = streamRing::descriptor;
    using signal = streamRing::signal;
    using icyMetadata = std::pair<utf8, utf8>;   // (StreamTitle text, extension text)

    // A position that names the live edge in the metadata look-ups.
    static constexpr uint32_t liveEdge = 0xFFFFFFFFu;
    // Payload room of one data message cut from raw audio: a 16384-byte
    // message less its 7 framing bytes.
    static constexpr int maxRawCutPayload = 16377;
    // Bit rates from a source are kept within this many kbit/s, so that
    // the value in bit/s fits a 32-bit integer.
    static constexpr int maxBitrateKbps = 2147483;

    // The description of a stream; guarded by the owning stream's m_lock and
    // copied whole by getStreamInfo.
    struct streamInfo {
        utf8 streamName;
        utf8 streamGenre;
        utf8 streamURL;
        utf8 streamZet;
        utf8 streamRix;
        utf8 streamIRC;
        utf8 contentType;
        int bitrate = 0;             // kbit/s
        bool isPublic = false;
        bool allowPublicRelay = true;
        bool icyReset = false;
        int prebuffer = 0;
        int framedType = 0;          // 0: made by an ICY source; 1: version 2.0; 2: version 2.1
        int maxPayloadSize = 0;
        int avgBitrate = 0;          // bit/s
        int maxBitrate = 0;          // bit/s
        int dataMessageType = 0;
        int maxUsers = 0;            // the stream's own listener limit; 0: none
        utf8 relayURL;
        utf8 sourceAddress;
        int sourcePort = 0;
        std::deque<songHistoryEntry> songHistory;   // newest first
        utf8 backupServer;
        utf8 authHash;
        urlComponents listenURL;
        utf8 soon;
        utf8 encoder;
        std::list<utf8> nextSongs;
    };

    // The intro or the backup file of a stream: the bytes as they are (for
    // ICY listeners) and cut into framed data messages (for framed ones).
    // The contents are an immutable shared buffer, replaced whole.
    class specialFileData {
    public:
        explicit specialFileData(std::string name);
        specialFileData(const specialFileData &) = delete;
        specialFileData &operator=(const specialFileData &) = delete;

        // Copies, for callers that keep their own.
        void getRawData(bytes &out) const;
        void getFramedData(bytes &out) const;
        // The shared contents; never null (empty when there is no file).
        sharedBytes rawData() const;
        sharedBytes framedData() const;
        bool hasData() const;

        // Throws std::runtime_error, changing nothing, for a payload limit
        // below 1 (no bytes could be carried).
        void setData(const uint8_t *data, size_t length, int maxPayloadSize, int dataMessageType);
        // Reads the file; every problem is logged and leaves the holder empty.
        void loadFromFile(const utf8 &fileName, int bitrate, int maxPayloadSize, int dataMessageType);

        const std::string name;   // "intro" or "backup", for log texts

    private:
        struct contents {
            bytes raw;
            bytes framed;
        };
        static std::shared_ptr<const contents> cut(const uint8_t *data, size_t length, int maxPayloadSize,
                                                   int dataMessageType);
        void clear();
        std::string logPrefix() const;

        mutable Qel_namespace::mutex m_lock;
        std::shared_ptr<const contents> m_contents;   // guarded by m_lock; never null
    };

    ~streamData();
    streamData(const streamData &) = delete;
    streamData &operator=(const streamData &) = delete;

    // ---- Registry (static; every one takes the registry lock).
    static streamData *getStream(uint32_t id);
    // available: a source is attached and, for a public stream while yp2 is
    // on, the directory lists it. The count is raised whenever a stream is
    // returned.
    static streamData *getStreamAndStatus(uint32_t id, bool &available);
    // Both throw std::logic_error for a stream the registry does not hold.
    static void releaseStream(streamData *stream);
    static void releaseSourceStream(streamData *stream);

    // A relayed stream waits for its relay while the relay reconnects: its
    // listeners stay, and those with nothing to send are not ended by their
    // send time-out. The wait is a reader's reference on the stream, held by
    // the relay tasks one after the other; it ends when a source attaches
    // (the relay is back), or when its holder lets go (the relay gave up,
    // stopped, or ended). Moved, never copied.
    class relayWait {
    public:
        relayWait() = default;
        relayWait(relayWait &&other) noexcept : m_stream(other.m_stream) { other.m_stream = nullptr; }
        relayWait &operator=(relayWait &&other) noexcept;
        relayWait(const relayWait &) = delete;
        relayWait &operator=(const relayWait &) = delete;
        ~relayWait() { end(); }

        explicit operator bool() const noexcept { return m_stream != nullptr; }
        streamData *stream() const noexcept { return m_stream; }
        // Lets go: the listeners' send time-out runs again (those past it
        // end now), unless a source attached meanwhile.
        void end() noexcept;

    private:
        friend class streamData;
        explicit relayWait(streamData *stream) noexcept : m_stream(stream) {}
        streamData *m_stream = nullptr;
    };
    // The relay's release when it lost its upstream and reconnects: the
    // source leaves as by releaseSourceStream (autodumpusers included), and
    // the source's reference becomes the wait's. An empty wait when the
    // stream was killed. Throws std::logic_error as releaseSourceStream.
    static relayWait releaseSourceForRelay(streamData *stream);
    // Whether the stream waits for its relay, and when a source last ended
    // such a wait (seconds since the epoch; 0: never, or the wait ended
    // without a return). A listener's send time-out does not run while the
    // stream waits, and counts from the return at the earliest. One read, no
    // lock: a listener that sees the wait over sees the return that ended it.
    struct relayView {
        bool waiting = false;
        time_t returnedAt = 0;
    };
    relayView relay() const noexcept
    {
        const time_t state = m_relayState.load();
        return state == relayWaiting ? relayView{true, 0} : relayView{false, state};
    }
    bool waitsForRelay() const noexcept { return relay().waiting; }
    time_t relayReturnedAt() const noexcept { return relay().returnedAt; }
    // Null when the stream of the ID still has a source. Throws
    // std::runtime_error for a maximum payload size below 1 and for buffer
    // settings that ask for more than 2^31 bytes; std::bad_alloc.
    static streamData *createStream(uint32_t id, const utf8 &authHash, const streamSetup &setup,
                                    const utf8 &sourceAddress, int sourcePort, const urlComponents &listenURL,
                                    const utf8 &relayURL, int maxUsers, bool allowPublicRelay);
    // headers: lower-case header names to values.
    static streamData *createStream(uint32_t id, const utf8 &authHash, const textMap &headers,
                                    const utf8 &sourceAddress, int sourcePort, const urlComponents &listenURL,
                                    const utf8 &relayURL, int maxUsers, bool allowPublicRelay);
    static void killStream(uint32_t id);
    static void killAllStreams();
    static uint32_t streamIdAtIndex(size_t index);
    static size_t streamCount();
    static bool isSourceConnected(uint32_t id);
    static bool isSourceConnected(const streamData *stream);
    static bool hasSourceAddress(uint32_t id);
    static utf8 getStreamContentType(uint32_t id);
    // The caller holds no reference afterwards.
    static void getStreamInfo(uint32_t id, bool &sourceConnected, bool &listed, streamInfo &info);
    // Sets the signal of every reader waiting on the live stream of the ID
    // through a signal (waitForData...), so that kicked readers notice at
    // once. Listeners on runners are woken by the kick itself.
    static void wakeAllReaders(uint32_t id);

    // m_id, or 0 once the stream is dead. No lock.
    uint32_t getID() const noexcept { return m_dead.load() ? 0 : m_id; }
    bool isDead() const noexcept { return m_dead.load(); }
    // New authhash and listener limit from the configuration; a changed
    // authhash removes the stream from the directory and adds it again.
    void updateAuthHash(const utf8 &authHash, int maxUsers);

    // ---- Description (copies under m_lock).
    utf8 streamName() const;
    utf8 streamGenre() const;
    utf8 streamURL() const;
    utf8 streamContentType() const;
    int streamBitrate() const;
    bool streamPublic() const;
    bool streamAllowPublicRelay() const;
    utf8 streamRedirectURL() const;
    int streamMaxUser() const;
    bool streamResetFlag() const;
    int streamDataMessageType() const;
    int streamAvgBitrate() const;
    int streamMaxBitrate() const;
    int streamMaxPayloadSize() const;
    // A framed source's MIME-type message; the data message type stays.
    void setStreamContentType(const utf8 &contentType);

    specialFileData &introFile() noexcept { return m_introFile; }
    specialFileData &backupFile() noexcept { return m_backupFile; }

    // ---- Writers (the source's task only).
    void writeRawData(const uint8_t *data, size_t length);
    // An audio data message; throws std::runtime_error for a message shorter
    // than its header says.
    void writeHvanPacket(const bytes &message);
    void writeFramedPacket(const bytes &message);

    // ---- Readers.
    // The rings themselves, for readers on runners: copy, intactFrom and
    // waitFor (see core/streamRing.h).
    streamRing &rawRing() noexcept { return *m_ringRaw; }
    streamRing &ring3901() noexcept { return *m_ring3901; }
    streamRing &ring3902() noexcept { return *m_ring3902; }
    ringBuffer getRawRingBuffer() const { return m_ringRaw->getDescriptor(); }
    ringBuffer getRingBuffer3901() const { return m_ring3901->getDescriptor(); }
    ringBuffer getRingBuffer3902() const { return m_ring3902->getDescriptor(); }
    uint32_t getClientStartPositionRaw() { return m_ringRaw->clientStartPosition(); }
    uint32_t getClientStartPosition3901() { return m_ring3901->clientStartPosition(); }
    uint32_t getClientStartPosition3902() { return m_ring3902->clientStartPosition(); }
    // A reader outside a runner registers its signal and is woken by the
    // next write, or at once when the ring's total already differs from its
    // position.
    void waitForDataRaw(signal &s, uint32_t position) { m_ringRaw->waitForData(s, position); }
    void waitForData3901(signal &s, uint32_t position) { m_ring3901->waitForData(s, position); }
    void waitForData3902(signal &s, uint32_t position) { m_ring3902->waitForData(s, position); }
    // A reader calls these before it releases the stream.
    void stopWaitingRaw(signal &s) { m_ringRaw->stopWaiting(s); }
    void stopWaiting3901(signal &s) { m_ring3901->stopWaiting(s); }
    void stopWaiting3902(signal &s) { m_ring3902->stopWaiting(s); }
    void stopWaitingRTMP(signal &s) { m_waitersRTMP.remove(s); }

    // ---- Metadata.
    void addIcyMetadata(const utf8 &title);
    // May throw the XML reader's error for 0x3902 text that is not
    // well-formed, and for a document from which no song title follows.
    void addHvanMetadata(uint16_t type, const bytes &payload);
    // The value in effect at a position of the ring (liveEdge: the newest);
    // empty values before the first.
    icyMetadata getIcyMetadata(uint32_t rawPosition) const;
    bytes getMetadata3901(uint32_t position) const;
    bytes getMetadata3902(uint32_t position) const;
    bytes getStreamAlbumArtMessages(uint32_t position3902) const;
    bytes getPlayingAlbumArtMessages(uint32_t position3902) const;
    bytes streamAlbumArt() const;
    bytes playingAlbumArt() const;
    uint32_t streamAlbumArtType() const;
    uint32_t playingAlbumArtType() const;
    void clearCachedMetadata();
    void applySongHistorySize();

    // Text that a source or the directory hands over goes into response
    // headers and redirects later: CR, LF and every other control byte are
    // removed when the store takes it.
    static utf8 withoutControlBytes(const utf8 &text);

    // ---- Test hooks.
    // The total at which the rings of streams made from now on start (0 in
    // service), so that tests can cross the 2^32 wrap.
    static void setRingStartTotal(uint32_t total) noexcept;
    // The clock of the directory bookkeeping and the song history; null
    // restores time().
    static void setClock(time_t (*clock)()) noexcept;

private:
    // What every createStream passes besides the settings themselves.
    struct sourceArgs {
        uint32_t id;
        utf8 authHash;
        utf8 sourceAddress;
        int sourcePort;
        urlComponents listenURL;
        utf8 relayURL;
        int maxUsers;
        bool allowPublicRelay;
    };
    struct registry;

    // Values in effect from a ring position on, oldest first. Guarded by the
    // lock that the owner pairs with it.
    //
    // Positions advance only with audio, so a source sending metadata and
    // hardly any audio would keep every value inside the ring's window: the
    // cache is also held to maxCacheEntries values and maxCacheBytes bytes,
    // the oldest going first (the newest always stays).
    template <typename Value>
    class positionCache {
    public:
        // A value at the position of the newest one replaces it.
        void add(uint64_t position, uint64_t windowStart, Value value);
        Value at(uint64_t position) const;
        void clear()
        {
            m_entries.clear();
            m_bytes = 0;
        }
        size_t size() const { return m_entries.size(); }
        size_t bytes() const { return m_bytes; }

    private:
        void dropOldest();

        std::deque<std::pair<uint64_t, Value>> m_entries;
        size_t m_bytes = 0;   // of the values held
    };

public:
    static constexpr size_t maxCacheEntries = 512;
    static constexpr size_t maxCacheBytes = 4 * 1024 * 1024;

private:

    template <typename Setup>
    streamData(const sourceArgs &args, const Setup &setup);

    static registry &theRegistry();
    static time_t now();
    template <typename Setup>
    static streamData *_createStreamOfType(const sourceArgs &args, const Setup &setup);
    template <typename Setup>
    static streamData *_createNewStream(const sourceArgs &args, const Setup &setup);
    // Registry lock held by the caller. The object, or null once destroyed.
    static streamData *_reduceReferenceCount(streamData *stream);
    static void pvt_killStream(uint32_t id);   // registry lock held

    // m_lock held by the caller for these.
    void pvt_applySettings(const sourceArgs &args, const streamSetup &setup);
    void pvt_applySettings(const sourceArgs &args, const textMap &headers);
    void pvt_applyCommonSettings(const sourceArgs &args);
    void pvt_applyPublicOverride();
    void pvt_applyDataMessageType();
    bool pvt_sameFormat(const streamSetup &setup) const;
    bool pvt_sameFormat(const textMap &headers) const;
    void pvt_markDead();   // takes m_lock itself; registry lock held
    // relayWait::end: the wait ends (listeners woken) and its reference goes.
    static void pvt_endRelayWait(streamData *stream);
    // Registry lock held: the source attaches from the calling slice, or leaves.
    void pvt_attachSource();
    void pvt_detachSource();
    void pvt_addSongHistory(const utf8 &title);
    int pvt_songHistoryLimit() const;
    // Every reader of every ring looks at once (source gone, stream dead).
    void pvt_wakeAll();
    // Only the readers that wait through a signal.
    void pvt_wakeSignals();

    void _setupBuffers();

    // Directory triggers; m_lock held. The yp2 option picks the client at
    // every trigger.
    void pvt_viaDirectory(void (streamData::*yp2Step)(), void (streamData::*yp1Step)());
    bool pvt_announceable() const;
    unsigned pvt_directoryListenerLimit() const;
    void pvt_directoryAdd();
    void pvt_directoryRemove();
    void pvt_yp2Add();
    void pvt_yp1Add();
    void pvt_yp2Remove();
    void pvt_yp1Remove();
    bool pvt_yp2Listed();
    // pvt_yp2Listed for a listener's admission: says once in the log why a
    // public stream that the directory does not list turns players away.
    bool pvt_yp2ListedForListeners();
    bool pvt_listed();
    utf8 pvt_reportTitle(utf8 &extension) const;
    struct reportValues {
        utf8 title;
        utf8 extension;
        uint32_t listeners = 0, averageTime = 0, longSessions = 0, newSessions = 0;
    };
    // A report is due when the title changed or the interval passed; then
    // the listener counts, marked as reported.
    bool pvt_reportDue(time_t current, reportValues &report);
    // After an audio write; take m_lock themselves.
    void pvt_directoryReport();
    void pvt_yp2Report();
    void pvt_yp1Report();

    // Writers.
    void pvt_writeFramedMessage(streamRing &ring, Qel_namespace::mutex &pendingLock, bytes &pending,
                                const uint8_t *message, size_t length);
    void pvt_cutIntoMessages(streamRing &ring, Qel_namespace::mutex &pendingLock, bytes &pending,
                             const uint8_t *data, size_t length, int maxPayload, uint16_t type);
    static bytes pvt_takePending(Qel_namespace::mutex &pendingLock, bytes &pending);

    // Metadata.
    template <typename Value>
    void pvt_addToCache(const streamRing &ring, Qel_namespace::mutex &cacheLock, positionCache<Value> &cache,
                        Value value);
    template <typename Value>
    Value pvt_metadataAt(const streamRing &ring, Qel_namespace::mutex &cacheLock,
                         const positionCache<Value> &cache, uint32_t position) const;
    void pvt_storeMetadataForms(const icyMetadata &icy, const utf8 &doc3901, const utf8 &doc3902);
    void pvt_addAlbumArt(uint16_t type, const bytes &payload);
    bytes pvt_metadataMessages(const utf8 &document, uint16_t type) const;
    template <typename Field>
    Field pvt_infoField(Field streamInfo::*field) const;

    mutable Qel_namespace::mutex m_lock;
    streamInfo m_info;                 // guarded by m_lock
    const uint32_t m_id;
    std::atomic<bool> m_dead{false};   // written under m_lock, read anywhere; never cleared
    // The registry's source-attached flag of this object, kept with it under
    // the registry lock, so that a listener at the live edge reads it
    // without taking that lock.
    std::atomic<bool> m_sourceAttached{false};
    // The runner and task of the attached source, when it attached from a
    // runner's slice: a stream that dies wakes its source at once, however
    // long the source would wait for its encoder. Registry lock.
    taskWaker *m_sourceWaker = nullptr;
    runnable *m_sourceTask = nullptr;
    // The relay's state in one word, so that a reader never sees the wait
    // over without the return that ended it: relayWaiting while the stream
    // waits, else the time of the last return (0: none). Written under the
    // registry lock, read anywhere (relay()). The interleavings with a
    // listener's slice:
    // - the relay returns after the slice's first look, before the listener
    //   parks: the park reads the state again and restarts its send
    //   time-out from the return (test: a hook at the park);
    // - the relay gives up after the listener saw the wait as it parked: the
    //   end wakes every runner of the stream (pvt_wakeAll), and a listener
    //   that parked after that wake looks again within one time-out.
    static constexpr time_t relayWaiting = -1;
    std::atomic<time_t> m_relayState{0};

    // Directory bookkeeping; guarded by m_lock.
    time_t m_lastReportTime = 0;
    int m_reportInterval = 0;
    bool m_yp1Added = false;
    bool m_yp1Removed = false;
    utf8 m_lastReportedTitle;
    int m_yp2Key = 0;
    bool m_unlistedRefusalLogged = false;   // since the stream was last seen listed

    specialFileData m_introFile{"intro"};
    specialFileData m_backupFile{"backup"};

    // Made by _setupBuffers; each carries its own lock, frame starts and
    // waiter set.
    std::unique_ptr<streamRing> m_ringRaw;
    std::unique_ptr<streamRing> m_ring3901;
    std::unique_ptr<streamRing> m_ring3902;
    // Writer thread only: the message that raw audio is cut into.
    std::array<uint8_t, maxRawCutPayload + 7> m_scratch{};

    mutable Qel_namespace::mutex m_icyMetadataLock;
    positionCache<icyMetadata> m_icyMetadataCache;   // raw-ring positions; m_icyMetadataLock
    mutable Qel_namespace::mutex m_metadata3901Lock;
    positionCache<bytes> m_metadata3901Cache;        // 0x3901-ring positions; m_metadata3901Lock
    bytes m_pendingMetadata3901;                     // m_metadata3901Lock
    mutable Qel_namespace::mutex m_metadata3902Lock;
    positionCache<bytes> m_metadata3902Cache;        // 0x3902-ring positions; m_metadata3902Lock
    bytes m_pendingMetadata3902;                     // m_metadata3902Lock
    mutable Qel_namespace::mutex m_streamArtLock;
    positionCache<bytes> m_streamArtCache;           // 0x3902-ring positions; m_streamArtLock
    mutable Qel_namespace::mutex m_playingArtLock;
    positionCache<bytes> m_playingArtCache;          // 0x3902-ring positions; m_playingArtLock
    bytes m_streamArt;                               // m_lock
    bytes m_playingArt;                              // m_lock
    uint32_t m_streamArtType = 0;                    // m_lock
    uint32_t m_playingArtType = 0;                   // m_lock

    // RTMP readers: nothing adds to it or signals it through a ring.
    streamRing::waiterSet m_waitersRTMP;
};
