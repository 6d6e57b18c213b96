#pragma once
// The W3C-style access log: one line of space-separated fields for each
// piece of listening a listener handler reports (a title played, what is
// left at close). Stream ID 0 is the server-wide log; N is stream N's own,
// and a stream without one writes into the server-wide log when that is open.
//
// Process-wide state. Thread safety: any thread; one lock guards the open
// files, and every call holds it from its first to its last access, so lines
// never interleave and a rotation never meets a write. Only the logger's
// queue lock is taken under it.
#include "platform/utf8.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class w3cLog {
public:
    // Old files a rotation keeps: _1 the newest to _5 the oldest.
    static constexpr int keptFiles = 5;

    enum class openResult { opened, alreadyOpen, inUse, failed };

    // Unless the stream ID already has a file open: starts the file anew,
    // moving what an earlier run wrote into it to the numbered backups as
    // rotate does (new files get 0640), and claims it for this server. A
    // file another running server holds is left as it is (inUse). Failures
    // log "[W3C] Could not open file <name>" (and why, when it is in use).
    static openResult open(const uniString::utf8 &fileName, uint32_t streamId);
    static void close(uint32_t streamId);
    // Only when the stream ID has a file open: shifts the old files up by
    // one (dropping the oldest) and starts the file anew, for every stream
    // ID that writes that file. False when it could not: a new file that
    // cannot be opened leaves them without one; when another running server
    // holds the name they go on writing the file they have. Either way an
    // error is logged.
    static bool rotate(const uniString::utf8 &fileName, uint32_t streamId);
    struct namedLog {
        uniString::utf8 fileName;
        uint32_t streamId;
    };
    // Rotates each open file once, however many of the logs name it (a
    // file that several streams share gets one new file and one backup);
    // true when every one rotated.
    static bool rotate(const std::vector<namedLog> &logs);
    // Old file n: "<stem>_<n>.<extension>", where the extension is what
    // follows the last "." of the last path component (empty, with the "."
    // still written, when there is none).
    static uniString::utf8 numberedFileName(const uniString::utf8 &fileName, int n);

    // Appends a line, unless the user agent is one of the metadata pullers
    // or the directory tester. bitRate is bytes * 8 / seconds.
    static void log(uint32_t streamId, const uniString::utf8 &address, const uniString::utf8 &hostName,
                    const uniString::utf8 &title, const uniString::utf8 &userAgent, uint64_t bytes,
                    int32_t seconds, int32_t bitRate);

    // The line that log writes, stamped with the given local time.
    static std::string formatLine(const uniString::utf8 &address, const uniString::utf8 &hostName,
                                  const uniString::utf8 &title, const uniString::utf8 &userAgent,
                                  uint64_t bytes, int32_t seconds, int32_t bitRate, const std::tm &localTime);
};
