#pragma once
// The configuration: every setting of the server, its key table, the file
// reader and the operations over the stream configurations.
//
// Locking. Two locks, never taken the other way round:
//  - m_lock serialises the operations over the whole object: loading, option
//    changes by key, listing the stream configurations, clearing.
//  - m_valuesLock (reader-writer) guards the stored values themselves. The
//    getters of texts and per-stream values take it for reading, for one
//    value at a time, so getters stay safe on any thread while another thread
//    sets options or reloads; every write of a value takes it for writing.
//    Single options of number types are atomic and read without it. Code
//    that holds it never calls a getter (the lock is not recursive).

#include "config/optionList.h"
#include "config/optionValue.h"
#include "platform/mutex.h"
#include "platform/rwLock.h"
#include "platform/utf8.h"

#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

class configReader;

class config {
public:
    using text = uniString::utf8;

    // A parsed relay URL: scheme://server[:port][/path]. An empty text gives
    // empty texts and port 0.
    class relayUrl {
    public:
        relayUrl() = default;
        // Throws "Parse error in relay url (<url>)" for a text without "://".
        explicit relayUrl(const text &url);

        const text &url() const noexcept { return m_url; }
        const text &server() const noexcept { return m_server; }
        int port() const noexcept { return m_port; }
        const text &path() const noexcept { return m_path; }
        bool isSet() const noexcept { return !m_url.empty(); }
        bool operator==(const relayUrl &) const = default;

        text m_url;
        text m_server;
        text m_path;
        int m_port = 0;
    };

    // The settings of one configured stream, with the fallbacks to the global
    // options already applied. Default-made: stream 1, empty texts, no relay,
    // no listener limit of its own, relaying allowed.
    class streamConfig {
    public:
        streamConfig() = default;
        streamConfig(std::uint32_t id, text authHash, text urlPath, const text &relayUrlText,
                     std::uint32_t maxUsers, text adminPassword, text password, text publicServer,
                     bool allowRelay, bool allowPublicRelay);
        bool operator==(const streamConfig &) const = default;

        std::uint32_t m_id = 1;
        text m_authHash;
        text m_urlPath;
        relayUrl m_relayUrl;
        std::uint32_t m_maxUsers = 0;   // 0: only the global maxuser applies
        text m_adminPassword;
        text m_password;
        text m_publicServer;
        bool m_allowRelay = true;
        bool m_allowPublicRelay = true;
    };
    using streamConfigMap = std::map<std::uint32_t, streamConfig>;

    // One key of the option table. The operations work on whichever config
    // object they are given, so the table serves the global object and the
    // temporary one of a reload alike. Callers hold that object's m_lock.
    struct optionEntry {
        void (*assign)(config &, std::uint32_t index, const text &value);
        text (*toString)(const config &, std::uint32_t index);
        // 1 for a single option; for a per-stream option the highest stored
        // index plus one (0 when none), as if the values were padded.
        std::uint64_t (*count)(const config &);
        bool (*isMulti)(const config &);
        text (*defaultAsString)(const config &);
        void (*clear)(config &);
        // The stored indices of a per-stream option with their set flags
        // (empty for a single option): what a rewrite writes.
        std::vector<storedIndex> (*indices)(const config &);
        void (*changeHook)();
        bool deferred;           // setOption parks the value instead (log keys)
        unsigned indexMode;      // 0: setOption uses index 0; otherwise the key's index
    };
    using optionMap = std::map<text, optionEntry>;

    // A text that the public page handler fills on first use and serves from
    // then on; runner threads share it, so it carries its own lock.
    class cachedText {
    public:
        text get() const;
        void set(const text &value);

    private:
        mutable Qel_namespace::mutex m_lock;
        text m_value;   // guarded by m_lock
    };

    config();
    ~config();
    config(const config &) = delete;
    config &operator=(const config &) = delete;

