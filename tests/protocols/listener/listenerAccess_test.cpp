// The one rule of the lists for requests and listeners: which stream a
// request names, and the server-wide list applying besides the stream's own.
#include "protocols/listener/listenerAccess.h"

#include "core/banList.h"
#include "core/ripList.h"
#include "tests/core/coreTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using uniString::utf8;

namespace {

httpRequestInfo requestFor(const std::string &line)
{
    httpRequestInfo request;
    // The line is printed on failure because the record is returned even when parsing was refused,
    // and the caller's own check would then fail less clearly.
    EXPECT_EQ(request.parseRequestLine(line), httpRequestInfo::requestLineStatus::parsed) << line;
    return request;
}

TEST(ListenerAccess, TheStreamARequestNames)
{
    // The path must be set before the stream configs are read on the next line, or the rows with
    // /live would name no stream.
    coretest::optionScope options{{"streamid_3", "3"}, {"streampath_3", "/live"}};
    const config::streamConfigMap streams = g_config.getStreamConfigs();
    // A result of 0 means that no stream is named. The path wins over the query, so
    // /stream/2/?sid=5 gives 2, and a sid of -1 gives 0 instead of wrapping to a huge id.
    const struct {
        const char *line;
        std::uint32_t stream;
    } cases[] = {
        {"GET /stream/2/ HTTP/1.1", 2},         {"GET /stream/2/?sid=5 HTTP/1.1", 2},
        {"GET /live HTTP/1.1", 3},              {"GET /live;stream.mp3 HTTP/1.1", 3},
        {"GET /index.html?sid=4 HTTP/1.1", 4},  {"GET /index.html HTTP/1.1", 0},
        {"GET /index.html?sid=-1 HTTP/1.1", 0}, {"GET /stream/x/ HTTP/1.1", 0},
        {"GET / HTTP/1.1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(listenerAccess::namedStream(requestFor(c.line), streams), c.stream) << c.line;
}

TEST(ListenerAccess, TheServerWideListAppliesBesideTheStreamsOwn)
{
    const utf8 address("10.7.7.7");
    struct listed {
        // Ids of the lists to which the address is added; 0 stands for the server-wide list.
        std::vector<std::uint32_t> banned, reserved;
    };
    const struct {
        const char *what;
        listed lists;
        std::uint32_t stream;
        bool banned, reserved;
    } cases[] = {
        {"server-wide, for a stream", {{0}, {0}}, 2, true, true},
        {"server-wide, for no stream", {{0}, {0}}, 0, true, true},
        {"the stream's own", {{2}, {2}}, 2, true, true},
        {"another stream's", {{2}, {2}}, 3, false, false},
        {"a stream's, for no stream", {{2}, {2}}, 0, false, false},
    };
    for (const auto &c : cases) {
        for (std::uint32_t id : c.lists.banned)
            g_banList.add(address, 255, "", id);
        for (std::uint32_t id : c.lists.reserved)
            g_ripList.add(address, id);
        EXPECT_EQ(listenerAccess::isBanned(address, c.stream), c.banned) << c.what;
        EXPECT_EQ(listenerAccess::isReserved(address, c.stream), c.reserved) << c.what;
        // A neighbouring address must stay unaffected while the entries are in place.
        EXPECT_FALSE(listenerAccess::isBanned(utf8("10.7.7.8"), c.stream)) << c.what;
        // Both lists are global, so each row takes out what it added. A server-wide entry left
        // from the first row would make the later row for another stream's list report a ban.
        for (std::uint32_t id : c.lists.banned)
            g_banList.remove(address, 255, id, false);
        for (std::uint32_t id : c.lists.reserved)
            g_ripList.remove(address, id, false);
    }
}

} // namespace
