#pragma once
// The text format of the configuration file: cutting the file into lines and
// taking one line apart into key, stream number and value.

#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

// The key of a "key" or "key_N" text, trimmed and lower-cased, with its stream
// number (1 without "_"). The number is read like atoi; one outside 0 to
// 2147483647 (a sign, too many digits) makes the key invalid.
struct optionKey {
    uniString::utf8 key;
    std::uint32_t index = 1;
    bool validIndex = true;
};
optionKey splitOptionKey(const uniString::utf8 &rawKey);

// One line of the file, taken apart.
struct configLine {
    enum class kind {
        blank,              // empty or a comment ("#", ";", "[")
        invalidStatement,   // neither "=" nor a carriage return
        entry,
    };
    kind what = kind::blank;
    optionKey key;
    uniString::utf8 value;
};
configLine parseConfigLine(uniString::utf8 line);

// A value of a key that names files, as it is used: every "$" replaced by the
// file's substitute text ("unique"), which is not scanned again, and every
// backslash turned into "/", so one file serves several servers and Windows
// paths still work.
uniString::utf8 fileNameValue(const uniString::utf8 &value, const uniString::utf8 &substitute);

// Cuts a byte stream into lines as a 4096-byte line buffer does: a line ends
// after a line feed, or after 4095 bytes, so a longer line comes out in
// pieces. Feed bytes as they arrive; the state between calls is the part of
// the line read so far.
class configLineSplitter {
public:
    static constexpr size_t maxLineBytes = 4095;

    enum class result { lineReady, needMore };

    // Takes bytes from the front of data until a line is complete
    // (lineReady: it is in line() until the next call) or all are used up
    // (needMore). data and count are advanced past the bytes taken.
    result take(const unsigned char *&data, size_t &count);
    // At the end of the input: lineReady when a last line without a line feed
    // is left over.
    result finish();

    const uniString::utf8 &line() const noexcept { return m_line; }

private:
    uniString::utf8 m_line;
    bool m_complete = false;   // m_line was handed out; start afresh
};

// Hands every line of the file to onLine, cut as configLineSplitter cuts
// them, with its line end. False after a read error.
bool forEachConfigLine(FILE *file, const std::function<void(const uniString::utf8 &)> &onLine);
