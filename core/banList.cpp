/*
 * Keeps the ban entries of all scopes in one list behind one lock and reads and writes each
 * scope's file. New entries come from add or load and pass through makeEntry, which checks address
 * and mask and works out the host-order address. pvt_append and pvt_erase change the list and the
 * count map together, because isBanned scans the list while hasEntry and the duplicate test of a
 * load ask only the map. The pvt_ methods rely on their caller holding m_lock. The public class at
 * the end forwards to impl and turns the exceptions of save and load into a logged false.
 */
#include "core/banList.h"

#include "core/listFile.h"
#include "core/tagged_error.h"
#include "platform/logger.h"
#include "platform/mutex.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <arpa/inet.h>
#include <list>
#include <map>
#include <stdexcept>
#include <tuple>

banList g_banList;

namespace {

constexpr uint32_t networkBits = 0xFFFFFF00u;

uint32_t hostOrder(uint32_t networkOrder) noexcept { return ntohl(networkOrder); }

// The part of a host-order address that the match rule compares for a mask.
uint32_t comparedBits(uint32_t hostAddress, int mask) noexcept
{
    return hostAddress & (static_cast<uint32_t>(mask) | networkBits);
}

enum class entryCheck { valid, badIp, badMask };

} // namespace

class banList::impl {
public:
    bool isBanned(const uniString::utf8 &address, uint32_t streamId) const;
    bool hasEntry(const uniString::utf8 &address, int mask, uint32_t streamId) const;
    void add(const uniString::utf8 &address, int mask, const uniString::utf8 &comment, uint32_t streamId);
    bool remove(const uniString::utf8 &address, int mask, uint32_t streamId, bool anyOfStream);
    void getEntries(uint32_t streamId, std::vector<entry> &entries) const;
    void save(const uniString::utf8 &fileName, uint32_t streamId);
    bool load(const uniString::utf8 &fileName, uint32_t streamId);

private:
    struct stored {
        entry m_entry;
        uint32_t m_hostIp = 0;   // the address in host order, computed once
    };
    // Scope, mask and the compared bits: what makes two entries cover the
    // same addresses, so that a load's duplicate test is not a scan.
    using coverKey = std::tuple<uint32_t, int, uint32_t>;

    static entryCheck makeEntry(const uniString::utf8 &address, int mask, const uniString::utf8 &comment,
                                uint32_t streamId, stored &made);
    static coverKey keyOf(const stored &item)
    {
        return {item.m_entry.m_streamId, item.m_entry.m_mask, comparedBits(item.m_hostIp, item.m_entry.m_mask)};
    }
    bool pvt_hasEntry(uint32_t hostIp, int mask, uint32_t streamId) const;
    void pvt_append(stored &&item);
    void pvt_erase(std::list<stored>::iterator where);
    void pvt_loadLine(const uniString::utf8 &fileName, const listLineSplitter &lines, uint32_t streamId,
                      unsigned &count, bool &parseFailed);

    mutable Qel_namespace::mutex m_lock;
    std::list<stored> m_entries;              // m_lock; insertion order
    // A count and not a mere set, since add accepts duplicates: after removing one of two equal
    // entries the key must still be found.
    std::map<coverKey, unsigned> m_covered;   // m_lock; entries per key
};

// Checks the address before the mask, so an entry with both wrong is reported as a bad IP. made is
// written only when the result is valid. No member is touched, so no lock is needed.
entryCheck banList::impl::makeEntry(const uniString::utf8 &address, int mask, const uniString::utf8 &comment,
                                    uint32_t streamId, stored &made)
{
    uint32_t networkOrder = 0;
    if (!parseListAddress(address, networkOrder))
        return entryCheck::badIp;
    // The cast turns a negative mask into a huge number, so this one test refuses both -1 and 256.
    if (static_cast<unsigned>(mask) >= 256)
        return entryCheck::badMask;
    // The address text is kept as written because remove compares it and save writes it back.
    made.m_entry = entry{address, mask, comment, streamId};
    made.m_hostIp = hostOrder(networkOrder);
    return entryCheck::valid;
}

