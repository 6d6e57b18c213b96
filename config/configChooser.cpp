// The console chooser of the configuration file, for a start without a
// usable file.
#include "config/config.h"

#include "platform/fileUtil.h"
#include "platform/logger.h"
#include "platform/signalThread.h"
#include "platform/stringUtil.h"

#include <iostream>
#include <string>
#include <vector>

namespace {

using uniString::utf8;
using Qel_logger::postError;
using Qel_logger::postInfo;

// Ten keeps each number shown to one digit, 0 to 9, which is as much as the first-character test
// of an answer can tell apart.
constexpr size_t maxListed = 10;

void showChoices(const std::vector<std::string> &files)
{
    postInfo("");
    postInfo("[CONFIG] Choose one of the detected config file(s) to load or");
    postInfo("[CONFIG] enter `x' to close this instance of the Velno:");
    postInfo("[CONFIG] Note: Press `Enter' after choosing the config file.");
    if (files.size() > maxListed)
        postInfo("[CONFIG]       Only the first 10 config files detected will be shown.");
    postInfo("");
    for (size_t number = 0; number < files.size() && number < maxListed; ++number) {
        const std::string &name = files[number];
        // The "./" of the search pattern is dropped from the display only; load gets the name with
        // it.
        const std::string shown = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
        postInfo("[CONFIG]  [" + toString(number) + "]  :  " + shown);
    }
    postInfo("");
}

} // namespace

bool config::promptForConfigFile()
{
    return promptForConfigFile(std::cin);
}

// Asks until an answer settles it: a listed number returns what load returns, "x" returns false,
// and anything else is reported and another word is read.
bool config::promptForConfigFile(std::istream &input)
{
    // A daemon has nobody at the console to answer.
    if (g_daemonMode)
        return false;
    const std::vector<std::string> files = expandFilePattern("./*.conf");
    if (files.empty()) {
        postError("[CONFIG] Aborting as no config files (*.conf) could be found.");
        return false;
    }
    showChoices(files);

    // Numbers start at 0, so with three files "2" is the last one accepted and "3" is invalid.
    const size_t listed = files.size() < maxListed ? files.size() : maxListed;
    std::string word;
    // Only the first character of a word counts: "12" picks file 1.
    while (input >> word) {
        // A successful read leaves at least one character in word.
        const char first = word[0];
        if (first == 'x') {
            postError("[CONFIG] Aborting at user request.");
            return false;
        }
        if (first >= '0' && first <= '9' && size_t(first - '0') < listed)
            return load(utf8(files[size_t(first - '0')]));
        postInfo("[CONFIG] You have entered an invalid option. Please enter a number matching the config file "
                 "required.");
    }
    // Reached when the input ends or fails before a valid choice.
    return false;
}
