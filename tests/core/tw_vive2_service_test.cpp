// The start-up decisions of the run function that depend on settings alone:
// runner count, listener layout, the directory-protocol checks, the
// directory part of a log path and the descriptor limit.
#include "core/microServer.h"
#include "core/tw_vive2_service.h"
#include "platform/cpuCount.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <stdexcept>

using serverStartup::listenerPlan;
using uniString::utf8;

// The cut falls just after the last slash, so the slash stays in the result and a file name can be
// appended directly. A path with no slash gives an empty string, and one ending in a slash comes
// back whole.
TEST(DirectoryPart, KeepsEverythingUpToTheLastSlash)
{
    const struct {
        const char *path;
        const char *part;
    } rows[] = {
        {"/var/log/tw.log", "/var/log/"}, {"logs/tw.log", "logs/"}, {"/tw.log", "/"},
        {"tw.log", ""},                   {"", ""},                  {"a/b/", "a/b/"},
    };
    // One expectation serves the whole table, so the path is printed to tell which row failed.
    for (const auto &r : rows)
        EXPECT_EQ(getDirectoryPart(r.path), r.part) << r.path;
}

// This process's own limit: lowered below its hard limit, raised back.
TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardOne)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Half of the hard limit becomes the test's soft limit. The floor of 256 keeps that at 128
    // descriptors or more for the process to go on with.
    if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 256)
        GTEST_SKIP() << "needs a finite hard limit of 256 or more";
    rlimit lowered = saved;
    // Only the soft limit changes. The hard one keeps its value, because a process without
    // privileges cannot raise it again once it is lowered.
    lowered.rlim_cur = saved.rlim_max / 2;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const serverStartup::descriptorLimit raised = serverStartup::raiseDescriptorLimit();
    // The result reports the soft limit found and the one left behind: with a hard limit of 4096,
    // before is 2048 and after is 4096.
    EXPECT_EQ(raised.before, static_cast<size_t>(saved.rlim_max / 2));
    EXPECT_EQ(raised.after, static_cast<size_t>(saved.rlim_max));
    // The system is asked again, so the test does not rest on the returned numbers alone.
    rlimit now{};
    getrlimit(RLIMIT_NOFILE, &now);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);

    // The soft limit already stands at the hard one, so a second call has nothing to raise and
    // reports the same number twice.
    const serverStartup::descriptorLimit again = serverStartup::raiseDescriptorLimit();
    EXPECT_EQ(again.before, again.after);
    // Later tests in this process get the old limit back. Once the limit is lowered only EXPECT
    // checks follow, and since these do not leave the test on failure, this line is still reached.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(RunnerCount, ASettingBelowOneTakesTheProcessorCount)
{
    // The expectations for 0 and -4 compare against this value. Were it 0, they would pass for a
    // server with no runners.
    ASSERT_GE(processorCount(), 1);
    EXPECT_EQ(serverStartup::runnerCount(3), 3);
    EXPECT_EQ(serverStartup::runnerCount(1), 1);
    EXPECT_EQ(serverStartup::runnerCount(0), processorCount());
    EXPECT_EQ(serverStartup::runnerCount(-4), processorCount());
}

TEST(ListenAddress, TrimsLowerCasesAndReadsAnyAsEveryAddress)
{
    EXPECT_EQ(serverStartup::listenAddress(utf8(" 127.0.0.1\t")), "127.0.0.1");
    // The word is compared after trimming and lower-casing, so "ANY" and "  any " both become the
    // empty address, the same result an empty setting gives.
    EXPECT_EQ(serverStartup::listenAddress(utf8("ANY")), "");
    EXPECT_EQ(serverStartup::listenAddress(utf8("  any ")), "");
    EXPECT_EQ(serverStartup::listenAddress(utf8("")), "");
    EXPECT_EQ(serverStartup::listenAddress(utf8("Host.Example")), "host.example");
}

