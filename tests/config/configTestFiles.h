#pragma once
// Shared by the tests that make configuration files: a private working
// directory, the log lines a test produces, a disk that fills up (the last
// two from the list tests) and the effective settings of a configuration.
#include "config/config.h"
#include "tests/core/listTestFiles.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

// Makes a folder the working directory for its lifetime.
class workingDirectory {
public:
    explicit workingDirectory(const std::filesystem::path &folder) : m_previous(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~workingDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(m_previous, ignored);
    }
    workingDirectory(const workingDirectory &) = delete;
    workingDirectory &operator=(const workingDirectory &) = delete;

private:
    std::filesystem::path m_previous;
};

// Every single option's text, and every set index of a per-stream option
// with its text: everything the getters and the stream fallbacks answer from.
inline std::map<std::string, std::string> effectiveSettings(const config &c)
{
    std::map<std::string, std::string> settings;
    for (const auto &[key, entry] : c.optionTable()) {
        const std::string name = uniString::toStdString(key);
        if (!entry.isMulti(c)) {
            settings[name] = uniString::toStdString(entry.toString(c, 0));
            continue;
        }
        for (const storedIndex &stored : entry.indices(c))
            if (stored.isSet)
                settings[name + "_" + std::to_string(stored.index)] =
                    uniString::toStdString(entry.toString(c, stored.index));
    }
    return settings;
}

// Every file name in the folder, sorted.
inline std::vector<std::string> folderNames(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    for (const auto &item : std::filesystem::directory_iterator(folder))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
