/*
 * Thin helpers over the POSIX and standard library file calls. Both pattern functions go through
 * globNames, and the existence and size queries go through statOf. Lookups report failure as an
 * empty list, false, 0 or null, while getCurrentWorkingDirectory and readWholeFile throw. No state
 * is kept between calls.
 */
#include "platform/fileUtil.h"

#include <algorithm>
#include <fstream>
#include <glob.h>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool isAnchored(const std::string &pattern)
{
    return startsWith(pattern, "\\\\") || startsWith(pattern, "/") || startsWith(pattern, "./") ||
           startsWith(pattern, "../");
}

// The matches of an unsorted glob; false when glob failed (no match included).
bool globNames(const std::string &pattern, std::vector<std::string> *names)
{
    glob_t found{};
    // Finding no match is a nonzero result too, so callers cannot tell it from a read error.
    const bool ok = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0;
    if (ok && names) {
        for (size_t i = 0; i < found.gl_pathc; ++i)
            names->emplace_back(found.gl_pathv[i]);
    }
    // Runs on failure as well, which the zeroed glob_t allows; the names were copied out before
    // this.
    globfree(&found);
    return ok;
}

bool statOf(const char *name, struct stat &info)
{
    // Follows symbolic links, so a dangling link counts as missing; a directory counts as
    // existing.
    return ::stat(name, &info) == 0;
}

} // namespace

std::vector<std::string> expandFilePattern(const std::string &pattern)
{
    std::vector<std::string> names;
    if (pattern.empty())
        return names;
    globNames(isAnchored(pattern) ? pattern : "./" + pattern, &names);
    return names;
}

bool pathMatchesGlob(const std::string &pattern)
{
    return globNames(pattern, nullptr);
}

bool fileExists(const std::string &name)
{
    return fileExists(name.c_str());
}

bool fileExists(const uniString::utf8 &name)
{
    return fileExists(name.charData());
}

bool fileExists(const char *name)
{
    struct stat info;
    return name && statOf(name, info);
}

uint32_t fileSize(const uniString::utf8 &name)
{
    struct stat info;
    if (!statOf(name.charData(), info))
        return 0;
    // A file of 4 GiB + 5 bytes yields 5, and one of exactly 4 GiB yields 0, as a failure does.
    return static_cast<uint32_t>(static_cast<uint64_t>(info.st_size));
}

void removeFile(const uniString::utf8 &name)
{
    ::unlink(name.charData());
}

FILE *openFile(const uniString::utf8 &name, const char *mode)
{
    return std::fopen(name.charData(), mode);
}

std::string getCurrentWorkingDirectory()
{
    char buf[2047];
    if (!::getcwd(buf, sizeof(buf)))
        throw std::runtime_error("Could not get current working directory");
    std::string dir(buf);
    // The root directory already ends in "/" and must not become "//".
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    return dir;
}

std::string readWholeFile(const std::string &name)
{
    if (name.empty())
        throw std::runtime_error("File name is empty");
    std::ifstream in(name, std::ios::binary);
    if (!in)
        throw std::runtime_error("Failed to open " + name);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool convertBackslashes(uniString::utf8 &path)
{
    // Counted before the replacement, which leaves no backslash to find.
    const auto replaced = std::count(path.begin(), path.end(), '\\');
    std::replace(path.begin(), path.end(), static_cast<unsigned char>('\\'),
                 static_cast<unsigned char>('/'));
    return replaced > 0;
}
