#pragma once
// How the configuration reports an error at run time.

#include "platform/utf8.h"

// Posts an error ('E') message to the logger; without a running logger the
// text goes to standard error, so it is never lost.
void logConfigError(const uniString::utf8 &text);
