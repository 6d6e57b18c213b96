/*
 * Builds the table that maps option keys to functions on a config object, and offers the
 * operations that go through it by key. registerOptions fills the table once in the constructor;
 * setOption, clearAllOptions and assignOption then look entries up and call them. Operations that
 * span several values hold m_lock, and the entry functions take m_valuesLock inside it for one
 * value at a time. A write through an entry also advances the values generation, which tells
 * holders of copies to read again.
 */
#include "config/config.h"

#include "config/configLine.h"
#include "platform/fileUtil.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <type_traits>

config g_config;

namespace {

constexpr int versionNumbers[4] = {2, 0, 0, 27};

// setOption parks these instead of applying them: the logger has been set up
// from them, so they only take effect through a rewrite and a restart.
constexpr std::array<std::string_view, 3> deferredKeys = {"log", "screenlog", "logfile"};

// The keys whose "_N" setOption honours; every other key is set at index 0.
constexpr std::array<std::string_view, 8> streamIndexKeys = {
    "streamid",      "streamauthhash", "streampath",          "streamrelayurl",
    "streammaxuser", "streampassword", "streamadminpassword", "streampublicserver"};

template <size_t N>
bool listed(const std::array<std::string_view, N> &keys, const char *key)
{
    // The string_view makes this a comparison of characters; two const char pointers would be
    // compared by address.
    return std::find(keys.begin(), keys.end(), std::string_view(key)) != keys.end();
}

// Every key registers this: no option needs work after a change yet.
void noChange() {}

} // namespace

// The entry operations of one option member, on whichever object they get.
template <auto Member>
struct config::optionOps {
    using storage = std::remove_cvref_t<decltype(std::declval<config &>().*Member)>;

    static void assign(config &c, std::uint32_t index, const text &value)
    {
        stackWriteLock hold(c.m_valuesLock);
        (c.*Member).assign(index, value);
        // Advanced while the write lock is still held: a thread that sees the new generation and
        // then reads the value has to wait for this lock, and so gets the new value.
        c.valuesChanged();
    }
    static text toString(const config &c, std::uint32_t index)
    {
        stackReadLock hold(c.m_valuesLock);
        // The text is made before the lock is released, so the caller's result does not depend on
        // later writes.
        return (c.*Member).toText(index);
    }
    static std::uint64_t count(const config &c)
    {
        stackReadLock hold(c.m_valuesLock);
        return (c.*Member).count();
    }
    static bool isMulti(const config &) { return storage::multi; }
    // The default is fixed at construction, so it needs no lock.
    static text defaultAsString(const config &c) { return (c.*Member).defaultText(); }
    static void clear(config &c)
    {
        stackWriteLock hold(c.m_valuesLock);
        (c.*Member).clear();
        c.valuesChanged();
    }
    static std::vector<storedIndex> indices(const config &c)
    {
        stackReadLock hold(c.m_valuesLock);
        return (c.*Member).indices();
    }
};

template <auto Member>
void config::addOption(const char *key)
{
    using ops = optionOps<Member>;
    // The functions are bound to the member, not to an object, which lets one entry serve any
    // config passed in. The two lists are consulted only here: "log" gets deferred set and index
    // mode 0, "streamid" gets deferred clear and index mode 2.
    const optionEntry entry{&ops::assign,          &ops::toString, &ops::count,
                            &ops::isMulti,         &ops::defaultAsString,
                            &ops::clear,           &ops::indices,  &noChange,
                            listed(deferredKeys, key), listed(streamIndexKeys, key) ? 2u : 0u};
    m_options.emplace(key, entry);
}

void config::registerOptions()
{
#define TW_CONFIG_REGISTER_SINGLE(type, key, getter, fallback) addOption<&config::m_##key>(#key);
#define TW_CONFIG_REGISTER_HIDDEN(type, key, fallback) addOption<&config::m_##key>(#key);
#define TW_CONFIG_REGISTER_STREAM(kind, type, key, name, fallback) addOption<&config::m_##key>(#key);
#define TW_CONFIG_REGISTER_ALIAS(alias, key) m_options.emplace(#alias, m_options.at(#key));
    // Aliases come second because at() throws for a key that is not registered yet. An alias
    // receives a copy of the entry, flags included, and so works on the same member as its target.
    // The fallbacks are unused here; the members were already constructed with them.
    TW_CONFIG_OPTIONS(TW_CONFIG_REGISTER_SINGLE, TW_CONFIG_REGISTER_HIDDEN, TW_CONFIG_REGISTER_STREAM)
    TW_CONFIG_ALIASES(TW_CONFIG_REGISTER_ALIAS)
}

config::config()
{
    registerOptions();
}

