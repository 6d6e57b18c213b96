#pragma once
// What the log files of one server share: a running server claims each log
// file it writes with an exclusive advisory lock (flock), so that a second
// server started with the same files finds them taken and leaves them alone
// instead of rotating or emptying them under the first; and old files are
// kept as numbered backups.
#include "platform/utf8.h"

#include <string>

namespace Qel_logger {

enum class fileClaim { claimed, inUse, failed };

// Takes the lock on the open file without waiting. The lock goes with the
// descriptor: closing it (or the process ending) gives the file up.
fileClaim claimFile(int fd) noexcept;

// Why a file another server holds cannot be taken, for after its name.
extern const char *const inUseReason;

using numberedName = uniString::utf8 (*)(const uniString::utf8 &, int);

// Moves the file to backup 1, backup 1 to 2 and so on up to count, dropping
// the oldest; numbered(fileName, n) names backup n. Missing files are the
// normal case, so failures are not looked at. A descriptor open on the file
// keeps writing into backup 1 until it is closed.
void shiftNumberedFiles(const uniString::utf8 &fileName, int count, numberedName numbered);

// Starting a new file under a name whose current file this server holds
// open (and claimed) as heldFd: the numbered backups are shifted and a new
// file is opened (openFile: a descriptor or -1) and claimed, all while
// heldFd stays open, so the name is never free in between for a second
// server. That server may still take the name between the shift and the
// open, or have taken it before; then the new file is not ours, and the
// caller goes on writing heldFd.
struct newFile {
    enum class outcome {
        started,      // fd is the new file, claimed (or locks are not supported)
        openFailed,   // the new file could not be opened; errorText says why
        takenOver,    // another running server holds the name; nothing shifted
        lostClaim,    // shifted, but another server holds the new file
    };
    outcome result;
    int fd = -1;
    std::string errorText;   // for what is not started: why, for a log line
};
newFile startNewFile(const uniString::utf8 &fileName, int heldFd, int count, numberedName numbered,
                     int (*openFile)(const uniString::utf8 &));

} // namespace Qel_logger
