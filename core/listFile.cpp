/*
 * Reads and writes the address list files line by line and checks the addresses in them.
 * readListFileLines feeds blocks of the file to a listLineSplitter, which keeps an unfinished line
 * between blocks and passes each finished one to the callback. saveListFile puts the new content
 * in a replacement and commits it only once it is fully written. Read and write errors are thrown,
 * and loggedListOperation is the wrapper that turns them into a log entry and false.
 */
#include "core/listFile.h"

#include "core/tagged_error.h"
#include "platform/fileReplacement.h"
#include "platform/logger.h"
#include "platform/stringUtil.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// networkOrder is written only on success.
bool parseListAddress(const uniString::utf8 &text, uint32_t &networkOrder) noexcept
{
    constexpr size_t longestDottedQuad = 15;
    if (text.empty() || text.size() > longestDottedQuad)
        return false;
    for (unsigned char byte : text)
        if (byte != '.' && (byte < '0' || byte > '9'))
            return false;
    // The classic dotted-address reading (leading zeros, short forms), so
    // entries written as 10.0.0.01 keep loading; the byte check above already
    // refused the trailing text that this reading would otherwise accept.
    in_addr address{};
    if (inet_aton(text.charData(), &address) == 0)
        return false;
    // These two values are the same in either byte order, so they can be tested without
    // conversion.
    if (address.s_addr == 0 || address.s_addr == 0xFFFFFFFFu)
        return false;
    networkOrder = address.s_addr;
    return true;
}

// Takes bytes up to the first line feed or until maxPiece is reached, so an overlong line comes
// out as several pieces, each numbered as a line. The caller must pass the rest again: of "ab\ncd"
// the first call consumes 3 bytes, the second keeps "cd" pending.
listLineSplitter::result listLineSplitter::next(const unsigned char *data, size_t size, size_t &consumed)
{
    const size_t room = maxPiece - m_pending.size();
    size_t take = size < room ? size : room;
    const void *lineFeed = std::memchr(data, '\n', take);
    if (lineFeed != nullptr)
        take = static_cast<size_t>(static_cast<const unsigned char *>(lineFeed) - data) + 1;
    m_pending.append(data, take);
    consumed = take;
    if (lineFeed != nullptr || m_pending.size() == maxPiece)
        return complete();
    return result::needMore;
}

// Delivers a last line that has no line feed; call it once the input has ended.
listLineSplitter::result listLineSplitter::finish()
{
    if (m_pending.empty())
        return result::needMore;
    return complete();
}

listLineSplitter::result listLineSplitter::complete()
{
    static constexpr unsigned char byteOrderMark[] = {0xEF, 0xBB, 0xBF};
    size_t start = 0;
    // Tested on every line, so the mark is also dropped where it starts a later one.
    if (m_pending.size() > 2 && std::memcmp(m_pending.data(), byteOrderMark, 3) == 0)
        start = 3;
    m_line = trimWhitespace(uniString::utf8(m_pending.substr(start)));
    m_pending.clear();
    ++m_lineNumber;
    return result::line;
}

namespace {

// Closes the list file being read, however the read ends.
class ownedFd {
public:
    explicit ownedFd(int fd) noexcept : m_fd(fd) {}
    ~ownedFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    ownedFd(const ownedFd &) = delete;
    ownedFd &operator=(const ownedFd &) = delete;

    int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

// A new list file may be read by the group (a web panel, say).
constexpr mode_t newListFileMode = 0640;

void removeListFile(const uniString::utf8 &fileName, const std::string &writeErrorText)
{
    // A file that is already gone is the wanted outcome, not an error.
    if (::unlink(fileName.charData()) != 0 && errno != ENOENT)
        throw tagged_error(writeErrorText);
}

} // namespace

bool readListFileLines(const uniString::utf8 &fileName, const std::string &readErrorText,
                       const std::function<void(const listLineSplitter &)> &onLine)
{
    ownedFd file(::open(fileName.charData(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0)
        return false;
    listLineSplitter splitter;
    unsigned char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw tagged_error(readErrorText);
        if (n == 0)
            break;
        size_t at = 0;
        while (at < static_cast<size_t>(n)) {
            size_t consumed = 0;
            // One block may hold several lines or only part of one, hence the loop over what was
            // consumed.
            if (splitter.next(buffer + at, static_cast<size_t>(n) - at, consumed) == listLineSplitter::result::line)
                onLine(splitter);
            at += consumed;
        }
    }
    if (splitter.finish() == listLineSplitter::result::line)
        onLine(splitter);
    return true;
}

void saveListFile(const uniString::utf8 &fileName, const std::string &content,
                  const std::string &openErrorText, const std::string &writeErrorText)
{
    // Tested before the content, so an empty name is an error even when there is nothing to write.
    if (fileName.empty())
        throw tagged_error(openErrorText);
    if (content.empty()) {
        removeListFile(fileName, writeErrorText);
        return;
    }
    const std::string target = replacementTarget(uniString::toStdString(fileName));
    fileReplacement replacement(target);
    if (!replacement.isOpen())
        throw tagged_error(openErrorText);
    // After a failed write the commit is not attempted.
    if (!replacement.write(content.data(), content.size()) || !replacement.commit(existingModeOr(target, newListFileMode)))
        throw tagged_error(writeErrorText);
}

bool loggedListOperation(const std::function<bool()> &operation)
{
    try {
        return operation();
    } catch (const std::exception &e) {
        Qel_logger::postError(e.what());
        return false;
    }
}

std::string ipCountText(unsigned count)
{
    // Only 1 takes the singular: 0 gives "0 IP's".
    return toString(count) + (count == 1 ? " IP" : " IP's");
}
