#include "config/config.h"

#include "config/credentialMap.h"
#include "platform/logger.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"

namespace {

// Positions of the stream list in storage order, each with its value: the
// stored ones, and the last position that was never stored (it reads the
// default, as every other such position does). Only the last position of a
// value matters, since a later record with the same ID replaces an earlier
// one and equal values build equal records; so a list set only at stream
// 2000000000 still costs two steps, not two thousand million.
std::vector<std::uint32_t> streamListInOrder(const std::vector<std::pair<std::uint32_t, unsigned>> &stored,
                                             std::uint64_t count, unsigned fallback)
{
    std::vector<std::uint32_t> values;
    if (count == stored.size()) {
        for (const auto &[position, value] : stored)
            values.push_back(value);
        return values;
    }
    // Walk down from the top over the stored positions to the first gap.
    std::uint64_t gap = count - 1;
    for (auto at = stored.rbegin(); at != stored.rend() && at->first == gap; ++at)
        --gap;
    bool gapTaken = false;
    for (const auto &[position, value] : stored) {
        if (!gapTaken && position > gap) {
            values.push_back(fallback);
            gapTaken = true;
        }
        values.push_back(value);
    }
    if (!gapTaken)
        values.push_back(fallback);
    return values;
}

} // namespace

config::streamConfigMap config::getStreamConfigs() const
{
    stackLock hold(m_lock);
    std::vector<std::pair<std::uint32_t, unsigned>> stored;
    std::uint64_t count;
    {
        stackReadLock values(m_valuesLock);
        stored = m_streamid.values();
        count = m_streamid.count();
    }

    // Per-stream values come from this object, the fallbacks always from the
    // running configuration, also when this is the temporary one of a reload.
    streamConfigMap result;
    for (const std::uint32_t v : streamListInOrder(stored, count, m_streamid.defaultValue())) {
        const std::uint32_t maxUsers = _stream_maxUser(v);
        const text adminPassword = _stream_adminPassword(v);
        const text password = _stream_password(v);
        const text publicServer = _stream_publicServer(v);
        result.insert_or_assign(
            _stream_id(v),
            streamConfig(_stream_id(v), _stream_authHash(v), _stream_path(v), _stream_relayUrl(v),
                         g_config.maxUser() < maxUsers ? 0 : maxUsers,
                         adminPassword.empty() ? g_config.adminPassword() : adminPassword,
                         password.empty() ? g_config.password() : password,
                         publicServer.empty() ? g_config.publicServer() : publicServer,
                         stream_allowRelay_isSet(v) ? _stream_allowRelay(v) : g_config.allowRelay(),
                         stream_allowPublicRelay_isSet(v) ? _stream_allowPublicRelay(v)
                                                           : g_config.allowPublicRelay()));
    }
    return result;
}

std::vector<config::streamConfig> config::getRelayList() const
{
    std::vector<streamConfig> relays;
    for (const auto &[id, stream] : getStreamConfigs())
        if (stream.m_relayUrl.isSet())
            relays.push_back(stream);
    return relays;
}

int config::getAutoDumpSourceTime(std::uint32_t id) const
{
    if (id == 0)
        id = 1;
    if (stream_autoDumpSourceTime_isSet(id)) {
        const int seconds = stream_autoDumpSourceTime(id);
        if (seconds != 0)
            return seconds;
    }
    return g_config.autoDumpSourceTime();
}

int config::setupPasswords(const streamConfigMap &streams, std::vector<text> &errors)
{
    const text globalPassword = g_config.password();
    const text globalAdminPassword = g_config.adminPassword();

    // No token for an empty password: the token of "" is a non-empty text
    // that would let anybody in as admin with an empty password.
    credentialMap::tokenMap sources;
    credentialMap::tokenMap admins;
    if (!globalPassword.empty())
        sources[0] = adminCredentialToken(globalPassword);
    if (!globalAdminPassword.empty())
        admins[0] = adminCredentialToken(globalAdminPassword);

    int result = 0;
    for (const auto &[id, stream] : streams) {
        text adminPassword = stream.m_adminPassword.empty() ? globalAdminPassword : stream.m_adminPassword;
        const text password = stream.m_password.empty() ? globalPassword : stream.m_password;
        const text streamName = logSectionName() + "Stream " + toString(id);
        bool refused = false;
        if (adminPassword.empty()) {
            adminPassword = password;
        } else if (adminPassword == password) {
            errors.push_back(streamName + " cannot have matching passwords for `adminpassword' and `password'.");
            refused = true;
        }
        if (adminPassword.empty() && password.empty()) {
            errors.push_back(streamName + " does not have any passwords specified.");
            refused = true;
        }
        if (refused) {
            result = 1;
            continue;
        }
        if (!password.empty())
            sources[id] = adminCredentialToken(password);
        admins[id] = adminCredentialToken(adminPassword);
    }

    passwordAuthMap.replace(std::move(sources));
    adminPasswordAuthMap.replace(std::move(admins));
    return result;
}

int config::setupPasswords(const streamConfigMap &streams)
{
    std::vector<text> errors;
    const int result = setupPasswords(streams, errors);
    for (const text &error : errors)
        Qel_logger::postError(error);
    return result;
}
