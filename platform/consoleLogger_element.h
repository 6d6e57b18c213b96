#pragma once
// Console sink: error lines to standard error, all others to standard
// output, each line with one write. Called on the logger thread only.
//
// The console never holds the logger up: a console nobody reads (a full
// pipe, a stopped terminal) would otherwise stop the log file with it. A
// line is written only when the descriptor takes it without waiting, and
// dropped otherwise; once the console takes lines again, a line says how
// many it missed. The descriptors' own flags stay as they are (they are
// shared with whoever else holds the pipe): a socket is sent to with
// MSG_DONTWAIT, a regular file is written as it is (it does not wait on a
// reader), and anything else is polled before each write of at most
// PIPE_BUF bytes, which a pipe that polls writable takes whole. A line
// longer than that may be cut when the pipe fills in the middle of it.
#include "platform/logger.h"

#include <cstddef>
#include <string>

namespace Qel_logger {

class consoleLogger_element : public logger_element<message> {
public:
    // The int is not used.
    consoleLogger_element(const uniString::utf8 &appName, int);
    ~consoleLogger_element() override;

    void attach() override {}
    // "... Error writing to console - invalid handle" / "- write issue".
    // A short write is not retried.
    void log(const message &msg) override;
    void detach() override {}

    // Lines dropped on standard output / error and not yet reported.
    size_t droppedOut() const noexcept { return m_out.dropped; }
    size_t droppedErr() const noexcept { return m_err.dropped; }

private:
    enum class kind { socket, file, other };
    struct console {
        int fd = -1;   // never closed: the process owns its console
        kind type = kind::other;
        size_t dropped = 0;
        bool cutLine = false;   // the last line written was cut short
    };
    enum class writeResult { written, full, failed };

    static console consoleOf(int fd);
    // Writes what the descriptor takes without waiting; a line cut short
    // counts as dropped.
    static writeResult writeWithoutWaiting(console &to, const std::string &line);
    // Before the next line once lines were dropped: how many.
    static writeResult reportDropped(console &to);

    console m_out;
    console m_err;
    uniString::utf8 m_appName;
};

} // namespace Qel_logger
