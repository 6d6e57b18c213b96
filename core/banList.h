#pragma once
// The ban list: IPv4 addresses, or ranges within one /24 network, that may
// not listen. Every entry belongs to one scope: 0 is the server-wide list,
// N the list of stream N. Each scope is kept in its own file of lines
//   address;mask;comment
//
// Match rule: with both addresses in host order, an entry matches when
// (entry AND (mask OR 0xFFFFFF00)) == (address AND (mask OR 0xFFFFFF00)):
// the first three octets must be equal and the mask picks the bits of the
// last one that must be (255 one address, 0 the whole /24).
//
// Thread safety: any thread. One lock guards the list; every operation holds
// it from its first to its last access, file loads and saves included. Only
// the logger's queue lock is taken under it.
#include "platform/utf8.h"

#include <cstdint>
#include <memory>
#include <vector>

class banList {
public:
    // The record handed to callers.
    struct entry {
        uniString::utf8 m_ip;        // as written, not normalised
        int m_mask = 0;              // 0 to 255
        uniString::utf8 m_comment;
        uint32_t m_streamId = 0;     // scope
    };

    class impl;

    banList();
    ~banList();
    banList(const banList &) = delete;
    banList &operator=(const banList &) = delete;

    // An entry of exactly this scope matches the address.
    bool isBanned(const uniString::utf8 &address, uint32_t streamId) const;
    // An entry of this scope with exactly this mask matches the address.
    bool hasEntry(const uniString::utf8 &address, int mask, uint32_t streamId) const;
    // Throws std::runtime_error "Invalid IP", then "Invalid mask". No
    // duplicate check.
    void add(const uniString::utf8 &address, int mask, const uniString::utf8 &comment, uint32_t streamId);
    // Removes at most one entry: with anyOfStream the scope's first, else the
    // first whose text is byte-for-byte the address, with this mask and scope.
    bool remove(const uniString::utf8 &address, int mask, uint32_t streamId, bool anyOfStream);
    // Appends copies of the scope's entries in list order (not cleared first).
    void getEntries(uint32_t streamId, std::vector<entry> &entries) const;
    std::vector<entry> getEntries(uint32_t streamId) const;

    // Both log any std::exception as an error and return false. A missing
    // file is no error for load; load adds to the scope, skipping entries
    // already there; save of a scope without entries removes the file.
    bool save(const uniString::utf8 &fileName, uint32_t streamId);
    bool load(const uniString::utf8 &fileName, uint32_t streamId);

private:
    std::unique_ptr<impl> m_impl;
};

// The one list of the process.
extern banList g_banList;
