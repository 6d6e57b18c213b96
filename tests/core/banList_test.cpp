/*
 * Checks how a ban list matches addresses, keeps the entries of each stream id apart, and reads
 * and writes its text files. Every test builds its own list, so no entries carry over from one to
 * the next. The first tests work in memory, with helpers that turn an exception or a scope's
 * entries into plain values to compare. The file tests write text into a temporary folder, load or
 * save it, and compare the return value, the resulting entries or file, and often the exact log
 * lines.
 */
#include "core/banList.h"

#include "tests/core/listTestFiles.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

using uniString::utf8;

// Turns the outcome of an add into text, so that refusals and successes fit in one table. The
// entry goes into scope 0 with an empty comment. An exception not derived from std::runtime_error
// passes through and fails the test.
std::string addError(banList &list, const std::string &address, int mask)
{
    try {
        list.add(utf8(address), mask, utf8(""), 0);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(added)";
}

// (address, mask, comment) of a scope, in list order.
using entryRows = std::vector<std::tuple<std::string, int, std::string>>;

// Keeps the list order, which the tests rely on, and checks on the way that each returned entry
// belongs to the scope asked for.
entryRows rowsOf(const banList &list, uint32_t streamId)
{
    entryRows rows;
    for (const banList::entry &e : list.getEntries(streamId)) {
        EXPECT_EQ(e.m_streamId, streamId);
        rows.emplace_back(toStdString(e.m_ip), e.m_mask, toStdString(e.m_comment));
    }
    return rows;
}

// The mask applies to the last number of the address only; the first three must be equal. With
// mask 240, 77 becomes 64, and so does everything from 64 to 79, while 63 gives 48 and 80 gives
// 80. Mask 255 therefore bans one address and mask 0 all that share the first three numbers.
TEST(BanList, MaskRule)
{
    struct maskCase {
        int mask;
        const char *probe;
        bool banned;
    };
    const maskCase cases[] = {
        {255, "192.168.1.77", true},  {255, "192.168.1.76", false}, {255, "192.168.1.78", false},
        {0, "192.168.1.1", true},     {0, "192.168.1.254", true},   {0, "192.168.2.77", false},
        {0, "193.168.1.77", false},   {240, "192.168.1.64", true},  {240, "192.168.1.79", true},
        {240, "192.168.1.63", false}, {240, "192.168.1.80", false}, {240, "192.168.0.70", false},
    };
    for (const maskCase &c : cases) {
        banList list;
        list.add(utf8("192.168.1.77"), c.mask, utf8(""), 0);
        EXPECT_EQ(list.isBanned(utf8(c.probe), 0), c.banned) << "mask " << c.mask << " probe " << c.probe;
        // Asked with the entry's own mask, hasEntry follows the same matching rule as isBanned.
        EXPECT_EQ(list.hasEntry(utf8(c.probe), c.mask, 0), c.banned) << "mask " << c.mask << " probe " << c.probe;
    }
}

// A lookup sees one scope only. Scope 0 is no wildcard: its bans don't show up for stream 3, nor
// those of stream 3 in scope 0, so a caller that wants both has to ask twice.
TEST(BanList, ScopesAreSeparate)
{
    banList list;
    EXPECT_FALSE(list.isBanned(utf8("1.2.3.4"), 0));
    list.add(utf8("1.2.3.4"), 255, utf8(""), 0);
    list.add(utf8("5.6.7.8"), 255, utf8(""), 4);
    list.add(utf8("9.9.9.9"), 255, utf8(""), 3);
    EXPECT_FALSE(list.isBanned(utf8("1.2.3.4"), 3));
    EXPECT_FALSE(list.isBanned(utf8("5.6.7.8"), 3));
    EXPECT_TRUE(list.isBanned(utf8("9.9.9.9"), 3));
    EXPECT_FALSE(list.isBanned(utf8("9.9.9.9"), 0));
    EXPECT_FALSE(list.isBanned(utf8("5.6.7.8"), 0));
    EXPECT_TRUE(list.isBanned(utf8("1.2.3.4"), 0));
    EXPECT_FALSE(list.hasEntry(utf8("9.9.9.9"), 255, 0));
}

TEST(BanList, HasEntryWantsTheSameMask)
{
    banList list;
    list.add(utf8("10.0.0.5"), 0, utf8(""), 0);
    EXPECT_TRUE(list.hasEntry(utf8("10.0.0.9"), 0, 0));
    EXPECT_FALSE(list.hasEntry(utf8("10.0.0.5"), 255, 0));
    EXPECT_TRUE(list.isBanned(utf8("10.0.0.5"), 0));
    EXPECT_FALSE(list.hasEntry(utf8("not an address"), 0, 0));
}

TEST(BanList, AddRefusesBadAddressesBeforeBadMasks)
{
    // The row with both "abc" and 256 fixes the order of the checks: the address is reported
    // first. Masks 0 and 255 are the accepted ends of the range.
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"0.0.0.0", 255, "Invalid IP"},    {"255.255.255.255", 255, "Invalid IP"},
        {"abc", 255, "Invalid IP"},        {"1.2.3.4 x", 255, "Invalid IP"},
        {"abc", 256, "Invalid IP"},        {"1.2.3.4", 256, "Invalid mask"},
        {"1.2.3.4", -1, "Invalid mask"},   {"1.2.3.4", 255, "(added)"},
        {"1.2.3.4", 0, "(added)"},
    };
    for (const auto &[address, mask, expected] : cases) {
        banList list;
        EXPECT_EQ(addError(list, address, mask), expected) << address << " mask " << mask;
        // A refused add must leave the list empty, not hold a half-made entry.
        EXPECT_EQ(list.getEntries(0).size(), expected == "(added)" ? 1u : 0u) << address;
    }
}

