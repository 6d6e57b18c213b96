// The ban and reserved-IP pages and the actions that edit the two lists.
#include "admin/adminPages.h"
#include "admin/protocol_admincgi.h"

#include "config/config.h"
#include "core/banList.h"
#include "core/ripList.h"
#include "core/stats.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <exception>

using uniString::utf8;

namespace {

// An edit is written to the scope's file at once (through the lists' own
// atomic save) wherever the server would write it at exit anyway, so a crash
// loses no ban. Failures are logged by the list.
void saveBanScope(std::uint32_t scope)
{
    // Scope 0 is the server-wide list and goes to the server's own file; another scope is a stream
    // id and goes to that stream's file. With the option off, the edit stays in memory and nothing
    // is written here.
    if (g_config.saveBanListOnExit())
        g_banList.save(scope == 0 ? g_config.banFile() : g_config.stream_banFile(scope), scope);
}

void saveRipScope(std::uint32_t scope)
{
    if (g_config.saveRipListOnExit())
        g_ripList.save(scope == 0 ? g_config.ripFile() : g_config.stream_ripFile(scope), scope);
}

utf8 banTag(const utf8 &address, int mask, std::uint32_t scope)
{
    return "[" + logSafeText(address) + "/" + toString(mask) + " (" + toString(scope) + ")]";
}

utf8 ripTag(const utf8 &address, std::uint32_t scope)
{
    return "[" + logSafeText(address) + " (" + toString(scope) + ")]";
}

// Runs a list edit; a list error (a bad address or mask) sends the
// administrator back to the stream's page and is logged, never shown.
template <typename Edit>
utf8 listEditTarget(std::uint32_t streamId, const char *listMode, Edit edit)
{
    const utf8 sid = utf8(toString(streamId));
    // The edit runs here, before the caller builds its redirect, so the returned target already
    // reflects the outcome: the list page on success, the stream's page after an exception.
    try {
        edit();
        return "/admin.cgi?mode=" + utf8(listMode) + "&sid=" + sid;
    } catch (const std::exception &e) {
        Qel_logger::postError(e.what());
        return "/admin.cgi?sid=" + sid;
    }
}

} // namespace

// Pages and edits use the same rule, so a page always shows the list its
// actions change.
std::uint32_t protocol_admincgi::banScopeOf(std::uint32_t id)
{
    // Both tests count: a stream whose ban file is set to an empty name still shares list 0.
    // Stream 3 with a file name of its own gets scope 3.
    return g_config.stream_banFile_isSet(id) && !g_config.stream_banFile(id).empty() ? id : 0;
}

std::uint32_t protocol_admincgi::ripScopeOf(std::uint32_t id)
{
    return g_config.stream_ripFile_isSet(id) && !g_config.stream_ripFile(id).empty() ? id : 0;
}

bool protocol_admincgi::hasAddressQuads(bool withFourth) const
{
    for (const char *name : {"ip1", "ip2", "ip3"})
        if (query(name).empty())
            return false;
    return !withFourth || !query("ip4").empty();
}

utf8 protocol_admincgi::dottedAddressFromQuery() const
{
    return query("ip1") + "." + query("ip2") + "." + query("ip3") + "." + query("ip4");
}

void protocol_admincgi::addBan(timeSliceResult &result, const utf8 &address, int mask)
{
    const auto id = static_cast<std::uint32_t>(m_streamId);
    const std::uint32_t scope = banScopeOf(id);
    redirect(result, listEditTarget(id, "viewban", [&] {
        // This return leaves just the lambda. A duplicate is neither added, logged nor saved, yet
        // the browser still lands on the ban page.
        if (g_banList.hasEntry(address, mask, scope))
            return;
        g_banList.add(address, mask, utf8(), scope);
        Qel_logger::postInfo(banTag(address, mask, scope) + " Added to ban list");
        saveBanScope(scope);
    }));
    // The listener page's Ban links name the listener too: banning from
    // there also disconnects it, even when the ban was already there.
    const utf8 kick = query("kickdst");
    // Reached whatever the edit did, since listEditTarget turns a list error into a redirect
    // target instead of letting it through.
    if (!kick.empty())
        stats::kickClient(id, adminPages::clientIdFromText(kick));
}