bool banList::impl::isBanned(const uniString::utf8 &address, uint32_t streamId) const
{
    stackLock lock(m_lock);
    if (m_entries.empty())
        return false;
    uint32_t networkOrder = 0;
    if (!parseListAddress(address, networkOrder))
        return false;
    const uint32_t hostIp = hostOrder(networkOrder);
    // A scan: the router asks once per request, and lists are short.
    for (const stored &item : m_entries)
        if (item.m_entry.m_streamId == streamId &&
            comparedBits(item.m_hostIp, item.m_entry.m_mask) == comparedBits(hostIp, item.m_entry.m_mask))
            return true;
    return false;
}

// The mask must be equal, not just wide enough: an entry with mask 0 is not found when asked for
// with mask 255, even though isBanned would match the address. The caller holds m_lock.
bool banList::impl::pvt_hasEntry(uint32_t hostIp, int mask, uint32_t streamId) const
{
    return m_covered.count(coverKey{streamId, mask, comparedBits(hostIp, mask)}) != 0;
}

bool banList::impl::hasEntry(const uniString::utf8 &address, int mask, uint32_t streamId) const
{
    uint32_t networkOrder = 0;
    if (!parseListAddress(address, networkOrder))
        return false;
    stackLock lock(m_lock);
    return pvt_hasEntry(hostOrder(networkOrder), mask, streamId);
}

void banList::impl::pvt_append(stored &&item)
{
    // The key is read from item, so this must come before the move empties it.
    ++m_covered[keyOf(item)];
    m_entries.push_back(std::move(item));
}

// Takes the key from the entry while it still exists. A key whose count falls to 0 has to leave
// the map, because pvt_hasEntry only tests whether the key is present. The iterator is invalid
// afterwards.
void banList::impl::pvt_erase(std::list<stored>::iterator where)
{
    const auto counted = m_covered.find(keyOf(*where));
    if (counted != m_covered.end() && --counted->second == 0)
        m_covered.erase(counted);
    m_entries.erase(where);
}

void banList::impl::add(const uniString::utf8 &address, int mask, const uniString::utf8 &comment,
                        uint32_t streamId)
{
    // The entry is built before the lock is taken, so a refused address or mask throws without
    // having touched the list.
    stored made;
    switch (makeEntry(address, mask, comment, streamId, made)) {
    case entryCheck::badIp:
        throw std::runtime_error("Invalid IP");
    case entryCheck::badMask:
        throw std::runtime_error("Invalid mask");
    case entryCheck::valid:
        break;
    }
    stackLock lock(m_lock);
    pvt_append(std::move(made));
}

bool banList::impl::remove(const uniString::utf8 &address, int mask, uint32_t streamId, bool anyOfStream)
{
    stackLock lock(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        const entry &item = it->m_entry;
        if (item.m_streamId != streamId)
            continue;
        if (anyOfStream || (item.m_ip == address && item.m_mask == mask)) {
            pvt_erase(it);
            // Leaving at once is required, as both it and item refer to the entry just erased.
            return true;
        }
    }
    return false;
}

void banList::impl::getEntries(uint32_t streamId, std::vector<entry> &entries) const
{
    stackLock lock(m_lock);
    for (const stored &item : m_entries)
        if (item.m_entry.m_streamId == streamId)
            entries.push_back(item.m_entry);
}

void banList::impl::save(const uniString::utf8 &fileName, uint32_t streamId)
{
    stackLock lock(m_lock);
    std::string content;
    for (const stored &item : m_entries) {
        const entry &e = item.m_entry;
        // The comment goes last because pvt_loadLine splits at the first two semicolons only, so a
        // comment may itself contain semicolons.
        if (e.m_streamId == streamId)
            content += toStdString(e.m_ip) + ";" + toString(e.m_mask) + ";" + toStdString(e.m_comment) +
                       uniString::endOfLine();
    }
    saveListFile(fileName, content,
                 "[BAN] Could not open ban file `" + toStdString(fileName) + "' for writing (" +
                     toString(streamId) + ")",
                 "[BAN] I/O error writing ban file");
}