TEST(BanList, RemoveComparesTextMaskAndScope)
{
    banList list;
    // Unlike loading from a file, add accepts the same address and mask twice.
    list.add(utf8("10.0.0.1"), 255, utf8("a"), 0);
    list.add(utf8("10.0.0.1"), 255, utf8("b"), 0);
    list.add(utf8("10.0.0.2"), 0, utf8("c"), 0);
    list.add(utf8("10.0.0.3"), 255, utf8("d"), 5);

    EXPECT_FALSE(list.remove(utf8("10.0.0.1"), 0, 0, false));     // mask differs
    EXPECT_FALSE(list.remove(utf8("10.0.0.2"), 0, 5, false));     // scope differs
    EXPECT_FALSE(list.remove(utf8("10.0.0.9"), 0, 0, false));     // covered, but another text
    EXPECT_TRUE(list.remove(utf8("10.0.0.1"), 255, 0, false));
    EXPECT_EQ(rowsOf(list, 0), (entryRows{{"10.0.0.1", 255, "b"}, {"10.0.0.2", 0, "c"}}));
    EXPECT_TRUE(list.isBanned(utf8("10.0.0.1"), 0));               // the second copy still bans

    EXPECT_TRUE(list.remove(utf8(""), 0, 0, true));                // first of the scope, whatever it is
    EXPECT_EQ(rowsOf(list, 0), (entryRows{{"10.0.0.2", 0, "c"}}));
    EXPECT_TRUE(list.isBanned(utf8("10.0.0.1"), 0));               // now through the /24 entry
    EXPECT_FALSE(list.hasEntry(utf8("10.0.0.1"), 255, 0));
    EXPECT_TRUE(list.remove(utf8(""), 0, 5, true));
    // False on an empty scope is what lets a caller empty a scope by looping until remove fails.
    EXPECT_FALSE(list.remove(utf8(""), 0, 5, true));
    EXPECT_EQ(rowsOf(list, 5), entryRows{});
}

TEST(BanList, GetEntriesAppends)
{
    banList list;
    list.add(utf8("1.2.3.4"), 255, utf8("x"), 2);
    // Starts with one blank element to show that the result is added behind it. A caller that
    // reuses a vector has to clear it first.
    std::vector<banList::entry> entries(1);
    list.getEntries(2, entries);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(toStdString(entries[1].m_ip), "1.2.3.4");
    EXPECT_EQ(toStdString(entries[1].m_comment), "x");
}

// ---- files ----

struct loadCase {
    // One file text with the entries, log lines and return value that loading it must give. The
    // result is true unless a row says otherwise: ignored addresses and masks only warn, while a
    // parse error makes load return false.
    const char *name;
    std::string file;
    entryRows expected;
    std::vector<std::string> messages;   // "$FILE" stands for the file's name
    bool result = true;
};

const std::string bom = "\xEF\xBB\xBF";

// Line numbers count from 1. This message doesn't name the file, unlike the parse error, which
// needs the placeholder.
std::string warning(int line, const char *what)
{
    return "W [BAN] Line " + std::to_string(line) + " of ban list has been ignored (" + what + ")";
}

std::string parseError(int line) { return "E [BAN] Parse error in ban file $FILE line " + std::to_string(line); }