    // ---- Getters: one per option of the catalogue (config/optionList.h), no
    // failure, the option's default when it was never given. Per-stream
    // getters do not fall back to the global option; their callers do. The
    // twins _stream_<name> serve the configuration's own code; the
    // stream_<name>_set / _reset pairs serve the reload of stream
    // configurations (a reset keeps the ID stored with the default and its
    // set flag clear).
#define TW_CONFIG_SINGLE_GETTER(type, key, getter, fallback) \
    type getter() const { return readValue(m_##key); }
#define TW_CONFIG_NO_GETTER(type, key, fallback)
#define TW_CONFIG_STREAM_TWIN(type, key, name)                                        \
    type _stream_##name(std::uint32_t id) const { return readStream(m_##key, id); } \
    void stream_##name##_set(std::uint32_t id, const type &value) { storeStream(m_##key, id, value, true); }
#define TW_CONFIG_STREAM_RESET(type, key, name) \
    void stream_##name##_reset(std::uint32_t id) { storeStream(m_##key, id, m_##key.defaultValue(), false); }
#define TW_CONFIG_STREAM_PUBLIC(type, key, name) \
    type stream_##name(std::uint32_t id) const { return readStream(m_##key, id); }
#define TW_CONFIG_STREAM_ISSET(type, key, name) \
    bool stream_##name##_isSet(std::uint32_t id) const { return streamIsSet(m_##key, id); }
#define TW_CONFIG_STREAM_TWIN_ONLY(type, key, name) \
    TW_CONFIG_STREAM_TWIN(type, key, name) TW_CONFIG_STREAM_RESET(type, key, name)
#define TW_CONFIG_STREAM_RELAY(type, key, name) \
    TW_CONFIG_STREAM_TWIN_ONLY(type, key, name) TW_CONFIG_STREAM_PUBLIC(type, key, name)
#define TW_CONFIG_STREAM_FULL(type, key, name) \
    TW_CONFIG_STREAM_RELAY(type, key, name) TW_CONFIG_STREAM_ISSET(type, key, name)
#define TW_CONFIG_STREAM_GETTERS(kind, type, key, name, fallback) TW_CONFIG_STREAM_GETTERS_##kind(type, key, name)
#define TW_CONFIG_STREAM_GETTERS_ID(type, key, name) TW_CONFIG_STREAM_TWIN(type, key, name)
#define TW_CONFIG_STREAM_GETTERS_TWIN(type, key, name) TW_CONFIG_STREAM_TWIN_ONLY(type, key, name)
#define TW_CONFIG_STREAM_GETTERS_RELAY(type, key, name) TW_CONFIG_STREAM_RELAY(type, key, name)
#define TW_CONFIG_STREAM_GETTERS_FULL(type, key, name) TW_CONFIG_STREAM_FULL(type, key, name)

    TW_CONFIG_OPTIONS(TW_CONFIG_SINGLE_GETTER, TW_CONFIG_NO_GETTER, TW_CONFIG_STREAM_GETTERS)

    text _logFile() const { return logFile(); }
    // The path of the loaded configuration file, empty before a load.
    text confFile() const;
    // That file and, after it, every file its include lines read.
    std::vector<text> loadedFiles() const;
    text _confFile() const { return confFile(); }

    // ---- The file reader.
    // Reads the file and its include files under m_lock and records the path
    // (also when it cannot be opened). True when the file could be opened.
    bool load(const text &path);
    // Loads the first argument as the configuration file and returns the
    // others, which the caller refuses. An empty list does nothing.
    std::vector<text> loadFromCommandLine(const std::vector<text> &arguments);
    std::vector<std::string> loadFromCommandLine(const std::vector<std::string> &arguments);
    // True when the file can be opened for reading.
    static bool fileExists(const text &path);
    // The messages the reader queued before the logger ran, in order.
    std::vector<text> deferredLogMessages() const;
    // Every option back to never given; the queued and pending texts emptied.
    void clearAllOptions();

    static text logSectionName() { return "[CONFIG] "; }
    static text getServiceName();
    static text getLoggerStartupText() { return text(); }
    // The log file when logging is on, else empty.
    text getFileLog() const;
    bool getConsoleLogging() const;

    // ---- Option setting and stream configurations.
    // Sets one option by key ("key" or "key_N"); throws "Unknown option <key>".
    // The log keys are parked instead (see pendingValues).
    void setOption(const text &key, const text &value);
    // Values that setOption parked for keys the running logger depends on;
    // a rewrite writes them in place of the live values.
    std::map<text, text> pendingValues() const;
    // Every configured stream of this object, keyed by stream ID. Throws the
    // relay URL parse error.
    streamConfigMap getStreamConfigs() const;
    // The configured streams that relay, in ascending ID order.
    std::vector<streamConfig> getRelayList() const;
    // Seconds a stream without data is waited for: the stream's own non-zero
    // value, else the global autodumpsourcetime.
    int getAutoDumpSourceTime(std::uint32_t id) const;
    // Changes whenever a stored value changes (a key set, a reload, a
    // clear): code that keeps copies of values it reads all the time takes
    // them again when it changes. Lock-free.
    std::uint64_t valuesGeneration() const noexcept { return m_valuesGeneration.load(std::memory_order_acquire); }
    // Rebuilds passwordAuthMap and adminPasswordAuthMap from the global
    // configuration; 1 when a stream's passwords were refused (logged as
    // errors), else 0.
    static int setupPasswords(const streamConfigMap &streams);
    // The same, handing the error texts to the caller instead of the logger.
    static int setupPasswords(const streamConfigMap &streams, std::vector<text> &errors);

    // ---- Choosing and writing the configuration file.
    // Offers the *.conf files of the working directory on the console and
    // loads the one the operator picks from standard input (or from input).
    // False in daemon mode, without files, on "x", at the end of the input,
    // or when the chosen file cannot be read.
    bool promptForConfigFile();
    bool promptForConfigFile(std::istream &input);
    // Writes every option into confFile(). The file is replaced only once the
    // new text is completely on disk; false (logged) on any failure, with the
    // old file left as it was.
    bool rewriteConfigurationFile();
    // Replaces (keep set) or removes (keep clear) the streamauthhash line of
    // the stream in path and in every file it includes, leaving every other
    // byte as it was; each changed file keeps its old text in <name>.backup.
    // With keep and topLevel set and no line anywhere, the line is appended
    // to path. found is set when a line of the stream was met or appended.
    // False (logged) when a file could not be backed up, read or replaced,
    // or when the authhash is not 1 to 64 letters, digits, '-' or '_'.
    bool updateStreamAuthHash(std::uint32_t streamId, const text &path, const text &authHash, bool keep,
                              bool &found, bool topLevel);

    // ---- Reload of stream configurations. Called on the running object
    // with a record taken from a freshly loaded one; each does nothing for
    // record ID 0.
    // Forgets the stream: its values are reset in place.
    void removeStreamConfig(const streamConfig &record);
    // Takes over the record of a stream that only the new file configures.
    void addStreamConfig(const config &fresh, const streamConfig &record);
    // Brings the stream's values in line with the new object; the mask has
    // one bit per changed setting (streamChange), 0 when nothing changed.
    unsigned updateStreamConfig(const config &fresh, const streamConfig &record);

    // The bits of the mask updateStreamConfig returns.
    enum streamChange : unsigned {
        changedAuthHash = 0x1,
        changedUrlPath = 0x2,
        changedRelayUrl = 0x4,
        changedMaxUser = 0x8,
        changedPassword = 0x10,
        changedAdminPassword = 0x20,
        changedPublicServer = 0x40,
        changedAllowRelay = 0x80,
        changedAllowPublicRelay = 0x100,
        changedRipOnly = 0x200,
        changedAutoDumpSourceTime = 0x400,
        changedAutoDumpUsers = 0x800,
        changedListenerTime = 0x1000,
        changedSongHistory = 0x2000,
        changedCipherKey = 0x4000,
        changedIntroFile = 0x8000,
        changedBackupFile = 0x10000,
        changedBanFile = 0x20000,
        changedRipFile = 0x40000,
        changedW3cLog = 0x80000,
    };

    // ---- The option table, for code that works on every option.
    // The entry of a lower-case key; null when the key is unknown.
    const optionEntry *findOption(const text &key) const;
    // Every key in ascending byte order, aliases included.
    const optionMap &optionTable() const noexcept { return m_options; }

    // Caches of the public page handler; the configuration never touches them.
    cachedText m_adminCssCache;
    cachedText m_faviconBody;
    cachedText m_faviconHeader;
    cachedText m_robotsTxtBody;
    cachedText m_robotsTxtHeader;

private:
    friend class configReader;
    template <auto Member>
    struct optionOps;
    struct streamReload;   // the steps of the reload operations (config/streamReload.cpp)

    template <typename Option>
    typename Option::valueType readValue(const Option &option) const
    {
        if constexpr (Option::lockFree) {
            return option.get();
        } else {
            stackReadLock hold(m_valuesLock);
            return option.get();
        }
    }
    template <typename Option>
    typename Option::valueType readStream(const Option &option, std::uint32_t id) const
    {
        stackReadLock hold(m_valuesLock);
        return option.get(id);
    }
    template <typename Option>
    bool streamIsSet(const Option &option, std::uint32_t id) const
    {
        stackReadLock hold(m_valuesLock);
        return option.isSet(id);
    }
    template <typename Option>
    void storeStream(Option &option, std::uint32_t id, const typename Option::valueType &value, bool isSet)
    {
        stackWriteLock hold(m_valuesLock);
        option.store(id, value, isSet);
        valuesChanged();
    }
    void valuesChanged() noexcept { m_valuesGeneration.fetch_add(1, std::memory_order_acq_rel); }

    template <auto Member>
    void addOption(const char *key);
    void registerOptions();
    // Assigns through the table; the caller holds m_lock.
    void assignOption(const char *key, std::uint32_t index, const text &value);

    mutable Qel_namespace::mutex m_lock;
    mutable rwLock m_valuesLock;
    std::atomic<std::uint64_t> m_valuesGeneration{0};

    optionMap m_options;                      // fixed after construction
    std::vector<text> m_deferredLogMessages;  // guarded by m_lock
    std::map<text, text> m_pendingValues;     // guarded by m_lock
    // adminpassword holds the value start-up copied from password, not one
    // the file gave: a rewrite writes it empty. Guarded by m_lock.
    bool m_adminPasswordDerived = false;
    // Serialises the writers of configuration files (rewrite, authhash
    // updates). Taken after m_lock, never before it.
    Qel_namespace::mutex m_fileLock;

#define TW_CONFIG_SINGLE_MEMBER(type, key, getter, fallback) singleOption<type> m_##key{type(fallback)};
#define TW_CONFIG_HIDDEN_MEMBER(type, key, fallback) singleOption<type> m_##key{type(fallback)};
#define TW_CONFIG_STREAM_MEMBER(kind, type, key, name, fallback) streamOption<type> m_##key{type(fallback)};
    // Guarded by m_valuesLock.
    TW_CONFIG_OPTIONS(TW_CONFIG_SINGLE_MEMBER, TW_CONFIG_HIDDEN_MEMBER, TW_CONFIG_STREAM_MEMBER)

    // Element 0: the loaded file; then the included files read, in order.
    // Guarded by m_valuesLock.
    std::vector<text> m_confFile;
    // The legacy relay keys of the file being loaded; guarded by m_lock.
    text m_legacyRelayPort = ":80";
    text m_legacyRelayServer;
};

// The one configuration of the process.
extern config g_config;

// The program version, 2.0.0.27.
std::string getVersionString();

// Splits a relay URL; returns the URL text. Throws "Parse error in relay url
// (<url>)" for a non-empty text without "://".
uniString::utf8 parseRelayUrl(const uniString::utf8 &url, uniString::utf8 &server, int &port,
                              uniString::utf8 &path);

#undef TW_CONFIG_SINGLE_GETTER
#undef TW_CONFIG_NO_GETTER
#undef TW_CONFIG_STREAM_TWIN
#undef TW_CONFIG_STREAM_RESET
#undef TW_CONFIG_STREAM_PUBLIC
#undef TW_CONFIG_STREAM_ISSET
#undef TW_CONFIG_STREAM_TWIN_ONLY
#undef TW_CONFIG_STREAM_RELAY
#undef TW_CONFIG_STREAM_FULL
#undef TW_CONFIG_STREAM_GETTERS
#undef TW_CONFIG_STREAM_GETTERS_ID
#undef TW_CONFIG_STREAM_GETTERS_TWIN
#undef TW_CONFIG_STREAM_GETTERS_RELAY
#undef TW_CONFIG_STREAM_GETTERS_FULL
#undef TW_CONFIG_SINGLE_MEMBER
#undef TW_CONFIG_HIDDEN_MEMBER
#undef TW_CONFIG_STREAM_MEMBER
