/*
 * Holds the reserved addresses of all scopes in one list, which keeps their order, beside a map
 * that counts equal entries per scope and text. Lookups use the map, while listing, removing and
 * saving walk the list. Entries come and go only through pvt_append and pvt_erase, which change
 * both together. The outer class forwards to impl, and its load and save run inside
 * loggedListOperation, which turns exceptions into a logged error and a false result.
 */
#include "core/ripList.h"

#include "core/listFile.h"
#include "core/tagged_error.h"
#include "platform/logger.h"
#include "platform/mutex.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

#include <list>
#include <map>
#include <stdexcept>
#include <utility>

ripList g_ripList;

// The public methods take m_lock themselves; the pvt_ helpers expect the caller to hold it. valid
// touches no shared state and needs no lock.
class ripList::impl {
public:
    bool isReserved(const uniString::utf8 &address, uint32_t streamId) const;
    void add(const uniString::utf8 &address, uint32_t streamId);
    bool remove(const uniString::utf8 &address, uint32_t streamId, bool anyOfStream);
    void getEntries(uint32_t streamId, std::vector<entry> &entries) const;
    void save(const uniString::utf8 &fileName, uint32_t streamId);
    bool load(const uniString::utf8 &fileName, uint32_t streamId);

private:
    using textKey = std::pair<uint32_t, uniString::utf8>;

    static bool valid(const uniString::utf8 &address)
    {
        // The parsed number is discarded: entries are compared as text, so only the success of the
        // parse matters here.
        uint32_t networkOrder = 0;
        return parseListAddress(address, networkOrder);
    }
    bool pvt_isReserved(const uniString::utf8 &address, uint32_t streamId) const
    {
        return m_reserved.count(textKey{streamId, address}) != 0;
    }
    void pvt_append(const uniString::utf8 &address, uint32_t streamId);
    void pvt_erase(std::list<entry>::iterator where);

    mutable Qel_namespace::mutex m_lock;
    std::list<entry> m_entries;               // m_lock; insertion order
    // m_lock; entries per scope and text, so that neither a listener's test
    // nor a load's duplicate test is a scan.
    std::map<textKey, unsigned> m_reserved;
};

bool ripList::impl::isReserved(const uniString::utf8 &address, uint32_t streamId) const
{
    stackLock lock(m_lock);
    // The test for an empty list spares building a key, with its copy of the address, when nothing
    // is reserved.
    return !m_entries.empty() && pvt_isReserved(address, streamId);
}

void ripList::impl::pvt_append(const uniString::utf8 &address, uint32_t streamId)
{
    // A new key starts at 0 and becomes 1. Adding the same address twice to a scope gives a count
    // of 2 and two list entries.
    ++m_reserved[textKey{streamId, address}];
    m_entries.push_back(entry{address, streamId});
}

void ripList::impl::pvt_erase(std::list<entry>::iterator where)
{
    // The key is read from the list element, so the count is adjusted before that element is
    // erased. A count that reaches 0 must leave the map, because pvt_isReserved tests for the key
    // and not for its value. With two equal entries, erasing one leaves a count of 1 and the
    // address stays reserved.
    const auto counted = m_reserved.find(textKey{where->m_streamId, where->m_ip});
    if (counted != m_reserved.end() && --counted->second == 0)
        m_reserved.erase(counted);
    m_entries.erase(where);
}

void ripList::impl::add(const uniString::utf8 &address, uint32_t streamId)
{
    // Checked before the lock and before any change, so a rejected address leaves the list as it
    // was.
    if (!valid(address))
        throw std::runtime_error("Invalid IP");
    stackLock lock(m_lock);
    pvt_append(address, streamId);
}

bool ripList::impl::remove(const uniString::utf8 &address, uint32_t streamId, bool anyOfStream)
{
    stackLock lock(m_lock);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
        if (it->m_streamId == streamId && (anyOfStream || it->m_ip == address)) {
            // Erasing invalidates the iterator, so the loop has to end here. An equal entry
            // further on stays and keeps the address reserved.
            pvt_erase(it);
            return true;
        }
    return false;
}

