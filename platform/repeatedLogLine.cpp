/*
 * Decides for each occurrence whether to log its text, count it silently or end the window with a
 * count line. After a count line m_logged stays at its limit, so a steady flood gives only counts.
 * Full text returns once an interval has passed without an occurrence.
 */
#include "platform/repeatedLogLine.h"

#include "platform/logger.h"

#include <string>

namespace Qel_logger {

repeatedLogLine::repeatedLogLine(int kind, int intervalSeconds, clock now, size_t wholeLines)
    : m_kind(kind), m_interval(intervalSeconds), m_clock(now), m_wholeLines(wholeLines == 0 ? 1 : wholeLines)
{
}

repeatedLogLine::~repeatedLogLine()
{
    flush();
}

void repeatedLogLine::post(const uniString::utf8 &subject, const uniString::utf8 &detail)
{
    const time_t now = m_clock();
    // A clock set back also ends the window; otherwise counting would go on until it caught up.
    const bool intervalOver = now - m_windowStart >= m_interval || now < m_windowStart;
    if (m_logged >= m_wholeLines && !intervalOver) {
        ++m_repeats;
        m_subject = subject;
        return;
    }
    // With an interval of 5 and one whole line, occurrences at 100, 101, 102 and 106 log the first
    // in full, then "repeated 3 times in the last 6 s".
    if (m_repeats > 0) {
        ++m_repeats;   // this one ends the window it is counted in
        m_subject = subject;
        postCount(now);
        return;
    }
    if (intervalOver) {
        m_windowStart = now;
        m_logged = 0;
    }
    ++m_logged;
    Qel_logger::post(message(m_kind, fieldMap{{uniString::utf8("msg"), subject + detail}}));
}

void repeatedLogLine::flush() noexcept
{
    if (m_repeats > 0)
        postCount(m_clock());
}

void repeatedLogLine::postCount(time_t now) noexcept
{
    try {
        const time_t seconds = now > m_windowStart ? now - m_windowStart : 0;
        Qel_logger::post(message(m_kind, fieldMap{{uniString::utf8("msg"),
                                                   m_subject + " repeated " + std::to_string(m_repeats) +
                                                       " times in the last " + std::to_string(seconds) + " s"}}));
    } catch (...) {
    }
    m_repeats = 0;
    m_windowStart = now;
    m_logged = m_wholeLines;   // a flood goes on being counted
}

} // namespace Qel_logger
