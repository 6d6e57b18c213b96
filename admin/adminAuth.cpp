#include "admin/adminAuth.h"

#include "config/config.h"
#include "config/credentialMap.h"
#include "platform/stringUtil.h"

using uniString::utf8;

namespace adminAuth {

namespace {

constexpr char adminCgi[] = "admin.cgi";

// Stream ids below 1 have no keys and no tokens of their own.
bool isStreamId(int id) noexcept
{
    return id > 0;
}

// The passwords of the stream a request names: its own when set, else the
// global one, as the source handlers read them.
utf8 ownOrGlobal(int id, utf8 (config::*own)(std::uint32_t) const, utf8 (config::*global)() const)
{
    if (isStreamId(id)) {
        const utf8 value = (g_config.*own)(static_cast<std::uint32_t>(id));
        if (!value.empty())
            return value;
    }
    return (g_config.*global)();
}

utf8 sourcePasswordOf(int id)
{
    return ownOrGlobal(id, &config::stream_password, &config::password);
}

utf8 adminPasswordOf(int id)
{
    return ownOrGlobal(id, &config::stream_adminPassword, &config::adminPassword);
}

// A candidate that is empty is no credential: it never matches.
bool matches(const utf8 &given, const utf8 &candidate) noexcept
{
    return constantTimeEquals(given, candidate) && !candidate.empty();
}

// An administrator password is the server's own when it is the global one.
access adminLevel(const utf8 &password, const utf8 &globalAdminPassword)
{
    return password == globalAdminPassword ? access::globalAdmin : access::streamAdmin;
}

// Every candidate is compared before the best match is chosen, so the
// time taken does not show which one matched.
access byPass(const utf8 &pass, int id)
{
    const utf8 sourcePassword = sourcePasswordOf(id);
    const utf8 adminPassword = adminPasswordOf(id);
    const utf8 globalPassword = g_config.password();
    const utf8 globalAdminPassword = g_config.adminPassword();
    const bool isAdmin = matches(pass, adminPassword);
    const bool isGlobalAdminToken = matches(pass, adminPasswordAuthMap.token(0));
    const bool isSource = matches(pass, sourcePassword);
    // The global source token stands for the stream's password only where
    // the stream has none of its own.
    const bool isSourceToken = matches(pass, passwordAuthMap.token(0)) && sourcePassword == globalPassword;
    if (isAdmin)
        return adminLevel(adminPassword, globalAdminPassword);
    if (isGlobalAdminToken)
        return access::globalAdmin;
    if (isSource || isSourceToken)
        return access::source;
    return access::refused;
}

access byToken(const utf8 &token, int sid, int id, bool refererFlag)
{
    const utf8 globalToken = adminPasswordAuthMap.token(0);
    const utf8 streamToken = isStreamId(id) ? adminPasswordAuthMap.token(static_cast<std::uint32_t>(id)) : utf8();
    const utf8 adminPassword = adminPasswordOf(id);
    const utf8 passwordToken = adminPassword.empty() ? utf8() : adminCredentialToken(adminPassword);
    const bool isStreamToken = matches(token, streamToken);
    const bool isGlobalToken = (refererFlag || sid == 0) && matches(token, globalToken);
    const bool isPasswordToken = matches(token, passwordToken);
    if (isStreamToken)
        return streamToken == globalToken ? access::globalAdmin : access::streamAdmin;
    if (isGlobalToken)
        return access::globalAdmin;
    if (isPasswordToken)
        return adminLevel(adminPassword, g_config.adminPassword());
    return access::refused;
}

} // namespace

bool constantTimeEquals(const utf8 &left, const utf8 &right) noexcept
{
    unsigned char difference = left.size() == right.size() ? 0 : 1;
    const size_t length = left.size() < right.size() ? left.size() : right.size();
    for (size_t i = 0; i < length; ++i)
        difference |= static_cast<unsigned char>(left[i] ^ right[i]);
    return difference == 0;
}

utf8 basicToken(const utf8 &authorization)
{
    const std::vector<utf8> words = splitAt(authorization, ' ');
    return words.size() < 2 ? utf8() : words[1];
}

bool refererOpensStream(const utf8 &referer, const utf8 &mode, std::uint32_t id)
{
    const size_t at = referer.find(utf8(adminCgi));
    const utf8 cut = at == utf8::npos ? referer : utf8(referer.substr(at));
    if (mode == "processing" || mode == "createauthhash" || mode == "updateauthhash")
        return cut.find(utf8(utf8(adminCgi) + "?sid=" + toString(id) + "&mode=")) != utf8::npos;
    if (mode == "viewxml" || mode == "register")
        return cut == adminCgi || cut == "admin.cgi?sid=0";
    return false;
}

bool triesPassword(const credentials &request)
{
    return !request.pass.empty() || !basicToken(request.authorization).empty();
}

access authenticate(const credentials &request)
{
    const int id = request.sid == 0 ? 1 : request.sid;
    if (!request.pass.empty())
        return byPass(request.pass, id);
    const utf8 token = basicToken(request.authorization);
    if (token.empty())
        return access::refused;
    const bool flag = isStreamId(id) && refererOpensStream(request.referer, request.mode, static_cast<std::uint32_t>(id));
    return byToken(token, request.sid, id, flag);
}

} // namespace adminAuth
