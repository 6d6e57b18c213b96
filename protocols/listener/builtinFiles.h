#pragma once
// The complete answers to "/robots.txt", "/favicon.ico", "/index.css" and
// "/crossdomain.xml". Each may come from a file the configuration names; the
// robots text, the icon and the style sheet are read once and then served
// from the configuration's caches for the rest of the run, the policy file is
// read for every request. A file that is missing, not a regular file, empty
// or larger than maxFileBytes gives the built-in content (the policy: 404).
//
// Any runner thread may call these; the caches carry their own locks.
#include "platform/utf8.h"

#include <cstddef>

namespace builtinFiles {

// Bounds the memory and the work of one request; these files are a few
// kilobytes in practice.
constexpr size_t maxFileBytes = 1024 * 1024;

uniString::utf8 robotsResponse();
uniString::utf8 faviconResponse();
uniString::utf8 styleSheetResponse();
uniString::utf8 crossDomainResponse();

} // namespace builtinFiles
