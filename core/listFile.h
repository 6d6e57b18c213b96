#pragma once
// Pieces shared by the ban and reserved-IP list files: the address rule, the
// line reader, reading a file in chunks and the safe save.
#include "platform/utf8.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// The address rule of both lists: only digits and dots, at most 15 bytes, a
// strict dotted quad (inet_pton), and neither 0.0.0.0 nor 255.255.255.255.
// The strictness keeps a stored text from carrying anything else into a
// saved file. On success the address goes to networkOrder.
bool parseListAddress(const uniString::utf8 &text, uint32_t &networkOrder) noexcept;

// Cuts list-file bytes into lines the way a 4096-byte fgets buffer does: a
// line ends after "\n" or after 4095 bytes, whichever comes first, so a longer
// line arrives in pieces. Each line has a leading UTF-8 byte-order mark (on
// any line, not only the first) and surrounding white space removed.
//
// Resumable: next() takes bytes until one line is complete and says how many
// it took; the caller feeds the rest later. finish() hands out a last line
// that did not end in "\n".
class listLineSplitter {
public:
    static constexpr size_t maxPiece = 4095;

    enum class result { line, needMore };

    result next(const unsigned char *data, size_t size, size_t &consumed);
    result finish();

    // Valid after next() or finish() gave result::line.
    const uniString::utf8 &line() const noexcept { return m_line; }
    // 1 for the first line; counts every line handed out.
    unsigned lineNumber() const noexcept { return m_lineNumber; }

private:
    result complete();

    uniString::byteString m_pending;   // bytes of the line being collected
    uniString::utf8 m_line;
    unsigned m_lineNumber = 0;
};

// Feeds every line of the file to onLine (in order). False when the file
// cannot be opened (nothing is read). A read error throws tagged_error with
// readErrorText; the lines before it have been handed out.
bool readListFileLines(const uniString::utf8 &fileName, const std::string &readErrorText,
                       const std::function<void(const listLineSplitter &)> &onLine);

// Replaces the file with content, or removes it when content is empty. The
// bytes go to a new file in the same folder, every write, the flush to disk
// and the close are checked, and only then is it renamed over the old file,
// so a failure leaves the old file whole. The new file keeps the old file's
// permissions, or gets 0640. A symbolic link is followed, not replaced.
// Throws tagged_error with openErrorText when the new file cannot be made and
// with writeErrorText for any later failure.
void saveListFile(const uniString::utf8 &fileName, const std::string &content,
                  const std::string &openErrorText, const std::string &writeErrorText);

// Runs a list's load or save: a std::exception is logged as an error and
// gives false; exceptions of other types pass through.
bool loggedListOperation(const std::function<bool()> &operation);

// The count and "IP", or "IP's" for any count but one, as the load
// summaries say it.
std::string ipCountText(unsigned count);
