#pragma once
// File sink: appends each line to the log file with one write and rotates
// the file when it is created, on request, and at the first line written
// more than the rotation interval after the last rotation (or after the
// wall clock went back). A rotation keeps `backupCount` numbered old files:
// the current one becomes _1, _1 becomes _2, ..., the oldest is removed.
//
// The file is claimed with an advisory lock for as long as it is written
// (see logger_fileClaim): a second server given the same file refuses to
// start before it rotates anything.
//
// The file is opened without following a symbolic link; a file it creates
// gets mode 0660 whatever the process umask (which it never changes).
// Called on the logger thread only.
#include "platform/logger.h"

#include <cstdint>

namespace Qel_logger {

// Wall-clock milliseconds; 64 bits, so it neither wraps nor overflows.
int64_t currentTimeMs() noexcept;

class fileLogger_element : public logger_element<message> {
public:
    using msClock = int64_t (*)();

    // Opens the file ("logger could not open file " + fileName when it
    // cannot, or when another server holds it) and rotates at once, so
    // every start begins an empty file.
    fileLogger_element(const uniString::utf8 &appName, const uniString::utf8 &fileName,
                       int rotationIntervalMs, int backupCount,
                       msClock clock = &currentTimeMs);
    ~fileLogger_element() override;

    void attach() override {}
    // "... Error writing to log file " + fileName when the file is not open
    // or the write fails. A short write is not retried.
    void log(const message &msg) override;
    void detach() override {}
    // A file that cannot be opened again shows up as the write error of the
    // next line, and the next rotation tries again. When another running
    // server holds the name (it took it between the shift and the new
    // file's claim, or before), this sink goes on writing the file it
    // holds and throws "logger could not rotate file " + fileName + why.
    void rotate() override;

    // The name of old file n: "dir/name_n.ext" for "dir/name.ext"; the split
    // is at the last "." of the whole path.
    static uniString::utf8 backupName(const uniString::utf8 &fileName, int n);

private:
    void reopen();

    int m_fd = -1;
    int64_t m_lastRotationMs = 0;
    int64_t m_rotationIntervalMs;
    int m_backupCount;
    uniString::utf8 m_fileName;
    uniString::utf8 m_appName;
    msClock m_clock;
};

} // namespace Qel_logger