std::vector<loadCase> loadCases()
{
    const std::string longComment(5000, 'c');
    const std::string banned1 = "I [BAN] Banned 1 IP (0)";
    const std::string banned2 = "I [BAN] Banned 2 IP's (0)";
    return {
        {"plain", "10.0.0.0;0;office network\n1.2.3.4;255;\n",
         {{"10.0.0.0", 0, "office network"}, {"1.2.3.4", 255, ""}}, {banned2}},
        {"no final line feed", "1.2.3.4;255;x", {{"1.2.3.4", 255, "x"}}, {banned1}},
        {"nothing", "", {}, {"I [BAN] Banned 0 IP's (0)"}},
        {"byte-order mark on every line", bom + "1.2.3.4;255;a\n" + bom + "5.6.7.8;1;b\n",
         {{"1.2.3.4", 255, "a"}, {"5.6.7.8", 1, "b"}}, {banned2}},
        {"crlf and blanks", "  1.2.3.4;255;a b  \r\n5.6.7.8;0;\r\n", {{"1.2.3.4", 255, "a b"}, {"5.6.7.8", 0, ""}},
         {banned2}},
        {"comment keeps further semicolons", "1.2.3.4;255;a;b;;c\n", {{"1.2.3.4", 255, "a;b;;c"}}, {banned1}},
        {"empty mask reads 0", "1.2.3.4;;x\n", {{"1.2.3.4", 0, "x"}}, {banned1}},
        {"atoi forms", "1.2.3.1;abc;x\n1.2.3.2; 12abc;\n1.2.3.3;+7;\n1.2.4.4;-0;\n1.2.3.5;0255;\n",
         {{"1.2.3.1", 0, "x"}, {"1.2.3.2", 12, ""}, {"1.2.3.3", 7, ""}, {"1.2.4.4", 0, ""}, {"1.2.3.5", 255, ""}},
         {"I [BAN] Banned 5 IP's (0)"}},
        {"bad masks are skipped", "1.2.3.1;256;\n1.2.3.2;300;x\n1.2.3.3;-1;\n1.2.3.4;99999999999;\n1.2.3.5;255;\n",
         {{"1.2.3.5", 255, ""}},
         {warning(1, "bad MASK"), warning(2, "bad MASK"), warning(3, "bad MASK"), warning(4, "bad MASK"), banned1}},
        {"bad addresses are skipped, before the mask is looked at", "abc;255;\n0.0.0.0;0;\n 1.2.3.4 ;255;\nx;999;\n1.2.3.4;255;\n",
         {{"1.2.3.4", 255, ""}},
         {warning(1, "bad IP"), warning(2, "bad IP"), warning(3, "bad IP"), warning(4, "bad IP"), banned1}},
        {"duplicates are skipped", "1.2.3.4;255;a\n1.2.3.4;255;b\n1.2.3.0;0;c\n1.2.3.99;0;d\n1.2.3.4;0;e\n",
         {{"1.2.3.4", 255, "a"}, {"1.2.3.0", 0, "c"}}, {banned2}},
        // A bad line is reported with its number and skipped; the lines after
        // it still load, so that the next save does not lose them.
        {"an empty line is a parse error", "1.2.3.4;255;\n\n5.6.7.8;255;\n",
         {{"1.2.3.4", 255, ""}, {"5.6.7.8", 255, ""}}, {parseError(2), banned2}, false},
        {"one semicolon is a parse error", "1.2.3.4;255\n5.6.7.8;255;\n", {{"5.6.7.8", 255, ""}},
         {parseError(1), banned1}, false},
        {"a long line arrives in pieces", "1.2.3.4;255;" + longComment + "\n5.6.7.8;1;\n",
         {{"1.2.3.4", 255, std::string(4095 - 12, 'c')}, {"5.6.7.8", 1, ""}}, {parseError(2), banned2}, false},
    };
}

// Works on its own copy and replaces the first placeholder in each message, since the path is
// known only once the folder exists.
std::vector<std::string> withFileName(std::vector<std::string> messages, const std::string &file)
{
    for (std::string &text : messages) {
        const size_t at = text.find("$FILE");
        if (at != std::string::npos)
            text.replace(at, 5, file);
    }
    return messages;
}

TEST(BanListFile, LoadTable)
{
    for (const loadCase &c : loadCases()) {
        // A new folder and list for every row, so that no entry makes a later row look like a
        // duplicate.
        listTestFolder folder;
        const std::string file = folder.path("ban");
        writeTestFile(file, c.file);
        banList list;
        capturedLog log;
        EXPECT_EQ(list.load(utf8(file), 0), c.result) << c.name;
        EXPECT_EQ(log.lines(), withFileName(c.messages, file)) << c.name;
        EXPECT_EQ(rowsOf(list, 0), c.expected) << c.name;
    }
}

