#pragma once
// Who an /admin.cgi request is: no one, the source (encoder) of one stream,
// the administrator of one stream, or the server's administrator. The
// credential is either the query parameter "pass" (a password, as it is or
// as its token) or the token of a Basic authorization header; whichever way
// a password is written, it opens the same.
//
// Reads the global configuration only, so any runner thread may call it.
// Every comparison takes the same time whatever bytes match, and every
// candidate is compared, so the reply time tells nothing about a password.
#include "platform/utf8.h"

#include <cstdint>

namespace adminAuth {

enum class access {
    refused,
    source,        // the stream's source password: the title update of that stream only
    streamAdmin,   // the stream's own administrator password
    globalAdmin,   // the server's administrator password
};

// What the request carries, taken from its query and header fields.
struct credentials {
    uniString::utf8 pass;          // query "pass"
    uniString::utf8 authorization; // header "authorization", whole
    uniString::utf8 referer;       // header "referer", whole
    uniString::utf8 mode;          // query "mode"
    int sid = 0;                   // query "sid" as a number; 0 when absent
};

// The second blank-separated word of an authorization header; empty when
// it has fewer than two.
uniString::utf8 basicToken(const uniString::utf8 &authorization);

// The referer from its first "admin.cgi" on, and whether it lets the global
// administrator's Basic credential open a stream that has an administrator
// of its own (the summary's links and the authhash page's own requests).
bool refererOpensStream(const uniString::utf8 &referer, const uniString::utf8 &mode, std::uint32_t id);

access authenticate(const credentials &request);

// True when the request tries a password at all ("pass" or a Basic token).
bool triesPassword(const credentials &request);

// Equal bytes, in a time that depends on the lengths only.
bool constantTimeEquals(const uniString::utf8 &left, const uniString::utf8 &right) noexcept;

} // namespace adminAuth
