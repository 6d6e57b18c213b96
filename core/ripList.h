#pragma once
// The reserved-IP list: addresses that are always let in, even on a stream
// for reserved addresses only, and that displace an unreserved listener when
// the server is full. Scopes as for the ban list (0 server-wide, N stream N);
// each scope is kept in its own file of one address per line.
//
// An entry is one exact address text: an address is reserved when an entry
// of exactly its scope holds the same bytes. No address arithmetic is done.
//
// Thread safety: any thread. One lock guards the list; every operation holds
// it for its whole run, file loads and saves included. Only the logger's
// queue lock is taken under it.
#include "platform/utf8.h"

#include <cstdint>
#include <memory>
#include <vector>

class ripList {
public:
    // The record handed to callers.
    struct entry {
        uniString::utf8 m_ip;       // as written
        uint32_t m_streamId = 0;    // scope
    };

    class impl;

    ripList();
    ~ripList();
    ripList(const ripList &) = delete;
    ripList &operator=(const ripList &) = delete;

    bool isReserved(const uniString::utf8 &address, uint32_t streamId) const;
    // Throws std::runtime_error "Invalid IP". No duplicate check.
    void add(const uniString::utf8 &address, uint32_t streamId);
    // Removes at most one entry: with anyOfStream the scope's first, else the
    // scope's first with exactly this text.
    bool remove(const uniString::utf8 &address, uint32_t streamId, bool anyOfStream);
    // Appends copies of the scope's entries in list order (not cleared first).
    void getEntries(uint32_t streamId, std::vector<entry> &entries) const;
    std::vector<entry> getEntries(uint32_t streamId) const;

    // Both log any std::exception as an error and return false. A missing
    // file is no error for load; load adds to the scope, skipping addresses
    // already there; save of a scope without entries removes the file.
    bool save(const uniString::utf8 &fileName, uint32_t streamId);
    bool load(const uniString::utf8 &fileName, uint32_t streamId);

private:
    std::unique_ptr<impl> m_impl;
};

// The one list of the process.
extern ripList g_ripList;
