#pragma once
// A protocol handler whose protocol is not part of this build yet still
// takes over its connection: its first time slice logs this and ends the
// task, and its destructor closes the socket.
#include "core/runnable.h"
#include "platform/utf8.h"

// Logs the warning logPrefix + " " + protocol + " is not available in this
// build; closing." and returns a done result.
timeSliceResult closeUnbuiltHandler(const uniString::utf8 &logPrefix, const char *protocol);
