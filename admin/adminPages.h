#pragma once
// The HTML pages of the administration: the server summary, the status page
// of one stream with its listeners, the ban and reserved-IP lists and the
// frame of the log view. Each page function returns the whole response.
//
// Values are copied out of the store, the statistics, the lists and the
// configuration under their own locks first, so any runner thread may call
// these. Every text from outside is escaped, every value in a link's query
// percent-encoded, and outside URLs become links only for http and https.
#include "core/banList.h"
#include "core/ripList.h"
#include "platform/utf8.h"

#include <cstdint>
#include <vector>

namespace adminPages {

// The admin pages link to outside sites while their own URLs may carry a
// password in "pass": a browser sends the address on only within this server.
inline constexpr char referrerPolicyField[] = "Referrer-Policy:same-origin\r\n";
inline constexpr char pageEnd[] = "</font></body></html>";

// The head of an admin page: the meta block, the banner with "Tarnwell " +
// title, the version line and the navigation of the stream; extraHead goes
// into <head>.
uniString::utf8 pageStart(const uniString::utf8 &title, std::uint32_t streamId,
                          const uniString::utf8 &extraHead = uniString::utf8());
// The same head for a page of its own: its title, the banner's text after
// "Tarnwell " and its navigation.
uniString::utf8 customPageStart(const char *headTitle, const uniString::utf8 &logo,
                                const uniString::utf8 &navigation, const uniString::utf8 &extraHead = uniString::utf8());
uniString::utf8 navigationLink(const uniString::utf8 &href, const char *text);
// The response of an HTML page: status line, content type, the referrer
// policy and the length line ("Content-Length: " with a blank when spaced).
uniString::utf8 htmlResponse(const uniString::utf8 &body, bool spacedLength);
// A client identifier as the pages write it and kickdst reads it back.
uniString::utf8 clientIdText(std::uintptr_t uid);
// The identifier back from such a text, with or without "0x"; text that is
// no number gives 0, which no listener has.
std::uintptr_t clientIdFromText(const uniString::utf8 &text);

uniString::utf8 summaryPage(bool refresh);
uniString::utf8 statusPage(std::uint32_t streamId, bool refresh);
uniString::utf8 banPage(std::uint32_t streamId, const std::vector<banList::entry> &entries);
uniString::utf8 ripPage(std::uint32_t streamId, const std::vector<ripList::entry> &entries);

// The XML statistics of mode viewxml: page 0 summary, listeners and song
// history; 1 summary; 2 headers only; 3 listeners (only their addresses with
// ipOnly); 4 song history; 5 the current metadata; 6 the stream
// configurations, whose authhashes only withAuthHashes shows. Other pages
// count as 0.
uniString::utf8 statisticsXml(std::uint32_t streamId, int page, int ipOnly, bool withAuthHashes);
// What page 5 makes of a source's metadata document: the inside of its
// <metadata> element rebuilt from the parsed elements (no namespaces, no
// processing instructions or comments, at most a few levels deep), or the
// text escaped when it does not parse; empty without that element.
uniString::utf8 metadataAsData(const uniString::utf8 &document);
// The stream's artwork, or with playing the artwork of the song playing: its
// bytes as they are, typed when the type code is known; no stream or no
// artwork gives an empty body.
uniString::utf8 artResponse(std::uint32_t streamId, bool playing);

// What the directory knows of a station, as the authhash forms show it.
struct stationDetails {
    uniString::utf8 stationName, description, genre, keywords, website, countryIso, stateIso, langId, privateFlag;
};
// The rows of the station details form, ending with the status cell and
// the submit and cancel buttons. Every row but the last has the id "hide".
uniString::utf8 stationDetailRows(const stationDetails &details, const char *submitLabel);
// The authhash management page: action 0 creates (the form, prefilled),
// 1 updates (the page asks the directory for the details first), 2 removes.
// The script follows tempId, and for an update tempId2 once it has the
// details.
uniString::utf8 authhashPage(std::uint32_t streamId, int action, const uniString::utf8 &tempId,
                             const uniString::utf8 &tempId2, const stationDetails &prefill);

// The log view streams its file between these two.
uniString::utf8 logPageHead(std::uint32_t streamId, bool tail);
inline constexpr char logPageTail[] = "</pre></font></body></html>";

} // namespace adminPages
