/*
 * Keeps tokens by stream ID behind a lock that each method takes for itself. Readers get copies,
 * so a result stays valid after replace.
 */
#include "config/credentialMap.h"

#include "platform/stackLock.h"
#include "platform/stringUtil.h"

credentialMap passwordAuthMap;
credentialMap adminPasswordAuthMap;

uniString::utf8 credentialMap::token(std::uint32_t id) const
{
    stackLock hold(m_lock);
    const auto found = m_tokens.find(id);
    return found == m_tokens.end() ? uniString::utf8() : found->second;
}

bool credentialMap::contains(std::uint32_t id) const
{
    stackLock hold(m_lock);
    return m_tokens.count(id) != 0;
}

credentialMap::tokenMap credentialMap::snapshot() const
{
    stackLock hold(m_lock);
    return m_tokens;
}

void credentialMap::replace(tokenMap tokens)
{
    stackLock hold(m_lock);
    // The old map ends up in the parameter, which outlives hold, so its entries are freed after
    // the lock is released.
    m_tokens.swap(tokens);
}

uniString::utf8 adminCredentialToken(const uniString::utf8 &password)
{
    return base64Encode("admin:" + password);
}