// Handles one line under the lock that load holds. A line without two semicolons sets parseFailed,
// whereas a bad IP or mask is only warned about and leaves the result of the load alone.
void banList::impl::pvt_loadLine(const uniString::utf8 &fileName, const listLineSplitter &lines,
                                 uint32_t streamId, unsigned &count, bool &parseFailed)
{
    const uniString::utf8 &line = lines.line();
    const std::string number = toString(lines.lineNumber());
    const size_t first = line.find(';');
    // When the first semicolon is missing, second becomes npos as well, so the one test below
    // covers both cases.
    const size_t second = first == uniString::utf8::npos ? first : line.find(';', first + 1);
    if (second == uniString::utf8::npos) {
        // Reported and skipped; stopping here would lose the rest of the
        // file at the next save.
        Qel_logger::postError("[BAN] Parse error in ban file " + fileName + " line " + number);
        parseFailed = true;
        return;
    }
    const uniString::utf8 maskText(line.substr(first + 1, second - first - 1));
    stored made;
    switch (makeEntry(uniString::utf8(line.substr(0, first)), toInt(maskText),
                      uniString::utf8(line.substr(second + 1)), streamId, made)) {
    case entryCheck::badIp:
        Qel_logger::postWarning("[BAN] Line " + number + " of ban list has been ignored (bad IP)");
        return;
    case entryCheck::badMask:
        Qel_logger::postWarning("[BAN] Line " + number + " of ban list has been ignored (bad MASK)");
        return;
    case entryCheck::valid:
        break;
    }
    // The first of several entries with the same cover wins. Later ones are dropped silently and
    // not counted, which also makes loading the same file twice harmless to the list.
    if (pvt_hasEntry(made.m_hostIp, made.m_entry.m_mask, streamId))
        return;
    pvt_append(std::move(made));
    ++count;
}

bool banList::impl::load(const uniString::utf8 &fileName, uint32_t streamId)
{
    stackLock lock(m_lock);
    unsigned count = 0;
    bool parseFailed = false;
    const bool opened = readListFileLines(fileName, "[BAN] I/O error reading ban file " + toStdString(fileName),
                                          [&](const listLineSplitter &lines) {
                                              pvt_loadLine(fileName, lines, streamId, count, parseFailed);
                                          });
    // Any failure to open the file counts as having no list, and nothing is logged.
    if (!opened)
        return true;
    Qel_logger::postInfo("[BAN] Banned " + ipCountText(count) + " (" + toString(streamId) + ")");
    // False after a parse error does not undo anything: the good lines of the file are already in
    // the list.
    return !parseFailed;
}

banList::banList() : m_impl(std::make_unique<impl>()) {}
// Defined here because unique_ptr can only delete impl where its definition is known.
banList::~banList() = default;

bool banList::isBanned(const uniString::utf8 &address, uint32_t streamId) const
{
    return m_impl->isBanned(address, streamId);
}

bool banList::hasEntry(const uniString::utf8 &address, int mask, uint32_t streamId) const
{
    return m_impl->hasEntry(address, mask, streamId);
}

void banList::add(const uniString::utf8 &address, int mask, const uniString::utf8 &comment, uint32_t streamId)
{
    m_impl->add(address, mask, comment, streamId);
}

bool banList::remove(const uniString::utf8 &address, int mask, uint32_t streamId, bool anyOfStream)
{
    return m_impl->remove(address, mask, streamId, anyOfStream);
}

void banList::getEntries(uint32_t streamId, std::vector<entry> &entries) const
{
    m_impl->getEntries(streamId, entries);
}

std::vector<banList::entry> banList::getEntries(uint32_t streamId) const
{
    std::vector<entry> entries;
    m_impl->getEntries(streamId, entries);
    return entries;
}

bool banList::save(const uniString::utf8 &fileName, uint32_t streamId)
{
    return loggedListOperation([&] {
        m_impl->save(fileName, streamId);
        return true;
    });
}

bool banList::load(const uniString::utf8 &fileName, uint32_t streamId)
{
    return loggedListOperation([&] {
        // An empty name must be refused here; further down it would merely fail to open and pass
        // as a missing file, giving true.
        if (fileName.empty())
            throw tagged_error("[BAN] No ban file (" + toString(streamId) + ")");
        return m_impl->load(fileName, streamId);
    });
}