void protocol_admincgi::addReserved(timeSliceResult &result, const utf8 &address)
{
    const auto id = static_cast<std::uint32_t>(m_streamId);
    const std::uint32_t scope = ripScopeOf(id);
    redirect(result, listEditTarget(id, "viewrip", [&] {
        // As with bans, an address already reserved skips the add and the save but still leads to
        // the list page.
        if (g_ripList.isReserved(address, scope))
            return;
        g_ripList.add(address, scope);
        Qel_logger::postInfo(ripTag(address, scope) + " Added to rip list");
        saveRipScope(scope);
    }));
}

bool protocol_admincgi::mode_viewban(timeSliceResult &result)
{
    // Without a sid of at least 1, requireSid has already loaded a redirect. The mode therefore
    // returns true either way; false would send the dispatcher on to the default page, over that
    // answer.
    if (requireSid(result)) {
        const auto id = static_cast<std::uint32_t>(m_streamId);
        sendResponse(adminPages::banPage(id, g_banList.getEntries(banScopeOf(id))), result);
    }
    return true;
}

bool protocol_admincgi::mode_bandst(timeSliceResult &result)
{
    if (m_value.empty())
        return false;
    if (requireSid(result))
        addBan(result, m_value, queryInt("banmsk", 255));
    return true;
}

bool protocol_admincgi::mode_banip(timeSliceResult &result)
{
    // The fields are checked before the sid, so an incomplete form gets the invalid-resource page
    // even when it names no stream.
    if (!hasAddressQuads(true) || query("banmsk").empty())
        sendResponse(invalidResourceResponse, result);
    else if (requireSid(result))
        addBan(result, dottedAddressFromQuery(), queryInt("banmsk", 255));
    return true;
}

bool protocol_admincgi::mode_unbandst(timeSliceResult &result)
{
    // The address comes from "bandst", not from m_value, which here holds the "unbandst"
    // parameter. The mask is required too, because the list looks up a ban by address and mask
    // together.
    const utf8 address = query("bandst");
    if (address.empty() || query("banmsk").empty()) {
        sendResponse(invalidResourceResponse, result);
        return true;
    }
    if (!requireSid(result))
        return true;
    const auto id = static_cast<std::uint32_t>(m_streamId);
    const std::uint32_t scope = banScopeOf(id);
    const int mask = queryInt("banmsk", 0);
    redirect(result, listEditTarget(id, "viewban", [&] {
        const bool removed = g_banList.remove(address, mask, scope, false);
        Qel_logger::postInfo(banTag(address, mask, scope) + " Removed from ban list");
        // The file is rewritten just when an entry really left the list.
        if (removed)
            saveBanScope(scope);
    }));
    return true;
}

bool protocol_admincgi::mode_viewrip(timeSliceResult &result)
{
    if (requireSid(result)) {
        const auto id = static_cast<std::uint32_t>(m_streamId);
        sendResponse(adminPages::ripPage(id, g_ripList.getEntries(ripScopeOf(id))), result);
    }
    return true;
}

bool protocol_admincgi::mode_ripip(timeSliceResult &result)
{
    if (!hasAddressQuads(true))
        sendResponse(invalidResourceResponse, result);
    else if (requireSid(result))
        addReserved(result, dottedAddressFromQuery());
    return true;
}

bool protocol_admincgi::mode_unripdst(timeSliceResult &result)
{
    // Read from "ripdst" by name, since m_value holds the "unripdst" parameter in this mode.
    const utf8 address = query("ripdst");
    if (address.empty()) {
        sendResponse(invalidResourceResponse, result);
        return true;
    }
    if (!requireSid(result))
        return true;
    const auto id = static_cast<std::uint32_t>(m_streamId);
    const std::uint32_t scope = ripScopeOf(id);
    redirect(result, listEditTarget(id, "viewrip", [&] {
        const bool removed = g_ripList.remove(address, scope, false);
        Qel_logger::postInfo(ripTag(address, scope) + " Removed from rip list");
        if (removed)
            saveRipScope(scope);
    }));
    return true;
}

bool protocol_admincgi::mode_ripdst(timeSliceResult &result)
{
    // An empty address declines the mode, unlike mode_unripdst, which answers with the
    // invalid-resource page.
    if (m_value.empty())
        return false;
    if (requireSid(result))
        addReserved(result, m_value);
    return true;
}
