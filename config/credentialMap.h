#pragma once
// The HTTP Basic credentials the administration interface accepts, per stream
// ID (0: the global passwords). config::setupPasswords refills them at start-up
// and on a reload while administration requests read them on runner threads,
// so the map carries its own lock and is replaced as a whole.

#include "platform/mutex.h"
#include "platform/utf8.h"

#include <cstdint>
#include <map>

class credentialMap {
public:
    using tokenMap = std::map<std::uint32_t, uniString::utf8>;

    // The token of a stream; empty when it has none. Never adds an entry.
    uniString::utf8 token(std::uint32_t id) const;
    bool contains(std::uint32_t id) const;
    tokenMap snapshot() const;
    void replace(tokenMap tokens);

private:
    mutable Qel_namespace::mutex m_lock;
    tokenMap m_tokens;   // guarded by m_lock
};

// Tokens made from the source passwords and from the admin passwords.
extern credentialMap passwordAuthMap;
extern credentialMap adminPasswordAuthMap;

// The token of a password: base64 of "admin:" and the password, the
// credentials part of a Basic authorization for the user admin.
uniString::utf8 adminCredentialToken(const uniString::utf8 &password);
