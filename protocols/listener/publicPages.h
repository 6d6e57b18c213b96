#pragma once
// The public status pages: per stream an HTML status page, its song history,
// the redirect to the station's site, the current and next title as plain
// text and two XML documents; and the HTML summary of all streams. Each
// function returns the whole response; the caller sends it and closes.
//
// Every value is copied out of the stream store and the statistics under
// their locks first, so any runner thread may call these. A stream that does
// not exist gives the "down" status, empty titles and zeros, never an error.
// Stream texts are escaped wherever markup shows them.
#include "platform/utf8.h"

#include <cstdint>

namespace publicPages {

// The maker's site: the header bar's link and the fallback of the redirect.
inline constexpr char makerSite[] = "http://www.tarnwell.invalid/";
// The messaging service's contact page; the Rix contact is appended.
inline constexpr char rixContactPage[] = "http://www.rix.invalid/contact?msgto=";

// "1 hours 0 minutes 5 seconds ": leading zero parts left out, each part
// followed by a space; empty for 0.
uniString::utf8 timeSpanText(std::uint32_t seconds);

uniString::utf8 statusPage(int streamId);
uniString::utf8 summaryPage();
uniString::utf8 playedPage(int streamId);
uniString::utf8 homeRedirect(int streamId);
// The newest title (next false) or the coming one (next true), unescaped.
uniString::utf8 songTitle(int streamId, bool next);
uniString::utf8 nextSongsXML(int streamId);
// streamPath: the listener path the router computed for the stream.
uniString::utf8 statsXML(int streamId, const uniString::utf8 &streamPath);
// The elements of that document inside its root, CURRENTLISTENERS to
// VERSION; the administration's XML statistics show the same summary.
uniString::utf8 statsElements(int streamId, const uniString::utf8 &streamPath);

} // namespace publicPages
