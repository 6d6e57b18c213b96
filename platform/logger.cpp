#include "platform/logger.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <unistd.h>

Tthread<Qel_logger::logger> *g_logger = nullptr;

namespace Qel_logger {

namespace {

uniString::utf8 localTimestamp()
{
    const time_t now = time(nullptr);
    struct tm local {};
    char buffer[255];
    size_t length = 0;
    if (localtime_r(&now, &local) != nullptr)
        length = strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return uniString::utf8(std::string(buffer, length));
}


// The tab stays unless asked for: the server's own texts use it
// ("<***>\t..."), and it cannot end a line.
bool isControlByte(unsigned char byte, bool escapeTab) noexcept
{
    return (byte < 0x20 && (escapeTab || byte != '\t')) || byte == 0x7F;
}

bool isUtf8Continuation(unsigned char byte) noexcept
{
    return (byte & 0xC0) == 0x80;
}

// Moves a cut at `end` back to the start of the character it falls in.
size_t characterStart(const uint8_t *data, size_t end) noexcept
{
    while (end > 0 && isUtf8Continuation(data[end]))
        --end;
    return end;
}

std::string cutMarker(size_t wholeSize)
{
    return "... (" + std::to_string(wholeSize) + " bytes)";
}

// The one copy a message makes of its fields anyway. Whole texts are kept:
// the quotes of peer text inside them were cut where they were made.
fieldMap safeFields(const fieldMap &fields)
{
    fieldMap safe;
    for (const auto &[key, value] : fields)
        safe.emplace_hint(safe.end(), logSafe(key, false, noLimit), logSafe(value, false, noLimit));
    return safe;
}

// What a queued message holds, roughly, for the queue's byte bound.
size_t weightOf(const message &msg) noexcept
{
    size_t weight = sizeof(message) + msg.timestamp().size();
    for (const auto &[key, value] : msg.fields())
        weight += 64 + key.size() + value.size();   // 64: the map node
    return weight;
}

bool isControlKind(int kind) noexcept
{
    return kind == stopKind || kind == rotateKind;
}

lockedQueue<message>::bound boundFor(int kind) noexcept
{
    if (isControlKind(kind))
        return lockedQueue<message>::unbounded;
    if (kind == 'E' || kind == 'W')
        return {logger::queueLimit + logger::queueLimit / 4, logger::queueByteLimit + logger::queueByteLimit / 4};
    return {logger::queueLimit, logger::queueByteLimit};
}

const uniString::utf8 msgKey("msg");

message textMessage(int kind, const uniString::utf8 &text)
{
    return message(kind, fieldMap{{msgKey, text}});
}

// A sink's failure goes to every sink, the failing one included.
template <class SINKS>
void reportFailure(SINKS &sinks, const std::exception &e)
{
    const message failure = errorMessage(e.what());
    for (auto &other : sinks)
        other->logNoThrow(failure);
}

} // namespace

uniString::utf8 logSafe(const uniString::utf8 &text, bool escapeTab, size_t limit)
{
    const auto control = [escapeTab](unsigned char byte) { return isControlByte(byte, escapeTab); };
    // Most texts are short and clean: one scan, then a plain copy.
    if (text.size() <= limit && std::none_of(text.begin(), text.end(), control))
        return text;
    // As many bytes as fit the limit once escaped.
    size_t end = 0;
    for (size_t shown = 0; end < text.size(); ++end) {
        shown += control(text[end]) ? 3 : 1;
        if (shown > limit)
            break;
    }
    if (end < text.size())
        end = characterStart(text.data(), end);
    static const char hex[] = "0123456789ABCDEF";
    uniString::utf8 safe;
    safe.reserve(end + 32);
    for (size_t at = 0; at < end; ++at) {
        const unsigned char byte = text[at];
        if (control(byte)) {
            safe.push_back('%');
            safe.push_back(static_cast<unsigned char>(hex[byte >> 4]));
            safe.push_back(static_cast<unsigned char>(hex[byte & 0x0F]));
        } else {
            safe.push_back(byte);
        }
    }
    if (end < text.size())
        safe += cutMarker(text.size());
    return safe;
}

uniString::utf8 excerpt(const uint8_t *data, size_t size, size_t limit)
{
    if (size <= limit)
        return size == 0 ? uniString::utf8() : uniString::utf8(data, size);
    return uniString::utf8(data, characterStart(data, limit)) + cutMarker(size);
}

uniString::utf8 excerpt(const uniString::utf8 &document, size_t limit)
{
    return excerpt(document.data(), document.size(), limit);
}

message::message(int kind, const fieldMap &fields)
    : m_kind(kind), m_timestamp(localTimestamp()), m_fields(safeFields(fields))
{
}

message::message(int kind, const fieldMap &fields, const uniString::utf8 &timestamp)
    : m_kind(kind), m_timestamp(timestamp), m_fields(safeFields(fields))
{
}

message debugMessage(const uniString::utf8 &text) { return textMessage('D', text); }
message errorMessage(const uniString::utf8 &text) { return textMessage('E', text); }
message warningMessage(const uniString::utf8 &text) { return textMessage('W', text); }
message infoMessage(const uniString::utf8 &text) { return textMessage('I', text); }
message rotateMessage() { return message(rotateKind, fieldMap{}); }
message rotateMessage(const uniString::utf8 &doneText) { return textMessage(rotateKind, doneText); }
message stopMessage() { return message(stopKind, fieldMap{}); }

std::string formatLogLine(const message &msg)
{
    std::string line = uniString::toStdString(msg.timestamp());
    line += '\t';
    line += static_cast<char>(msg.kind());
    for (const auto &[key, value] : msg.fields()) {
        if (key.empty())
            continue;
        line += '\t';
        line.append(key.charData(), key.size());
        line += ':';
        line.append(value.charData(), value.size());
    }
    line += '\n';
    return line;
}

logger::logger() = default;

logger::~logger()
{
    for (auto &sink : m_elements)
        sink->detach();
    m_elements.clear();
}

void logger::log(const message &msg)
{
    if (!m_queue.push(msg, weightOf(msg), boundFor(msg.kind())))
        m_dropped.fetch_add(1, std::memory_order_relaxed);
}

void logger::discardQueued()
{
    while (!m_queue.empty())
        m_queue.popFront();
}

void logger::addElement(element *sink)
{
    std::unique_ptr<element> owned(sink);
    m_elements.reserve(m_elements.size() + 1);
    owned->attach();
    m_elements.push_back(std::move(owned));
}

int logger::operator()()
{
    int result = 0;
    try {
        while (dispatch(m_queue.pop()))
            reportDropped(false);
        reportDropped(true);
    } catch (...) {
        result = -1;
    }
    return result;
}

void logger::requestThreadStop()
{
    log(stopMessage());
}

bool logger::dispatch(const message &msg)
{
    if (msg.kind() == stopKind)
        return false;
    if (msg.kind() == rotateKind) {
        if (rotateSinks() && msg.fields().count(msgKey) != 0)
            writeToSinks(message('I', msg.fields()));
        return true;
    }
    writeToSinks(msg);
    return true;
}

bool logger::rotateSinks()
{
    bool rotated = true;
    for (auto &sink : m_elements) {
        try {
            sink->rotate();
        } catch (const std::exception &e) {
            reportFailure(m_elements, e);
            rotated = false;
        }
    }
    return rotated;
}

void logger::writeToSinks(const message &msg)
{
    for (auto &sink : m_elements) {
        try {
            sink->log(msg);
        } catch (const std::exception &e) {
            // The message still goes to the sinks after the failing one.
            reportFailure(m_elements, e);
        }
    }
}

// The sinks learn how many messages never reached them: at once when the
// thread takes messages again, then while a backlog lasts at most every few
// seconds (and whenever the queue runs empty), so the report cannot become
// a flood of its own.
void logger::reportDropped(bool evenWithBacklog)
{
    if (m_dropped.load(std::memory_order_relaxed) == 0)
        return;
    const time_t now = time(nullptr);
    if (!evenWithBacklog && !m_queue.empty() && now - m_droppedReportedAt < droppedReportSeconds)
        return;
    m_droppedReportedAt = now;
    const size_t dropped = m_dropped.exchange(0, std::memory_order_relaxed);
    writeToSinks(warningMessage("<***>\t" + std::to_string(dropped) +
                                " log message(s) dropped: they came faster than the log could write them"));
}

namespace {

void writeToStandardError(const message &msg) noexcept
{
    try {
        const std::string line = formatLogLine(msg);
        ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        (void)ignored;
    } catch (...) {
    }
}

template <message (*BUILD)(const uniString::utf8 &)>
void postText(const uniString::utf8 &text) noexcept
{
    try {
        post(BUILD(text));
    } catch (...) {
    }
}

} // namespace

void post(const message &msg) noexcept
{
    if (g_logger != nullptr) {
        try {
            g_logger->log(msg);
            return;
        } catch (...) {
        }
    }
    if (!isControlKind(msg.kind()))
        writeToStandardError(msg);
}

void postDebug(const uniString::utf8 &text) noexcept { postText<debugMessage>(text); }
void postError(const uniString::utf8 &text) noexcept { postText<errorMessage>(text); }
void postWarning(const uniString::utf8 &text) noexcept { postText<warningMessage>(text); }
void postInfo(const uniString::utf8 &text) noexcept { postText<infoMessage>(text); }

} // namespace Qel_logger
