// The frame of the administration handler: authentication, the mode table,
// the send and close states and the answers every mode shares.
#include "admin/protocol_admincgi.h"

#include "core/globals.h"
#include "core/logPrefix.h"
#include "platform/escape.h"
#include "platform/logger.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"
#include "platform/unicode.h"
#include "protocols/listener/protocol_HTTPStyle.h"
#include "protocols/listener/publicPages.h"

#include <ctime>

using uniString::utf8;

const char protocol_admincgi::invalidResourceResponse[] =
    "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n"
    "<html><head><title>Tarnwell Server</title></head><body><h3>Invalid resource</h3>\n</body></html>";

const char protocol_admincgi::unauthorizedResponse[] =
    "HTTP/1.0 401 Unauthorized\r\n"
    "Server:Tarnwell Velno\r\n"
    "WWW-authenticate:basic realm=\"Tarnwell Server\"\r\n"
    "Content-type:text/html\r\n"
    "\r\n"
    "<html><head>Unauthorized<title>Tarnwell Administrator</title></head></html>";

const char protocol_admincgi::crossSiteResponse[] =
    "HTTP/1.0 403 Forbidden\r\n"
    "Content-Type:text/plain\r\n"
    "Connection:close\r\n"
    "\r\n"
    "Refused: a page of another site asked for this action.\n";

// In the order the dispatcher tries them; a mode whose condition fails
// falls through to the next entries and, at the end, to the default page.
// The modes that change the server (all but the pages, documents and the
// log view) are refused to a page of another site.
const protocol_admincgi::modeEntry protocol_admincgi::modeTable[] = {
    {"updinfo", &protocol_admincgi::mode_updinfo, true},
    {"kicksrc", &protocol_admincgi::mode_kicksrc, true},
    {"kickdst", &protocol_admincgi::mode_kickdst, true},
    {"viewban", &protocol_admincgi::mode_viewban, false},
    {"bandst", &protocol_admincgi::mode_bandst, true},
    {"banip", &protocol_admincgi::mode_banip, true},
    {"unbandst", &protocol_admincgi::mode_unbandst, true},
    {"viewrip", &protocol_admincgi::mode_viewrip, false},
    {"ripip", &protocol_admincgi::mode_ripip, true},
    {"unripdst", &protocol_admincgi::mode_unripdst, true},
    {"ripdst", &protocol_admincgi::mode_ripdst, true},
    {"resetxml", &protocol_admincgi::mode_resetxml, true},
    {"viewxml", &protocol_admincgi::mode_viewxml, false},
    {"reload", &protocol_admincgi::mode_reload, true},
    {"viewlog", &protocol_admincgi::mode_viewlog, false},
    {"art", &protocol_admincgi::mode_art, false},
    // A poll applies a created or removed authhash.
    {"processing", &protocol_admincgi::mode_processing, true},
    {"createauthhash", &protocol_admincgi::mode_authhashPost, true},
    {"updateauthhash", &protocol_admincgi::mode_authhashPost, true},
    // A page; its "remove" also starts the removal (changesServer).
    {"register", &protocol_admincgi::mode_register, false},
    {"rotate", &protocol_admincgi::mode_rotate, true},
    {"startrelay", &protocol_admincgi::mode_startrelay, true},
};

protocol_admincgi::protocol_admincgi(socketOps::tSOCKET socket, const utf8 &clientHost, const utf8 &clientAddress,
                                     int clientPort, const httpRequestInfo &request)
    : m_socket(socket), m_clientHost(clientHost), m_clientAddress(clientAddress), m_clientPort(clientPort),
      m_logPrefix(dstLogPrefix(clientHost, clientPort)), m_request(request),
      m_state(&protocol_admincgi::state_Dispatch)
{
}

protocol_admincgi::~protocol_admincgi()
{
    if (m_logFile)
        std::fclose(m_logFile);
    socketOps::forgetTCPSocket(m_socket);
}

timeSliceResult protocol_admincgi::timeSlice()
{
    return (this->*m_state)();
}

// ---- Answers

void protocol_admincgi::sendResponse(const utf8 &text, timeSliceResult &result)
{
    m_outputText = text;
    m_outputPointer = m_outputText.data();
    m_outputRemaining = m_outputText.size();
    m_state = &protocol_admincgi::state_Send;
    m_nextState = &protocol_admincgi::state_Close;
    result.m_writeSet.insert(m_socket);
}

// Loads text as the output and goes on to next once it is out.
timeSliceResult protocol_admincgi::startSending(const utf8 &text, state_t next)
{
    timeSliceResult result;
    sendResponse(text, result);
    m_nextState = next;
    return result;
}

utf8 protocol_admincgi::redirectResponse(const utf8 &url)
{
    return protocol_HTTPStyle::redirectResponse(url);
}

utf8 protocol_admincgi::htmlEscape(const utf8 &text)
{
    return escapeEntities(text);
}

utf8 protocol_admincgi::timeSpanText(std::uint32_t seconds)
{
    return publicPages::timeSpanText(seconds);
}