config::~config() = default;

const config::optionEntry *config::findOption(const text &key) const
{
    const auto found = m_options.find(key);
    return found == m_options.end() ? nullptr : &found->second;
}

void config::assignOption(const char *key, std::uint32_t index, const text &value)
{
    // Unlike setOption this neither parks log keys nor compares values nor adjusts the index; an
    // unknown key makes at() throw std::out_of_range.
    const optionEntry &entry = m_options.at(key);
    entry.assign(*this, index, value);
}

config::text config::confFile() const
{
    stackReadLock hold(m_valuesLock);
    return m_confFile.empty() ? text() : m_confFile.front();
}

std::vector<config::text> config::loadedFiles() const
{
    stackReadLock hold(m_valuesLock);
    return m_confFile;
}

std::vector<config::text> config::deferredLogMessages() const
{
    stackLock hold(m_lock);
    return m_deferredLogMessages;
}

void config::clearAllOptions()
{
    stackLock hold(m_lock);
    // The values lock is taken anew for each entry, so a getter on another thread can meet some
    // options already cleared and others not yet. An alias clears its target's member a second
    // time, which changes nothing further.
    for (const auto &[key, entry] : m_options)
        entry.clear(*this);
    m_deferredLogMessages.clear();
    m_pendingValues.clear();
    m_adminPasswordDerived = false;
}

config::text config::getServiceName()
{
    static const text name("tw_vive2");
    return name;
}

config::text config::getFileLog() const
{
    // Keeps a load or a clear from coming between the two reads. The getters may take m_valuesLock
    // under it, as that is the permitted order.
    stackLock hold(m_lock);
    return log() ? logFile() : text();
}

bool config::getConsoleLogging() const
{
    stackLock hold(m_lock);
    return screenLog() && log();
}

bool config::fileExists(const text &path)
{
    FILE *file = openFile(path, "rb");
    if (!file)
        return false;
    std::fclose(file);
    return true;
}

std::vector<config::text> config::loadFromCommandLine(const std::vector<text> &arguments)
{
    if (arguments.empty())
        return {};
    // The result of load is not passed on; the return value holds just the remaining arguments.
    // For {"a.conf", "x"} this loads a.conf and returns {"x"}.
    load(arguments.front());
    return std::vector<text>(arguments.begin() + 1, arguments.end());
}

std::vector<std::string> config::loadFromCommandLine(const std::vector<std::string> &arguments)
{
    if (arguments.empty())
        return {};
    load(text(arguments.front()));
    return std::vector<std::string>(arguments.begin() + 1, arguments.end());
}

void config::setOption(const text &rawKey, const text &value)
{
    stackLock hold(m_lock);
    const optionKey parsed = splitOptionKey(rawKey);
    const optionEntry *entry = findOption(parsed.key);
    if (!entry)
        uniString::throwRuntimeError("Unknown option " + parsed.key);
    if (!parsed.validIndex)
        uniString::throwRuntimeError("Invalid stream number in option " + trimWhitespace(rawKey));

    // "streamid_5" is set at index 5, while a key outside streamIndexKeys is set at index 0
    // whatever its suffix.
    const std::uint32_t index = entry->indexMode != 0 ? parsed.index : 0;
    // The comparison is between texts, and an equal one returns before anything is stored, so the
    // values generation does not move.
    if (entry->toString(*this, index) == value)
        return;
    if (entry->deferred) {
        // The live value stays as it is, so getters keep returning the old one; a later value for
        // the same key replaces the parked one.
        m_pendingValues[parsed.key] = value;
        return;
    }
    // Start-up fills an empty adminpassword with password; that copy is not
    // a setting of the file (a file with equal passwords cannot start).
    if (parsed.key == "adminpassword")
        m_adminPasswordDerived = adminPassword().empty() && value == password();
    // The derived flag has to be settled before this, because it depends on the old adminpassword.
    // With that empty and password "pw", setting "pw" marks it derived, while setting "other" does
    // not.
    entry->assign(*this, index, value);
    entry->changeHook();
}

std::map<config::text, config::text> config::pendingValues() const
{
    stackLock hold(m_lock);
    return m_pendingValues;
}

config::text config::cachedText::get() const
{
    stackLock hold(m_lock);
    // Returns a copy made under the lock, so a concurrent set cannot change the text the caller is
    // serving.
    return m_value;
}

void config::cachedText::set(const text &value)
{
    stackLock hold(m_lock);
    m_value = value;
}

std::string getVersionString()
{
    static const std::string version = [] {
        std::string joined;
        for (int number : versionNumbers)
            joined += (joined.empty() ? "" : ".") + toString(number);
        return joined;
    }();
    return version;
}
