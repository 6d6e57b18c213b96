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

// An administrator password is the server's own when it is the global one.
access adminLevel(const utf8 &password, const utf8 &globalAdminPassword)
{
    return password == globalAdminPassword ? access::globalAdmin : access::streamAdmin;
}

// The password a request carries, however it is written: "pass" holds it
// as it is or as its token (base64 of "admin:" and the password, as a Basic
// header carries it), a Basic header holds its token. One rule then decides
// for every form.
class carriedCredential {
public:
    carriedCredential(const utf8 &pass, const utf8 &token) : m_pass(pass), m_token(token) {}

    bool viaPass() const noexcept { return !m_pass.empty(); }

    // Whether the request carries password; an empty password is none.
    // Both forms are compared, so the time does not show which one matched.
    bool carries(const utf8 &password) const
    {
        const utf8 token = adminCredentialToken(password);
        const bool asToken = constantTimeEquals(viaPass() ? m_pass : m_token, token);
        const bool asItIs = viaPass() && constantTimeEquals(m_pass, password);
        return (asToken || asItIs) && !password.empty();
    }

private:
    utf8 m_pass;
    utf8 m_token;
};

// Every candidate is compared before the best match is chosen, so the
// time taken does not show which one matched. The server's administrator
// opens a stream that has an administrator of its own only where the
// referer rule lets it, and the server's own pages (sid 0) always. The
// source password counts only written into "pass", as encoders send it.
access decide(const carriedCredential &given, int sid, int id, bool refererFlag)
{
    const utf8 adminPassword = adminPasswordOf(id);
    const utf8 globalAdminPassword = g_config.adminPassword();
    const bool isAdmin = given.carries(adminPassword);
    const bool isGlobalAdmin = given.carries(globalAdminPassword) && (refererFlag || sid == 0);
    const bool isSource = given.carries(sourcePasswordOf(id)) && given.viaPass();
    if (isAdmin)
        return adminLevel(adminPassword, globalAdminPassword);
    if (isGlobalAdmin)
        return access::globalAdmin;
    if (isSource)
        return access::source;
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
    // A "pass" decides alone, whatever the header says.
    const utf8 token = request.pass.empty() ? basicToken(request.authorization) : utf8();
    if (request.pass.empty() && token.empty())
        return access::refused;
    const bool flag = isStreamId(id) && refererOpensStream(request.referer, request.mode, static_cast<std::uint32_t>(id));
    return decide(carriedCredential(request.pass, token), request.sid, id, flag);
}

} // namespace adminAuth
