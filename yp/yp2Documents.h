#pragma once
// The three command documents of the second directory protocol. Lines end in
// "\n"; every text value is XML-escaped; nothing follows the closing </yp>.
// Pure functions: any thread.
#include "platform/urlComponents.h"
#include "platform/utf8.h"

#include <cstdint>
#include <string>

namespace yp2Documents {

using uniString::utf8;

struct addValues {
    uint32_t sid = 0;
    int bitrate = 0;              // bit/s; the document carries kbit/s
    urlComponents listenUrl;      // scheme, port text, path (empty: "/stream/<sid>/")
    unsigned maxListeners = 0;
    utf8 contentType;
    utf8 authHash;
    utf8 source;                  // empty: "Legacy / Unknown"
    utf8 relayUrl;                // empty: no relayurl line
};

struct updateValues {
    utf8 serverId;
    utf8 authHash;
    utf8 source;
    unsigned listeners = 0;
    int averageListenTime = 0;
    unsigned longSessions = 0;
    unsigned newSessions = 0;
    utf8 metadata;                // an XML fragment; anything not well-formed is left out
};

std::string add(const addValues &values);
std::string update(const updateValues &values);
std::string remove(const utf8 &serverId, const utf8 &authHash);

// The fragment's elements and text written anew (escaped, one element after
// the other), so that it cannot break the document it goes into; empty when
// the fragment is not well-formed XML.
std::string metadataFragment(const utf8 &metadata);

} // namespace yp2Documents
