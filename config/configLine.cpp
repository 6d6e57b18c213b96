/*
 * Turns the bytes of a file into lines, and a line into key, stream number and value.
 * forEachConfigLine feeds blocks to a configLineSplitter and passes each finished line to its
 * callback; parseConfigLine can then take such a line apart, leaving the key to splitOptionKey.
 * fileNameValue is a separate step, because the substitute text is not part of the line.
 */
#include "config/configLine.h"

#include "platform/fileUtil.h"
#include "platform/stringUtil.h"

#include <climits>

namespace {

using uniString::utf8;

// True when text, read like atoi, is exactly INT_MAX and not a larger number
// that the conversion clamped.
bool readsIntMax(const utf8 &text)
{
    size_t at = 0;
    while (at < text.size() && isSpaceByte(text[at]))
        ++at;
    if (at < text.size() && text[at] == '+')
        ++at;
    // Leading zeros do not change the number, so "+0002147483647" still counts as INT_MAX.
    while (at < text.size() && text[at] == '0')
        ++at;
    size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return text.substr(at, end - at) == utf8("2147483647");
}

// A stream number read like atoi (a text without digits is 0), refused when
// the number read lies outside 0 to 2147483647.
bool parseStreamIndex(const utf8 &text, std::uint32_t &index)
{
    const int value = toInt(text);
    // "2147483648" also arrives here as INT_MAX, and only its digits show that it was clamped.
    if (value < 0 || (value == INT_MAX && !readsIntMax(text)))
        return false;
    index = static_cast<std::uint32_t>(value);
    return true;
}

bool isBlankOrTab(unsigned char byte)
{
    return byte == ' ' || byte == '\t';
}

bool isLineEnd(unsigned char byte)
{
    return byte == '\n' || byte == '\r';
}

const utf8 byteOrderMark("\xEF\xBB\xBF");

} // namespace

optionKey splitOptionKey(const utf8 &rawKey)
{
    optionKey result;
    utf8 key = rawKey;
    if (key.find('_') != utf8::npos) {
        // Only the first two pieces count: "a_1_2" is "a" for stream 1.
        const std::vector<utf8> pieces = splitAt(rawKey, '_');
        key = pieces.empty() ? utf8() : pieces[0];
        // "a_" leaves an empty text, which reads as stream 0 and not as the default 1.
        const utf8 indexText = pieces.size() > 1 ? trimWhitespace(pieces[1]) : utf8();
        result.validIndex = parseStreamIndex(indexText, result.index);
    }
    result.key = toLower(trimWhitespace(key));
    return result;
}

configLine parseConfigLine(utf8 line)
{
    configLine result;
    // A loop, so that both bytes of "\r\n" go; a carriage return found later is inside the line
    // and acts as a separator.
    while (!line.empty() && isLineEnd(line.back()))
        line.pop_back();

    size_t start = 0;
    while (start < line.size() && isBlankOrTab(line[start]))
        ++start;
    if (start == line.size() || line[start] == '#' || line[start] == ';' || line[start] == '[')
        return result;

    size_t separator = start;
    // The first separator ends the key, so "a=b=c" gives key "a" and value "b=c".
    while (separator < line.size() && line[separator] != '=' && line[separator] != '\r')
        ++separator;
    if (separator == line.size()) {
        result.what = configLine::kind::invalidStatement;
        return result;
    }

    utf8 rawKey = line.substr(start, separator - start);
    // Editors put the mark at the start of the file, that is, of the first key.
    if (rawKey.size() >= 3 && rawKey.compare(0, 3, byteOrderMark) == 0)
        rawKey.erase(0, 3);

    result.what = configLine::kind::entry;
    result.key = splitOptionKey(rawKey);
    result.value = trimWhitespace(utf8(line.substr(separator + 1)));
    return result;
}

utf8 fileNameValue(const utf8 &value, const utf8 &substitute)
{
    utf8 result;
    for (unsigned char byte : value) {
        if (byte == '$')
            result += substitute;
        else
            result.push_back(byte);
    }
    // Runs after the substitution, so backslashes brought in by the substitute are turned as well.
    convertBackslashes(result);
    return result;
}

configLineSplitter::result configLineSplitter::take(const unsigned char *&data, size_t &count)
{
    // The line handed out is cleared only now, which keeps line() valid between the calls.
    if (m_complete) {
        m_line.clear();
        m_complete = false;
    }
    while (count > 0) {
        const unsigned char byte = *data++;
        --count;
        m_line.push_back(byte);
        // A line of 5000 bytes and a line feed comes out as 4095 bytes and then 906.
        if (byte == '\n' || m_line.size() == maxLineBytes) {
            m_complete = true;
            return result::lineReady;
        }
    }
    return result::needMore;
}

configLineSplitter::result configLineSplitter::finish()
{
    if (m_complete) {
        m_line.clear();
        m_complete = false;
    }
    // Input that ended with a line feed leaves nothing here, so no extra empty line is reported.
    if (m_line.empty())
        return result::needMore;
    m_complete = true;
    return result::lineReady;
}

bool forEachConfigLine(FILE *file, const std::function<void(const utf8 &)> &onLine)
{
    configLineSplitter splitter;
    unsigned char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        const unsigned char *data = buffer;
        // take moves data and lowers got; a line unfinished at the end of the block stays in the
        // splitter for the next one.
        while (splitter.take(data, got) == configLineSplitter::result::lineReady)
            onLine(splitter.line());
    }
    if (splitter.finish() == configLineSplitter::result::lineReady)
        onLine(splitter.line());
    // By now the lines before a read error, even a partial last one, have been handed out.
    return std::ferror(file) == 0;
}
