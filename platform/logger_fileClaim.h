#pragma once
// What the log files of one server share: a running server claims each log
// file it writes with an exclusive advisory lock (flock), so that a second
// server started with the same files finds them taken and leaves them alone
// instead of rotating or emptying them under the first; and old files are
// kept as numbered backups.
#include "platform/utf8.h"

namespace Qel_logger {

enum class fileClaim { claimed, inUse, failed };

// Takes the lock on the open file without waiting. The lock goes with the
// descriptor: closing it (or the process ending) gives the file up.
fileClaim claimFile(int fd) noexcept;

// Why a file another server holds cannot be taken, for after its name.
extern const char *const inUseReason;

// Moves the file to backup 1, backup 1 to 2 and so on up to count, dropping
// the oldest; numbered(fileName, n) names backup n. Missing files are the
// normal case, so failures are not looked at. A descriptor open on the file
// keeps writing into backup 1 until it is closed.
void shiftNumberedFiles(const uniString::utf8 &fileName, int count,
                        uniString::utf8 (*numbered)(const uniString::utf8 &, int));

} // namespace Qel_logger
