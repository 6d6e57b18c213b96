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

message textMessage(int kind, const uniString::utf8 &text)
{
    return message(kind, fieldMap{{uniString::utf8("msg"), text}});
}

// The tab stays unless asked for: the server's own texts use it
// ("<***>\t..."), and it cannot end a line.
bool isControlByte(unsigned char byte, bool escapeTab) noexcept
{
    return (byte < 0x20 && (escapeTab || byte != '\t')) || byte == 0x7F;
}

// The one copy a message makes of its fields anyway.
fieldMap safeFields(const fieldMap &fields)
{
    fieldMap safe;
    for (const auto &[key, value] : fields)
        safe.emplace_hint(safe.end(), logSafe(key), logSafe(value));
    return safe;
}

bool isUtf8Continuation(unsigned char byte) noexcept
{
    return (byte & 0xC0) == 0x80;
}

} // namespace

uniString::utf8 logSafe(const uniString::utf8 &text, bool escapeTab)
{
    const auto control = [escapeTab](unsigned char byte) { return isControlByte(byte, escapeTab); };
    // Most texts are clean: one scan, then a plain copy.
    if (std::none_of(text.begin(), text.end(), control))
        return text;
    static const char hex[] = "0123456789ABCDEF";
    uniString::utf8 safe;
    safe.reserve(text.size() + 16);
    for (const unsigned char byte : text) {
        if (control(byte)) {
            safe.push_back('%');
            safe.push_back(static_cast<unsigned char>(hex[byte >> 4]));
            safe.push_back(static_cast<unsigned char>(hex[byte & 0x0F]));
        } else {
            safe.push_back(byte);
        }
    }
    return safe;
}

uniString::utf8 excerpt(const uint8_t *data, size_t size, size_t limit)
{
    if (size <= limit)
        return size == 0 ? uniString::utf8() : uniString::utf8(data, size);
    size_t end = limit;
    while (end > 0 && isUtf8Continuation(data[end]))
        --end;
    return uniString::utf8(data, end) + "... (" + std::to_string(size) + " bytes)";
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

logger::logger()
{
    m_queue.setLimit(idleQueueLimit);
}

logger::~logger()
{
    for (auto &sink : m_elements)
        sink->detach();
    m_elements.clear();
}

void logger::log(const message &msg)
{
    const bool control = msg.kind() == stopKind || msg.kind() == rotateKind;
    m_queue.push(msg, control);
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
    m_queue.setLimit(lockedQueue<message>::unlimited);
    int result = 0;
    try {
        while (dispatch(m_queue.pop())) {
        }
    } catch (...) {
        result = -1;
    }
    // Nobody takes messages now. After a stop a restart usually follows and
    // the posts in between are written then; a failed thread may never come
    // back, so the queue must not grow without bound meanwhile.
    try {
        m_queue.setLimit(idleQueueLimit);
    } catch (...) {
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
        for (auto &sink : m_elements)
            sink->rotate();
        return true;
    }
    writeToSinks(msg);
    return true;
}

void logger::writeToSinks(const message &msg)
{
    for (auto &sink : m_elements) {
        try {
            sink->log(msg);
        } catch (const std::exception &e) {
            // The failure is reported on every sink, the failing one included,
            // and the message still goes to the sinks after it.
            const message failure = errorMessage(e.what());
            for (auto &other : m_elements)
                other->logNoThrow(failure);
        }
    }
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
    if (msg.kind() != stopKind && msg.kind() != rotateKind)
        writeToStandardError(msg);
}

void postDebug(const uniString::utf8 &text) noexcept { postText<debugMessage>(text); }
void postError(const uniString::utf8 &text) noexcept { postText<errorMessage>(text); }
void postWarning(const uniString::utf8 &text) noexcept { postText<warningMessage>(text); }
void postInfo(const uniString::utf8 &text) noexcept { postText<infoMessage>(text); }

} // namespace Qel_logger
