#pragma once
// The server's process-wide objects: identity texts, the canned protocol
// replies with their byte lengths, the objects the main loop waits on, the
// stop flag, and a few helpers the handlers share. (The configuration
// object and the credential maps live with the configuration.)
//
// The identity texts are written by the run function before any task that
// reads them is scheduled and are read-only afterwards.
#include "config/config.h"
#include "platform/Win32SyncObject.h"
#include "platform/utf8.h"

#include <cstddef>
#include <vector>

// Bytes before the terminating NUL; 0 for a null pointer or an empty text.
constexpr int safeStrLen(const char *text) noexcept
{
    if (!text)
        return 0;
    int n = 0;
    while (text[n] != '\0')
        ++n;
    return n;
}

// Bytes before the first NUL of a fixed text (an array is never null, which
// keeps this a constant expression under every sanitizer).
template <size_t N>
constexpr int textBytes(const char (&text)[N]) noexcept
{
    int n = 0;
    while (static_cast<size_t>(n) < N && text[n] != '\0')
        ++n;
    return n;
}

// Canned replies. "^" marks where the sending handler puts the version text;
// %s, %d and %X are filled in by printf-style formatting.
inline constexpr char MSG_INVALID_PASSWORD[] = "invalid password\r\n";
inline constexpr char MSG_SOURCE_OK[] = "OK2\r\nicy-caps:11\r\n\r\n";
inline constexpr char MSG_ICY_401[] =
    "ICY 401 Service Unavailable\r\n"
    "icy-notice1:<BR>Tarnwell Velnomar/posix(bsd) v^<BR>\r\n"
    "icy-notice2:The resource requested is currently unavailable<BR>\r\n"
    "\r\n";
inline constexpr char MSG_ICY_503[] =
    "ICY 503 Server Full\r\n"
    "icy-notice1:<BR>Tarnwell Velnomar/posix(bsd) v^<BR>\r\n"
    "icy-notice2:This server has reached its user limit<BR>\r\n"
    "\r\n";
// Only the start of the reply: the sending handler appends further headers.
inline constexpr char MSG_ICY_200[] =
    "ICY 200 OK\r\n"
    "icy-notice1:<BR>This stream requires <a href=\"http://www.lunaplay.invalid/\">Lunaplay</a><BR>\r\n"
    "icy-notice2:Tarnwell Velnomar/posix(bsd) v^<BR>\r\n";
inline constexpr char MSG_HTTP_401[] =
    "HTTP/1.0 401 Unauthorized\r\n"
    "Server:Tarnwell Velno\r\n"
    "WWW-authenticate:basic realm=\"Tarnwell Server\"\r\n"
    "Content-type:text/html\r\n"
    "\r\n";
inline constexpr char MSG_HTTP_200_HTML[] = "HTTP/1.0 200 OK\r\nContent-Type:text/html\r\n\r\n";
inline constexpr char MSG_HTTP_404[] = "HTTP/1.1 404 Not Found\r\n\r\n";
inline constexpr char MSG_HTTP_503[] = "HTTP/1.1 503 Server limit reached\r\n\r\n";
inline constexpr char MSG_HVAN20_OK[] =
    "HTTP/1.1 200 OK\r\n"
    "Server:Halvane/2.0\r\n"
    "Content-Type:misc/halvane\r\n"
    "icy-pub:%s\r\n"
    "Halvane-Max-Msg:%d\r\n"
    "Halvane-SID:%d\r\n"
    "Halvane-Avg-Bitrate:%d\r\n"
    "Halvane-Max-Bitrate:%d\r\n"
    "\r\n";
inline constexpr char MSG_HVAN21_OK[] =
    "HTTP/1.1 200 OK\r\n"
    "Server:Halvane/2.1 Tarnwell 2.0\r\n"
    "Content-Type:misc/halvane\r\n"
    "icy-pub:%s\r\n"
    "Halvane-SID:%d\r\n"
    "Halvane-Bitrate:%d\r\n"
    "Halvane-Title:%s\r\n"
    "Halvane-Genre:%s\r\n"
    "Halvane-URL:%s\r\n"
    "Halvane-Max-Msg:%d\r\n"
    "Halvane-Class-Type:%X\r\n"
    "\r\n";
inline constexpr char MSG_HTTP_302[] =
    "HTTP/1.1 302 Found\r\n"
    "Content-Type:text/html\r\n"
    "Connection:close\r\n"
    "Location:%s\r\n"
    "\r\n"
    "<HTML><HEAD><TITLE>Redirect</TITLE></HEAD><BODY>Click <a href=\"%s\">HERE</a> for redirect.</BODY></HTML>";

inline constexpr int MSG_INVALID_PASSWORD_LEN = textBytes(MSG_INVALID_PASSWORD);
inline constexpr int MSG_SOURCE_OK_LEN = textBytes(MSG_SOURCE_OK);
inline constexpr int MSG_HTTP_401_LEN = textBytes(MSG_HTTP_401);
inline constexpr int MSG_HTTP_200_HTML_LEN = textBytes(MSG_HTTP_200_HTML);
inline constexpr int MSG_HTTP_404_LEN = textBytes(MSG_HTTP_404);
inline constexpr int MSG_HTTP_503_LEN = textBytes(MSG_HTTP_503);
inline constexpr int MSG_HVAN20_OK_LEN = textBytes(MSG_HVAN20_OK);
inline constexpr int MSG_HVAN21_OK_LEN = textBytes(MSG_HVAN21_OK);
inline constexpr int MSG_HTTP_302_LEN = textBytes(MSG_HTTP_302);

// "tw_vive2 Halvane/2.1 Tarnwell " (ends with a blank).
extern const uniString::utf8 g_userAgentBase;
// g_userAgentBase + the version; the relay's and directory clients' User-Agent.
extern uniString::utf8 g_userAgent;
// The destination address, else the machine's resolved host name.
extern uniString::utf8 g_publicHost;
extern int g_portBase;
// The signal events while the main loop runs; main thread only.
extern std::vector<Win32SyncObject *> g_waitObjects;

// The stop flag: false until the main loop finds the stop event, then true
// for good. Any thread may read it.
bool stopRequested() noexcept;
void setStopRequested(bool value) noexcept;

// A relaying server of this kind names the product in its user agent; the
// directory's tester sends exactly "tarnwell directory tester" and is not one.
bool isRelayAgent(const uniString::utf8 &userAgent);

// Sleeps for the given time; an interrupted sleep is resumed.
void selectSleep(int seconds, int microseconds) noexcept;

// How a relay task begins. fresh: start-up, the administrator, a reload.
// The others are a relay stream's reconnection after its upstream went
// away: at once, or only after relayreconnecttime when the previous
// reconnection was less than that long ago (an upstream that accepts and
// drops, or a stream held by another source, is not hammered).
enum class relayStart { fresh, reconnectNow, reconnectLater };

// Starts the relay of one configured stream: a new relay task on the least
// loaded runner (dropped again when no runner takes it). The one way to
// start a relay; defined with the relay tasks, which core does not include
// (protocols/source/relayFactory.cpp).
void scheduleRelay(const config::streamConfig &stream, relayStart start = relayStart::fresh);