// The addresses are compared as parsed, not as text. Equal ones share one listener on the main
// port, bound to the source address; different ones get a listener each. In every row the port
// above belongs to the source protocol, on the source address.
TEST(ListenerLayout, OneSharedListenerUnlessBothAddressFormsDiffer)
{
    // The two partial masks together make up the full one (0x19 | 0x27 is 0x3F) and overlap only
    // in bit 0x01, so splitting the port loses no protocol.
    constexpr int all = 0x3F, sourceSide = 0x19, listenerSide = 0x27;
    const int p = 9000;
    const struct {
        const char *source;
        const char *destination;
        // Vectors compare element by element, so the order counts too: source side, destination
        // side, then the port above. The last value is true just for the two listeners that split
        // the main port.
        std::vector<listenerPlan> layout;
    } rows[] = {
        {"", "", {{"", p, all, false}, {"", p + 1, protocolIcySource, false}}},
        {"127.0.0.1", "127.0.0.1", {{"127.0.0.1", p, all, false}, {"127.0.0.1", p + 1, protocolIcySource, false}}},
        // Texts differ but read as one address.
        {"127.0.0.01", "127.0.0.1", {{"127.0.0.01", p, all, false}, {"127.0.0.01", p + 1, protocolIcySource, false}}},
        // Two names that are no addresses read alike.
        {"src.example", "dst.example",
         {{"src.example", p, all, false}, {"src.example", p + 1, protocolIcySource, false}}},
        {"127.0.0.1",
         "127.0.0.2",
         {{"127.0.0.1", p, sourceSide, true},
          {"127.0.0.2", p, listenerSide, true},
          {"127.0.0.1", p + 1, protocolIcySource, false}}},
        {"127.0.0.1",
         "",
         {{"127.0.0.1", p, sourceSide, true},
          {"", p, listenerSide, true},
          {"127.0.0.1", p + 1, protocolIcySource, false}}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(serverStartup::listenerLayout(r.source, r.destination, p), r.layout)
            << "'" << r.source << "' / '" << r.destination << "'";
}

namespace {

// The rows vary only the id, the url path and the relay url; the other settings are the same for
// every stream.
config::streamConfig stream(uint32_t id, const char *urlPath = "", const char *relayUrl = "")
{
    return config::streamConfig(id, utf8(), utf8(urlPath), utf8(relayUrl), 0, utf8(), utf8(), utf8(), true, true);
}

// The map is keyed by stream id, so a repeated id would replace the earlier entry and lower the
// count a row expects.
config::streamConfigMap streamsOf(std::initializer_list<config::streamConfig> list)
{
    config::streamConfigMap map;
    for (const config::streamConfig &s : list)
        map[s.m_id] = s;
    return map;
}

// The refusal text, empty when the settings pass.
std::string refusal(const config::streamConfigMap &streams, bool yp2, const char *publicServer)
{
    // Only a runtime_error counts as a refusal. An exception of another type leaves this function
    // and fails the test.
    try {
        serverStartup::checkDirectorySettings(streams, yp2, utf8(publicServer));
        return {};
    } catch (const std::runtime_error &e) {
        return e.what();
    }
}

} // namespace

// Without yp2 three things are refused: a url path, a relay url with a path beyond a bare "/", and
// several streams unless the public server setting is "never". Relays stay out of that count:
// streams 1 and 2 pass under "default" when 2 is a relay. With yp2 on, the same settings pass.
TEST(DirectorySettings, TheFirstDirectoryProtocolRefusesWhatItCannotCarry)
{
    // Each text is only the start of the message; the row appends the stream id or the count that
    // should follow.
    const std::string pathText = "[CONFIG] You must use yp2=1 if you are providing a stream url path. stream id=";
    const std::string relayText =
        "[CONFIG] You must use yp2=1 if you are relaying against a fully qualified url. stream id=";
    const std::string countText = "[CONFIG] You must use yp2=1 to register a multi-stream public server. count=";
    const struct {
        config::streamConfigMap streams;
        bool yp2;
        const char *publicServer;
        std::string expected;
    } rows[] = {
        {streamsOf({stream(1), stream(2, "/live")}), false, "never", pathText + "2"},
        {streamsOf({stream(3, "", "http://h:8000/live"), stream(4, "/x")}), false, "never", relayText + "3"},
        {streamsOf({stream(1), stream(2)}), false, "default", countText + "2"},
        {streamsOf({stream(1), stream(2), stream(5)}), false, "always", countText + "3"},
        // Passing settings.
        {streamsOf({stream(1), stream(2)}), false, "never", ""},
        {streamsOf({stream(1), stream(2, "", "http://h:8000")}), false, "default", ""},
        {streamsOf({stream(1), stream(2, "", "http://h:8000/")}), false, "default", ""},
        {streamsOf({stream(1, "/a"), stream(2, "", "http://h/b"), stream(3)}), true, "default", ""},
        {streamsOf({}), false, "default", ""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(refusal(r.streams, r.yp2, r.publicServer), r.expected) << r.expected;
}