void ripList::impl::getEntries(uint32_t streamId, std::vector<entry> &entries) const
{
    stackLock lock(m_lock);
    for (const entry &item : m_entries)
        if (item.m_streamId == streamId)
            entries.push_back(item);
}

void ripList::impl::save(const uniString::utf8 &fileName, uint32_t streamId)
{
    stackLock lock(m_lock);
    // The scope's whole text is put together before the file is touched. An address added twice is
    // written twice; loading that file into an empty scope takes it in once.
    std::string content;
    for (const entry &item : m_entries)
        if (item.m_streamId == streamId)
            content += toStdString(item.m_ip) + uniString::endOfLine();
    saveListFile(fileName, content,
                 "[RIP] Could not open rip file `" + toStdString(fileName) + "' for writing (" +
                     toString(streamId) + ")",
                 "[RIP] I/O error writing rip file");
}

bool ripList::impl::load(const uniString::utf8 &fileName, uint32_t streamId)
{
    stackLock lock(m_lock);
    unsigned count = 0;
    // The callback runs while m_lock is held, which is why it may use the pvt_ helpers directly.
    const bool opened =
        readListFileLines(fileName, "[RIP] I/O error reading rip file " + toStdString(fileName),
                          [&](const listLineSplitter &lines) {
                              const uniString::utf8 &address = lines.line();
                              // A bad line costs only itself: it is logged with its number and
                              // reading goes on.
                              if (!valid(address)) {
                                  Qel_logger::postWarning("[RIP] Line " + toString(lines.lineNumber()) +
                                                       " of rip list has been ignored (bad IP)");
                              } else if (!pvt_isReserved(address, streamId)) {
                                  // The entry counts at once, so a repeat later in the same file
                                  // is skipped too. For a scope without entries, a file with one
                                  // valid address on two lines and one bad line gives a count of
                                  // 1.
                                  pvt_append(address, streamId);
                                  ++count;
                              }
                          });
    // A file that was not opened gets no message, yet the result is still true; failures leave
    // this method as exceptions.
    if (opened)
        Qel_logger::postInfo("[RIP] Reserved " + ipCountText(count) + " (" + toString(streamId) + ")");
    return true;
}

ripList::ripList() : m_impl(std::make_unique<impl>()) {}
// Defined here, where impl is complete, as the unique_ptr needs the full type to delete it.
ripList::~ripList() = default;

bool ripList::isReserved(const uniString::utf8 &address, uint32_t streamId) const
{
    return m_impl->isReserved(address, streamId);
}

void ripList::add(const uniString::utf8 &address, uint32_t streamId) { m_impl->add(address, streamId); }

bool ripList::remove(const uniString::utf8 &address, uint32_t streamId, bool anyOfStream)
{
    return m_impl->remove(address, streamId, anyOfStream);
}

void ripList::getEntries(uint32_t streamId, std::vector<entry> &entries) const
{
    m_impl->getEntries(streamId, entries);
}

std::vector<ripList::entry> ripList::getEntries(uint32_t streamId) const
{
    std::vector<entry> entries;
    m_impl->getEntries(streamId, entries);
    return entries;
}

bool ripList::save(const uniString::utf8 &fileName, uint32_t streamId)
{
    return loggedListOperation([&] {
        m_impl->save(fileName, streamId);
        // impl::save returns nothing and reports failure by throwing, so getting this far means
        // success.
        return true;
    });
}

bool ripList::load(const uniString::utf8 &fileName, uint32_t streamId)
{
    return loggedListOperation([&] {
        // Thrown inside the operation so that it is logged and gives false, unlike a named file
        // that does not exist.
        if (fileName.empty())
            throw tagged_error("[RIP] No rip file (" + toString(streamId) + ")");
        return m_impl->load(fileName, streamId);
    });
}
