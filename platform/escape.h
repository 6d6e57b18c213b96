#pragma once
// Escaping of texts placed into generated XML and HTML: the five XML special
// characters become their predefined entities, and C0 control characters
// other than tab, line feed and carriage return are dropped, since no XML 1.0
// document may contain them (expat-based peers reject the whole document).
// Everything else, UTF-8 sequences included, is copied; an existing entity is
// escaped again. The tables are built on first use and only read afterwards,
// so the functions may run on any thread.

#include "platform/unicode.h"
#include "platform/utf8.h"

#include <map>
#include <string>

namespace uniString {

utf8 xmlEscape(const utf8 &text);
utf16 xmlEscape(const utf16 &text);
utf32 xmlEscape(const utf32 &text);

} // namespace uniString

using xmlEntityMap = std::map<unsigned char, std::string>;

// Inserts the five entity rows into any map (the admin pages keep their own).
void initXmlEntityMap(xmlEntityMap &map);

// The same result as uniString::xmlEscape, through the byte-to-std::string table.
uniString::utf8 escapeEntities(const uniString::utf8 &text);

// True when a URL from outside (a source, a relay upstream, the directory)
// may become a link on a page or a redirect target: only "http://" and
// "https://" (any case). Anything else, "javascript:" among them, is shown
// as escaped text.
bool isWebLink(const uniString::utf8 &url);

// Also writes every byte of 0x80 and above as "&#" + its value + ";".
std::string escapeEntitiesNumeric(const std::string &text);