void protocol_admincgi::redirect(timeSliceResult &result, const utf8 &url)
{
    sendResponse(redirectResponse(url), result);
}

void protocol_admincgi::redirectToStream(timeSliceResult &result, const char *suffix)
{
    redirect(result, "/admin.cgi?sid=" + utf8(toString(m_streamId)) + suffix);
}

// ---- Query values

utf8 protocol_admincgi::query(const char *name) const
{
    return mapGetString(m_request.queryParams, utf8(name), utf8());
}

int protocol_admincgi::queryInt(const char *name, int fallback) const
{
    return mapGetInt(m_request.queryParams, utf8(name), fallback);
}

bool protocol_admincgi::requireSid(timeSliceResult &result, const char *target)
{
    if (m_sid >= 1)
        return true;
    redirect(result, target);
    return false;
}

// ---- States

adminAuth::credentials protocol_admincgi::credentialsOfRequest() const
{
    adminAuth::credentials c;
    c.pass = query("pass");
    c.authorization = mapGetString(m_request.headers, utf8("authorization"), utf8());
    c.referer = mapGetString(m_request.headers, utf8("referer"), utf8());
    c.mode = m_mode;
    c.sid = m_sid;
    return c;
}

timeSliceResult protocol_admincgi::state_Dispatch()
{
    m_lastActivity = ::time(nullptr);
    m_mode = query("mode");
    m_sid = queryInt("sid", 0);
    m_streamId = m_sid == 0 ? 1 : m_sid;
    m_value = query(m_mode.charData());
    timeSliceResult refused;
    if (refuseToAnotherSite(refused))
        return refused;
    const admission verdict = admit();
    if (verdict != admission::admitted)
        return refuse(verdict == admission::refuseLate);
    return dispatchMode();
}

crossSite::requestFields protocol_admincgi::crossSiteFieldsOfRequest() const
{
    const auto header = [this](const char *name) { return mapGetString(m_request.headers, utf8(name), utf8()); };
    return {header("host"), header("sec-fetch-site"), header("origin"), header("referer")};
}

// Before the credentials are looked at: such a request tries no password,
// whatever the browser added to it.
bool protocol_admincgi::refuseToAnotherSite(timeSliceResult &result)
{
    if (!changesServer())
        return false;
    const std::string mark = crossSite::markOf(crossSiteFieldsOfRequest());
    if (mark.empty())
        return false;
    Qel_logger::postWarning(m_logPrefix + " Refused mode " + m_mode + " asked for by a page of another site (" + mark +
                            ")");
    sendResponse(crossSiteResponse, result);
    return true;
}

bool protocol_admincgi::changesServer() const
{
    if (m_mode == "register")
        return m_value == "remove";
    for (const modeEntry &entry : modeTable)
        if (m_mode == entry.name)
            return entry.changes;
    return false;
}

timeSliceResult protocol_admincgi::dispatchMode()
{
    timeSliceResult result;
    for (const modeEntry &entry : modeTable)
        if (m_mode == entry.name && (this->*entry.run)(result))
            return m_done ? timeSliceResult::done() : result;
    defaultPage(result);
    return result;
}

timeSliceResult protocol_admincgi::waitToSend() const
{
    timeSliceResult result;
    result.m_writeSet.insert(m_socket);
    return result;
}

timeSliceResult protocol_admincgi::state_Send()
{
    const int left = sendDataWithTimeout(m_socket, m_outputPointer, m_outputRemaining, m_lastActivity, m_logPrefix);
    if (left == ioComplete) {
        m_state = m_nextState;
        timeSliceResult result;
        result.m_runAgain = true;
        return result;
    }
    timeSliceResult result = waitToSend();
    result.m_timeoutSeconds = left > 0 ? left : 0;
    return result;
}

timeSliceResult protocol_admincgi::state_Close()
{
    return timeSliceResult::done();
}

// ---- Titles

namespace {

// C0 and C1 control characters and DEL: none belongs in a title, and a line
// end would break the ICY metadata block and the log line.
bool isControlPoint(char32_t point) noexcept
{
    return point < 0x20 || (point >= 0x7F && point <= 0x9F);
}

// Strictly valid UTF-8: the lenient decoder accepted it and encoding its code
// points again gives the same bytes (no overlong forms, no surrogates, no
// values past U+10FFFF).
bool decodeStrictUtf8(const utf8 &text, uniString::utf32 &points)
{
    try {
        uniString::utf8ToUtf32(text, points, false);
    } catch (const uniString::badUnicodeData &) {
        return false;
    }
    for (const char32_t point : points)
        if (point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
    return uniString::utf32ToUtf8(points, false) == text;
}

} // namespace

utf8 protocol_admincgi::titleFromQuery(const utf8 &song)
{
    uniString::utf32 points;
    if (!decodeStrictUtf8(song, points))
        uniString::latin1ToUtf32(song.data(), song.size(), points);
    uniString::utf32 kept;
    for (const char32_t point : points)
        if (!isControlPoint(point))
            kept.push_back(point);
    return uniString::utf32ToUtf8(kept, false);
}
