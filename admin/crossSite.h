#pragma once
// Whether a browser marks a request as sent by a page of another site. Every
// administration action is a GET that a Basic login opens, and a browser adds
// a remembered Basic login to any request for the server, also to one that a
// page of another site makes (an image, a link, a form). What browsers tell
// about the request's source is read here:
// - "Sec-Fetch-Site: cross-site";
// - an Origin of another host than the request's Host, or "null" (a page
//   whose origin the browser hides);
// - a Referer (an absolute URL) of another host than the request's Host.
// A request without these fields (an encoder, curl, a script) is no page's.
// Origin and Referer are compared only when the request names its Host.
// Host names compare without case; a missing port is the scheme's default
// on the URL's side and either default on the Host side (a proxy in front
// may end TLS).
//
// Pure functions of their arguments: any thread may call them.
#include "platform/utf8.h"

#include <string>

namespace crossSite {

// What the request carries of the fields above (values as sent, "" when absent).
struct requestFields {
    uniString::utf8 host;
    uniString::utf8 fetchSite;
    uniString::utf8 origin;
    uniString::utf8 referer;
};

// The field that marks the request as another site's, with its value, for
// the log ("Origin: http://other.example"); "" when nothing does.
std::string markOf(const requestFields &fields);

} // namespace crossSite
