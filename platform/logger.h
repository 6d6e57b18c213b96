#pragma once
// The logger: any thread builds a message and posts it; one logger thread
// takes the messages in order and hands each to every sink (console, file).
// Posting costs one copy and a short critical section; all formatting and
// writing happens on the logger thread, so a slow disk never blocks a poster.
#include "platform/Tthread.h"
#include "platform/lockedQueue.h"
#include "platform/logger_element.h"
#include "platform/utf8.h"

#include <atomic>
#include <cstddef>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Qel_logger {

// Kinds of the control messages; the others are the letters 'D', 'E', 'W', 'I'.
constexpr int stopKind = 0;
constexpr int rotateKind = 1;

using fieldMap = std::map<uniString::utf8, uniString::utf8>;

// A value: a kind, the local time it was built ("%Y-%m-%d %H:%M:%S") and
// named fields (every text message has the one field "msg").
//
// Field texts often quote what a peer sent. So that no peer can forge a log
// line (or split one), every CR, LF and other control byte in them but the
// tab is replaced by "%" and two hexadecimal digits when the message is
// made; a log line therefore always holds exactly the message it was built
// from.
class message {
public:
    message(int kind, const fieldMap &fields);
    // With a given time stamp, for messages that were built elsewhere.
    message(int kind, const fieldMap &fields, const uniString::utf8 &timestamp);

    int kind() const noexcept { return m_kind; }
    const uniString::utf8 &timestamp() const noexcept { return m_timestamp; }
    const fieldMap &fields() const noexcept { return m_fields; }

private:
    int m_kind;
    uniString::utf8 m_timestamp;
    fieldMap m_fields;
};

// At most limit bytes of a document a log line quotes (metadata, a request),
// never cut inside a UTF-8 sequence; a longer one ends in "..." and its
// length. Keeps a source from having megabytes logged per message.
constexpr size_t excerptLimit = 1024;
constexpr size_t noLimit = static_cast<size_t>(-1);
uniString::utf8 excerpt(const uniString::utf8 &document, size_t limit = excerptLimit);
uniString::utf8 excerpt(const uint8_t *data, size_t size, size_t limit = excerptLimit);

// The text as a log line shows it: control bytes (below 0x20 but the tab
// unless escapeTab, and 0x7F) as "%" and two hexadecimal digits; every other
// byte as it is. At most limit bytes are shown, never cutting an escape or a
// UTF-8 sequence; a longer text ends as an excerpt does. Every text a peer
// sent that a log line quotes goes through here, so that a peer can neither
// forge a line nor have more than about a kilobyte of its own written per
// line.
uniString::utf8 logSafe(const uniString::utf8 &text, bool escapeTab = false, size_t limit = excerptLimit);

message debugMessage(const uniString::utf8 &text);
message errorMessage(const uniString::utf8 &text);
message warningMessage(const uniString::utf8 &text);
message infoMessage(const uniString::utf8 &text);
message rotateMessage();
// A rotation that the logger reports itself: once every sink has rotated,
// `doneText` is written as an information line (into the new files); when a
// sink fails, its error is written instead, so success is never claimed for
// a rotation that did not happen.
message rotateMessage(const uniString::utf8 &doneText);
message stopMessage();

// The line every sink writes: time stamp, tab, kind letter, then a tab and
// "key:value" for each field with a non-empty key, then a line feed. The
// fields were made safe when the message was built.
std::string formatLogLine(const message &msg);

// The queue and the sinks; Tthread<logger> runs operator() as the logger
// thread. The sink list changes only while that thread is not running.
class logger {
public:
    using element = logger_element<message>;

    // The queue is bounded, whether or not its thread runs (it may be slow,
    // stopped, or gone after a failure): ordinary messages ('D', 'I') beyond
    // queueLimit messages or queueByteLimit bytes are dropped; warnings and
    // errors may use a quarter more, so a flood of ordinary lines does not
    // crowd them out. Control messages always get through. What was dropped
    // is counted and reported once the logger takes messages again.
    static constexpr size_t queueLimit = 10000;
    static constexpr size_t queueByteLimit = 8u << 20;
    // A backlog that never empties still has its drops reported this often.
    static constexpr int droppedReportSeconds = 5;

    logger();
    ~logger();
    logger(const logger &) = delete;
    logger &operator=(const logger &) = delete;

    // Any thread. Never blocks on writing; throws only when the queue's
    // mutex or condition variable fails.
    void log(const message &msg);

    // Takes ownership (also when it throws). Only while the thread is stopped.
    void addElement(element *sink);

    // The logger thread's body: 0 after a stop message, -1 when an exception
    // ended it.
    int operator()();
    // Lets a running logger object be destroyed: its thread writes what is
    // queued and ends.
    void requestThreadStop();

    // One message to every sink; false for the stop message.
    bool dispatch(const message &msg);

    size_t queuedCount() { return m_queue.size(); }
    // Messages dropped for the bound and not reported yet.
    size_t droppedCount() const noexcept { return m_dropped.load(std::memory_order_relaxed); }
    // Only while no logger thread runs: drops what waits, on the calling
    // thread. For a process that wants no log at all (the fuzz targets),
    // which then needs no thread to take the messages.
    void discardQueued();

private:
    void writeToSinks(const message &msg);
    // False when a sink failed to rotate.
    bool rotateSinks();
    void reportDropped(bool evenWithBacklog);

    std::vector<std::unique_ptr<element>> m_elements;   // logger thread, or while stopped
    lockedQueue<message> m_queue;
    std::atomic<size_t> m_dropped{0};
    time_t m_droppedReportedAt = 0;   // logger thread
};

// Posts to g_logger; when no logger exists, or posting fails, the line goes
// to standard error instead. Never throws.
void post(const message &msg) noexcept;
void postDebug(const uniString::utf8 &text) noexcept;
void postError(const uniString::utf8 &text) noexcept;
void postWarning(const uniString::utf8 &text) noexcept;
void postInfo(const uniString::utf8 &text) noexcept;

} // namespace Qel_logger

// The one logger thread object; null when no logger exists. Set and cleared
// by the service framework on the main thread while no other thread posts.
extern Tthread<Qel_logger::logger> *g_logger;
