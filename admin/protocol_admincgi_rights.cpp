// Who may do what through /admin.cgi, and the guard against guessing.
//
// A source password sets its stream's title and nothing else. A stream's
// administrator runs its own stream: its pages and documents, its kicks, its
// statistics, its artwork, its relay, its authhash, and its ban and
// reserved-IP lists when it keeps lists of its own. What belongs to the
// whole server (the summary, reload, log rotation, the log, the stream
// configurations, the server-wide lists) needs the server's administrator.
#include "admin/protocol_admincgi.h"

#include "core/globals.h"
#include "protocols/source/sourceLoginGuard.h"

#include <ctime>

using uniString::utf8;

namespace {

bool isBanMode(const utf8 &mode)
{
    return mode == "viewban" || mode == "bandst" || mode == "banip" || mode == "unbandst";
}

bool isRipMode(const utf8 &mode)
{
    return mode == "viewrip" || mode == "ripip" || mode == "unripdst" || mode == "ripdst";
}

} // namespace

bool protocol_admincgi::serverWide() const
{
    // Without a stream the request is for the summary (or a mode that then
    // names no stream at all).
    if (m_sid < 1)
        return true;
    const auto id = static_cast<std::uint32_t>(m_streamId);
    if (m_mode == "reload" || m_mode == "rotate" || m_mode == "viewlog")
        return true;
    if (m_mode == "viewxml" && queryInt("page", 0) == 6)
        return true;
    if (isBanMode(m_mode))
        return banScopeOf(id) == 0;
    if (isRipMode(m_mode))
        return ripScopeOf(id) == 0;
    return false;
}

bool protocol_admincgi::opensRequest() const
{
    switch (m_access) {
    case adminAuth::access::globalAdmin:
        return true;
    case adminAuth::access::streamAdmin:
        // The log view answers a stream's administrator with its own notice.
        return m_mode == "viewlog" ? m_sid >= 1 : !serverWide();
    case adminAuth::access::source:
        return m_mode == "updinfo";
    case adminAuth::access::refused:
        break;
    }
    return false;
}

// Failures are counted against the passwords the request could have
// matched, whatever the route: every request may carry an administrator's
// password, so every one counts in the administration's table; a title
// update's "pass" may also be the stream's source password (the one thing
// it opens), so that one counts with the source logins too. An address
// locked out of either table cannot go on guessing that password here.
bool protocol_admincgi::maySourcePasswordMatch() const
{
    return m_mode == "updinfo" && !query("pass").empty();
}

// The source logins count failures by stream, so that a right password
// clears only its own stream's count.
std::uint32_t protocol_admincgi::guardedStream() const
{
    return m_streamId > 0 ? static_cast<std::uint32_t>(m_streamId) : sourceLoginGuard::serverWide;
}

bool protocol_admincgi::lockedOut(time_t now) const
{
    if (sourceLoginGuard::adminInstance().lockedOut(m_clientAddress, now))
        return true;
    return maySourcePasswordMatch() && sourceLoginGuard::instance().lockedOut(m_clientAddress, now);
}

void protocol_admincgi::countFailure(time_t now) const
{
    // Counted as no stream's: no stream's own administrator may wipe a
    // guess at the server's password.
    sourceLoginGuard::adminInstance().failed(m_clientAddress, now, m_logPrefix);
    if (maySourcePasswordMatch())
        sourceLoginGuard::instance().failed(m_clientAddress, now, m_logPrefix, guardedStream());
}

// Only the password that was right forgets: the server's administrator the
// administration's count, a source password its stream's source count.
void protocol_admincgi::countSuccess() const
{
    if (m_access == adminAuth::access::globalAdmin)
        sourceLoginGuard::adminInstance().succeededEverywhere(m_clientAddress);
    else if (m_access == adminAuth::access::source && opensRequest())
        sourceLoginGuard::instance().succeeded(m_clientAddress, guardedStream());
}

protocol_admincgi::admission protocol_admincgi::admit()
{
    const adminAuth::credentials given = credentialsOfRequest();
    // A browser's first request carries no password: no guess, no count.
    if (!adminAuth::triesPassword(given))
        return admission::refuseAtOnce;
    const time_t now = ::time(nullptr);
    // Nothing is compared while locked out, so nothing can be learnt, and
    // the refusal need not wait.
    if (lockedOut(now))
        return admission::refuseAtOnce;
    m_access = adminAuth::authenticate(given);
    if (m_access == adminAuth::access::refused) {
        countFailure(now);
        return admission::refuseLate;
    }
    countSuccess();
    // A right password without the right waits as long as a wrong one, so
    // the time of the answer tells nothing.
    return opensRequest() ? admission::admitted : admission::refuseLate;
}

timeSliceResult protocol_admincgi::refuse(bool holdBack)
{
    timeSliceResult result;
    sendResponse(unauthorizedResponse, result);
    if (!holdBack || !holdRefusalBack(m_refusalDelay, sourceLoginGuard::adminInstance()))
        return result;
    m_state = &protocol_admincgi::state_DelayRefusal;
    return waitForRefusalDelay(m_refusalDelay);
}

timeSliceResult protocol_admincgi::state_DelayRefusal()
{
    return afterRefusalDelay(m_refusalDelay, m_state, &protocol_admincgi::state_Send);
}
