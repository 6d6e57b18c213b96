// A configuration file of any bytes through the reader and the option
// setters, then the stream configurations built from it. Include lines are
// taken out first: they would make the fuzzer read files of this machine.
#include "config/config.h"
#include "tests/fuzz/fuzzSupport.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

bool isIncludeLine(const std::string &line)
{
    std::string key;
    for (const char c : line)
        if (!std::isspace(static_cast<unsigned char>(c)))
            key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return key.find("include") != std::string::npos;
}

std::string withoutIncludes(const uint8_t *data, size_t size)
{
    std::string out;
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        line += static_cast<char>(data[i]);
        if (data[i] == '\n' || data[i] == '\r' || i + 1 == size) {
            if (!isIncludeLine(line))
                out += line;
            line.clear();
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzsupport::quietLogger();
    const std::string text = withoutIncludes(data, size);
    const std::string path =
        fuzzsupport::asFile("fuzz.conf", reinterpret_cast<const uint8_t *>(text.data()), text.size());
    g_config.load(uniString::utf8(path));
    try {
        const config::streamConfigMap streams = g_config.getStreamConfigs();
        config::setupPasswords(streams);
        g_config.getRelayList();
    } catch (const std::exception &) {
        // A bad relay URL is reported with its text.
    }
    g_config.deferredLogMessages();
    g_config.clearAllOptions();
    fuzzsupport::settleLogger();
    return 0;
}
