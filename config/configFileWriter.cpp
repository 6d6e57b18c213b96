/*
 * Copies a file in 4096-byte blocks through a configFileWriter, and looks up permission bits and
 * resolved names.
 */
#include "config/configFileWriter.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

mode_t configFileMode(const std::string &path, mode_t fallback)
{
    return existingModeOr(path, fallback);
}

bool copyConfigFile(const std::string &source, const std::string &target, mode_t mode)
{
    const configFileHandle in(std::fopen(source.c_str(), "rb"));
    if (!in)
        return false;
    configFileWriter out(target, mode);
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0)
        out.write(buffer, got);
    // fread returns 0 both at the end and on an error; leaving before commit keeps a truncated
    // copy from replacing target.
    if (std::ferror(in.get()))
        return false;
    return out.commit();
}

std::string canonicalFileName(const std::string &path)
{
    std::error_code failed;
    const std::filesystem::path resolved = std::filesystem::canonical(path, failed);
    return failed ? path : resolved.string();
}