TEST(BanListFile, LoadAddsToTheScopeAndSkipsWhatIsThere)
{
    listTestFolder folder;
    writeTestFile(folder.path("ban"), "1.2.3.4;255;file\n5.6.7.8;255;\n");
    banList list;
    list.add(utf8("1.2.3.4"), 255, utf8("mine"), 1);
    list.add(utf8("1.2.3.4"), 255, utf8("other scope"), 2);
    capturedLog log;
    EXPECT_TRUE(list.load(utf8(folder.path("ban")), 1));
    EXPECT_TRUE(list.load(utf8(folder.path("ban")), 1));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I [BAN] Banned 1 IP (1)", "I [BAN] Banned 0 IP's (1)"}));
    EXPECT_EQ(rowsOf(list, 1), (entryRows{{"1.2.3.4", 255, "mine"}, {"5.6.7.8", 255, ""}}));
    EXPECT_EQ(rowsOf(list, 2), (entryRows{{"1.2.3.4", 255, "other scope"}}));
}

TEST(BanListFile, MissingFileAndEmptyName)
{
    listTestFolder folder;
    banList list;
    capturedLog log;
    // A file that doesn't exist counts as success and logs nothing; only an empty name is an
    // error.
    EXPECT_TRUE(list.load(utf8(folder.path("missing")), 0));
    EXPECT_FALSE(list.load(utf8(""), 3));
    EXPECT_TRUE(list.getEntries(0).empty());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E [BAN] No ban file (3)"});
}

TEST(BanListFile, SaveLoadRoundTripIsByteForByte)
{
    // Covers an empty comment, a comment with a semicolon, an odd mask and non-ASCII text. Each
    // line is already in the form that save writes; stray blanks or a mask such as 0255 would load
    // but not come back byte for byte.
    const std::string content = "10.0.0.0;0;office network\n1.2.3.4;255;\n5.6.7.8;17;a;b\n9.9.9.9;240;\xC3\xA9t\xC3\xA9\n";
    listTestFolder folder;
    writeTestFile(folder.path("in"), content);
    banList list;
    list.add(utf8("4.4.4.4"), 255, utf8("not of this scope"), 0);
    ASSERT_TRUE(list.load(utf8(folder.path("in")), 3));
    ASSERT_TRUE(list.save(utf8(folder.path("out")), 3));
    EXPECT_EQ(readTestFile(folder.path("out")), content);

    banList again;
    ASSERT_TRUE(again.load(utf8(folder.path("out")), 3));
    EXPECT_EQ(rowsOf(again, 3), rowsOf(list, 3));
}

// Scope 9 has no entries, so saving it must delete the existing file. If the file stayed, the next
// load would bring back bans that are gone from the list. The entry in scope 0 doesn't count.
TEST(BanListFile, SavingAnEmptyScopeLeavesNoFile)
{
    listTestFolder folder;
    writeTestFile(folder.path("ban"), "1.2.3.4;255;\n");
    banList list;
    list.add(utf8("1.2.3.4"), 255, utf8(""), 0);
    EXPECT_TRUE(list.save(utf8(folder.path("ban")), 9));
    EXPECT_FALSE(testFileExists(folder.path("ban")));
}

TEST(BanListFile, AFailedSaveReturnsFalseAndKeepsTheOldFile)
{
    listTestFolder folder;
    const std::string old = "1.2.3.4;255;old\n";
    writeTestFile(folder.path("ban"), old);
    banList list;
    // 199 lines of 40 to 42 bytes make 8250 bytes, well over the limit of 2000 set below, so the
    // write fails partway.
    for (int i = 1; i < 200; ++i)
        list.add(utf8("10.0.0." + std::to_string(i)), 255, utf8("a comment to fill the file"), 0);
    capturedLog log;
    {
        // The limit lasts for this block only, so it no longer applies to the second save, which
        // fails for another reason: its folder doesn't exist.
        fileSizeLimit limit(2000);
        EXPECT_FALSE(list.save(utf8(folder.path("ban")), 0));
    }
    // The old text must be complete, so save may not truncate or overwrite the target before the
    // new content has been written in full.
    EXPECT_EQ(readTestFile(folder.path("ban")), old);
    EXPECT_FALSE(list.save(utf8(folder.path("no folder/ban")), 0));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "E [BAN] I/O error writing ban file",
                               "E [BAN] Could not open ban file `" + folder.path("no folder/ban") +
                                   "' for writing (0)"}));
}

} // namespace
