#pragma once
// One log line for a fault that a peer can repeat as fast as it sends (a
// bad metadata block every few bytes): the first occurrence (or the first
// wholeLines, for a line a sound peer gives a few at a time) is logged with
// its text; the ones that follow within the interval are only counted, and
// "<subject> repeated N times in the last S s" is logged at most once per
// interval, at the next occurrence after it or when the connection ends. An
// occurrence after a whole quiet interval is logged with its text again.
//
// One per fault and connection; used by the connection's own thread only.
#include "platform/utf8.h"

#include <cstddef>
#include <ctime>

namespace Qel_logger {

class repeatedLogLine {
public:
    using clock = time_t (*)();
    static constexpr int defaultIntervalSeconds = 5;

    // kind: the message kind of both lines ('E', 'W', ...); wholeLines:
    // occurrences per interval logged with their text before counting.
    explicit repeatedLogLine(int kind, int intervalSeconds = defaultIntervalSeconds, clock now = &wallClock,
                             size_t wholeLines = 1);
    // Logs the count still pending.
    ~repeatedLogLine();
    repeatedLogLine(const repeatedLogLine &) = delete;
    repeatedLogLine &operator=(const repeatedLogLine &) = delete;

    // One occurrence: subject + detail as the whole line, or counted under
    // subject.
    void post(const uniString::utf8 &subject, const uniString::utf8 &detail);
    // Logs the count still pending, if any.
    void flush() noexcept;

    size_t pendingCount() const noexcept { return m_repeats; }

    static time_t wallClock() { return time(nullptr); }

private:
    void postCount(time_t now) noexcept;

    int m_kind;
    int m_interval;
    clock m_clock;
    size_t m_wholeLines;
    size_t m_logged = 0;        // occurrences logged with their text in this interval
    time_t m_windowStart = 0;   // when the last line about this fault was logged
    size_t m_repeats = 0;       // occurrences since then not logged
    uniString::utf8 m_subject;
};

} // namespace Qel_logger
