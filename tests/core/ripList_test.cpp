/*
 * Checks ripList in memory and through its files. Entries belong to a stream id, and the tests
 * keep several ids in one list to show that lookups, removals, loads and saves stay within theirs.
 * The file tests write a list into a temporary folder, load it, and compare the entries and the
 * complete log in order, so an additional or missing message fails as well.
 */
#include "core/ripList.h"

#include "tests/core/listTestFiles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

using uniString::utf8;

std::vector<std::string> addressesOf(const ripList &list, uint32_t streamId)
{
    std::vector<std::string> addresses;
    // Also checks that the list returned nothing from another scope; the order of the entries is
    // kept.
    for (const ripList::entry &e : list.getEntries(streamId)) {
        EXPECT_EQ(e.m_streamId, streamId);
        addresses.push_back(toStdString(e.m_ip));
    }
    return addresses;
}

TEST(RipList, MatchesExactTextInExactlyItsScope)
{
    ripList list;
    EXPECT_FALSE(list.isReserved(utf8("10.0.0.1"), 0));
    list.add(utf8("10.0.0.1"), 0);
    list.add(utf8("10.0.0.2"), 2);
    // Scope 0 is no wildcard: its entry does not count for stream 2, nor the other way round.
    EXPECT_TRUE(list.isReserved(utf8("10.0.0.1"), 0));
    EXPECT_FALSE(list.isReserved(utf8("10.0.0.1"), 2));
    EXPECT_FALSE(list.isReserved(utf8("10.0.0.2"), 0));
    EXPECT_TRUE(list.isReserved(utf8("10.0.0.2"), 2));
    // Addresses are compared as text, so a padded number or a trailing blank makes a different
    // one.
    EXPECT_FALSE(list.isReserved(utf8("10.0.0.01"), 0));
    EXPECT_FALSE(list.isReserved(utf8("10.0.0.1 "), 0));
}

TEST(RipList, AddRefusesWhatIsNotAnAddress)
{
    for (const char *address : {"0.0.0.0", "255.255.255.255", "not an address", "", "1.2.3.4\n5.6.7.8", "10.0.0.08"}) {
        ripList list;
        try {
            list.add(utf8(address), 0);
            ADD_FAILURE() << address << " was added";
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), "Invalid IP") << address;
        }
        // A refused address must leave nothing behind.
        EXPECT_TRUE(list.getEntries(0).empty());
    }
}

TEST(RipList, RemoveTakesOneEntry)
{
    ripList list;
    // add() keeps duplicates, so removing this address once leaves the other copy reserved.
    list.add(utf8("10.0.0.1"), 0);
    list.add(utf8("10.0.0.1"), 0);
    list.add(utf8("10.0.0.2"), 0);
    list.add(utf8("10.0.0.3"), 1);
    EXPECT_FALSE(list.remove(utf8("10.0.0.3"), 0, false));
    EXPECT_TRUE(list.remove(utf8("10.0.0.1"), 0, false));
    EXPECT_TRUE(list.isReserved(utf8("10.0.0.1"), 0));
    EXPECT_TRUE(list.remove(utf8(""), 0, true));
    EXPECT_FALSE(list.isReserved(utf8("10.0.0.1"), 0));
    EXPECT_EQ(addressesOf(list, 0), std::vector<std::string>{"10.0.0.2"});
    EXPECT_TRUE(list.remove(utf8(""), 1, true));
    EXPECT_FALSE(list.remove(utf8(""), 1, true));

    // This overload appends: the two elements already there plus the one entry left in scope 0
    // make 3.
    std::vector<ripList::entry> appended(2);
    list.getEntries(0, appended);
    EXPECT_EQ(appended.size(), 3u);
}

TEST(RipListFile, LoadTable)
{
    const std::string bom = "\xEF\xBB\xBF";
    const auto badIp = [](int line) {
        return "W [RIP] Line " + std::to_string(line) + " of rip list has been ignored (bad IP)";
    };
    const std::string reserved1 = "I [RIP] Reserved 1 IP (0)";
    struct loadCase {
        const char *name;
        std::string file;
        std::vector<std::string> expected;
        std::vector<std::string> messages;
    };
    const loadCase cases[] = {
        {"plain", "10.0.0.1\n10.0.0.2\n", {"10.0.0.1", "10.0.0.2"}, {"I [RIP] Reserved 2 IP's (0)"}},
        {"mark, crlf and blanks", bom + " 10.0.0.1 \r\n" + bom + "10.0.0.2", {"10.0.0.1", "10.0.0.2"},
         {"I [RIP] Reserved 2 IP's (0)"}},
        {"duplicates once", "10.0.0.1\n10.0.0.1\n", {"10.0.0.1"}, {reserved1}},
        {"bad lines are skipped and the load goes on", "\nabc\n10.0.0.08\n10.0.0.1;x\n10.0.0.3\n", {"10.0.0.3"},
         {badIp(1), badIp(2), badIp(3), badIp(4), reserved1}},
        {"a long line arrives in pieces", std::string(4095, '1') + "10.0.0.4\n", {"10.0.0.4"}, {badIp(1), reserved1}},
    };
    for (const loadCase &c : cases) {
        listTestFolder folder;
        writeTestFile(folder.path("rip"), c.file);
        ripList list;
        capturedLog log;
        EXPECT_TRUE(list.load(utf8(folder.path("rip")), 0)) << c.name;
        EXPECT_EQ(log.lines(), c.messages) << c.name;
        EXPECT_EQ(addressesOf(list, 0), c.expected) << c.name;
    }
}

TEST(RipListFile, RoundTripEmptyScopeAndFailures)
{
    listTestFolder folder;
    const std::string content = "10.0.0.1\n192.168.7.9\n";
    writeTestFile(folder.path("in"), content);
    ripList list;
    list.add(utf8("10.0.0.1"), 0);
    ASSERT_TRUE(list.load(utf8(folder.path("in")), 3));
    ASSERT_TRUE(list.load(utf8(folder.path("in")), 3));
    ASSERT_TRUE(list.save(utf8(folder.path("out")), 3));
    EXPECT_EQ(readTestFile(folder.path("out")), content);

    // Nothing is reserved in scope 8: saving succeeds and removes the existing file instead of
    // leaving an empty one.
    EXPECT_TRUE(list.save(utf8(folder.path("in")), 8));
    EXPECT_FALSE(testFileExists(folder.path("in")));

    capturedLog log;
    EXPECT_TRUE(list.load(utf8(folder.path("missing")), 3));
    EXPECT_FALSE(list.load(utf8(""), 3));
    EXPECT_FALSE(list.save(utf8(folder.path("no folder/rip")), 3));
    {
        // The list needs 9 + 12 = 21 bytes, so a limit of 10 makes the write fail. The earlier
        // file must survive that unchanged.
        fileSizeLimit limit(10);
        EXPECT_FALSE(list.save(utf8(folder.path("out")), 3));
    }
    EXPECT_EQ(readTestFile(folder.path("out")), content);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "E [RIP] No rip file (3)",
                               "E [RIP] Could not open rip file `" + folder.path("no folder/rip") + "' for writing (3)",
                               "E [RIP] I/O error writing rip file"}));
}

} // namespace
