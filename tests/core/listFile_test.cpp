/*
 * Checks how list files are read and saved: the rule for addresses, the cutting of input into
 * numbered lines, the reading of whole files and the replacing of a file on disk. The splitter
 * gets the same table of inputs whole, byte by byte and cut in two, and must give the same lines
 * each time, because its state has to carry over from one call to the next. The saving tests work
 * in a folder of their own and look at content, mode and the names left in it.
 */
#include "core/listFile.h"

#include "core/tagged_error.h"
#include "tests/core/listTestFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

using uniString::utf8;

// ---- address rule ----

TEST(ListAddress, AcceptsOnlyPlainDottedQuads)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"1.2.3.4", true},          {"192.168.1.77", true},    {"0.0.0.1", true},
        {"255.255.255.254", true},  {"0.0.0.0", false},        {"255.255.255.255", false},
        {"", false},                {"abc", false},            {"1.2.3", true}, 
        {"1.2.3.4.5", false},       {"1.2.3.256", false},      {"10.0.0.01", true},       {"10.0.0.08", false},
        {" 1.2.3.4", false},        {"1.2.3.4 ", false},       {"1.2.3.4 extra", false},
        {"1.2.3.4\n5.6.7.8", false}, {"1.2.3.4;0;x", false},   {"0x1.2.3.4", false},
        {"1.2.3.-4", false},        {"1111.2.3.4", false},     {"001.002.003.0044", false},
        {std::string("1.2.3.4\0", 8), false},
    };
    for (const auto &[text, valid] : cases) {
        uint32_t address = 0;
        EXPECT_EQ(parseListAddress(utf8(text), address), valid) << text;
    }
}

TEST(ListAddress, GivesTheAddressInNetworkOrder)
{
    uint32_t address = 0;
    ASSERT_TRUE(parseListAddress(utf8("192.168.1.77"), address));
    EXPECT_EQ(ntohl(address), 0xC0A8014Du);
}

// ---- line splitter ----

using lines = std::vector<std::pair<std::string, unsigned>>;

// Feeds the input in pieces cut at the given offsets (ascending).
lines splitPieces(const std::string &input, const std::vector<size_t> &cuts)
{
    listLineSplitter splitter;
    lines out;
    size_t from = 0;
    std::vector<size_t> ends = cuts;
    // The end of the input closes the last piece. A cut at offset 0 or at the very end gives an
    // empty piece, which the inner loop skips.
    ends.push_back(input.size());
    for (size_t end : ends) {
        const auto *data = reinterpret_cast<const unsigned char *>(input.data());
        // next stops after one line and reports how much it took, so the same piece is offered
        // again from there until it is used up.
        while (from < end) {
            size_t consumed = 0;
            if (splitter.next(data + from, end - from, consumed) == listLineSplitter::result::line)
                out.emplace_back(toStdString(splitter.line()), splitter.lineNumber());
            EXPECT_GT(consumed, 0u);
            from += consumed;
        }
    }
    // Brings out a last line that had no line feed. The second call must find nothing, or that
    // line would be delivered twice.
    if (splitter.finish() == listLineSplitter::result::line)
        out.emplace_back(toStdString(splitter.line()), splitter.lineNumber());
    EXPECT_EQ(splitter.finish(), listLineSplitter::result::needMore);
    return out;
}

// Numbers start at 1 and count what the splitter hands out, so empty lines and the pieces of a
// long line each take a number.
lines numbered(const std::vector<std::string> &texts)
{
    lines out;
    for (const std::string &text : texts)
        out.emplace_back(text, static_cast<unsigned>(out.size() + 1));
    return out;
}

const std::string bom = "\xEF\xBB\xBF";

struct splitCase {
    const char *name;
    std::string input;
    std::vector<std::string> expected;
};

std::vector<splitCase> splitCases()
{
    // A line holds at most 4095 bytes. With 4094 and a line feed it ends normally; with 4095 the
    // piece is full before the line feed comes, which then counts as an empty line of its own.
    // 5000 bytes give pieces of 4095 and 905. An input that ends in a lone byte-order mark still
    // yields an empty line, while an empty input yields none.
    return {
        {"plain", "a\nb\n", {"a", "b"}},
        {"last line without line feed", "a\nb", {"a", "b"}},
        {"nothing", "", {}},
        {"empty lines count", "\n\nx\n", {"", "", "x"}},
        {"crlf and blanks trimmed", "  x ;y \t\r\n", {"x ;y"}},
        {"byte-order mark on every line", bom + "a\n" + bom + " b\n" + bom, {"a", "b", ""}},
        {"only a whole mark is stripped", "\xEF\xBB\n", {"\xEF\xBB"}},
        {"line of 4094 bytes", std::string(4094, 'x') + "\n", {std::string(4094, 'x')}},
        {"line of 4095 bytes leaves its line feed", std::string(4095, 'x') + "\nz\n",
         {std::string(4095, 'x'), "", "z"}},
        {"long line in pieces", std::string(5000, 'x') + "\n", {std::string(4095, 'x'), std::string(905, 'x')}},
        {"a piece may start with a mark", std::string(4095, 'x') + bom + "y\n", {std::string(4095, 'x'), "y"}},
    };
}

TEST(ListLineSplitter, WholeInput)
{
    for (const splitCase &c : splitCases())
        EXPECT_EQ(splitPieces(c.input, {}), numbered(c.expected)) << c.name;
}

TEST(ListLineSplitter, ByteByByte)
{
    for (const splitCase &c : splitCases()) {
        std::vector<size_t> cuts;
        // Each call then sees a single byte, so a byte-order mark or a CRLF pair is spread over
        // several calls.
        for (size_t i = 1; i < c.input.size(); ++i)
            cuts.push_back(i);
        EXPECT_EQ(splitPieces(c.input, cuts), numbered(c.expected)) << c.name;
    }
}

TEST(ListLineSplitter, SplitAtEveryOffset)
{
    for (const splitCase &c : splitCases()) {
        // The long cases only need the offsets around their piece boundary.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            // For inputs over 64 bytes this keeps the first and last offsets and those from 4080
            // to 4110, around the limit of 4095.
            if (c.input.size() > 64 && cut > 16 && cut + 16 < c.input.size() && (cut < 4080 || cut > 4110))
                continue;
            EXPECT_EQ(splitPieces(c.input, {cut}), numbered(c.expected)) << c.name << " cut at " << cut;
        }
    }
}

// ---- reading a file ----

TEST(ReadListFileLines, ReadsAcrossChunksAndReportsMissingFiles)
{
    listTestFolder folder;
    std::string content;
    // Makes 28890 bytes, several times the longest line the splitter holds, so lines have to
    // survive the joins between reads.
    for (int i = 0; i < 3000; ++i)
        content += "line " + std::to_string(i) + "\n";
    writeTestFile(folder.path("list"), content);

    std::vector<std::string> seen;
    ASSERT_TRUE(readListFileLines(utf8(folder.path("list")), "read error",
                                  [&](const listLineSplitter &l) { seen.push_back(toStdString(l.line())); }));
    ASSERT_EQ(seen.size(), 3000u);
    EXPECT_EQ(seen[0], "line 0");
    EXPECT_EQ(seen[2999], "line 2999");

    // A missing file is an ordinary result, false without a single callback, whereas a failed read
    // throws.
    EXPECT_FALSE(readListFileLines(utf8(folder.path("missing")), "read error",
                                   [&](const listLineSplitter &) { ADD_FAILURE(); }));
}

TEST(ReadListFileLines, AReadErrorIsReported)
{
    listTestFolder folder;
    // A folder opens but cannot be read.
    EXPECT_THROW(readListFileLines(utf8(folder.root().string()), "read error",
                                   [&](const listLineSplitter &) {}),
                 tagged_error);
}

// ---- safe save ----

void save(const std::string &name, const std::string &content)
{
    // The two texts differ so that a test can tell from the exception which step failed.
    saveListFile(utf8(name), content, "open failed", "write failed");
}

// Sorted because a directory is listed in no fixed order. The saving tests use it to show that no
// helper file stays behind.
std::vector<std::string> folderNames(const listTestFolder &folder)
{
    std::vector<std::string> names;
    for (const auto &item : std::filesystem::directory_iterator(folder.root()))
        names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SaveListFile, WritesNewFilesWithMode0640AndKeepsAnOldFilesMode)
{
    listTestFolder folder;
    const std::string name = folder.path("list");
    save(name, "1.2.3.4\n");
    EXPECT_EQ(readTestFile(name), "1.2.3.4\n");
    EXPECT_EQ(testFileMode(name), 0640u);

    ::chmod(name.c_str(), 0604);
    // 0604 is not the mode of a new file, so finding it afterwards proves that it was carried
    // over.
    save(name, "5.6.7.8\n");
    EXPECT_EQ(readTestFile(name), "5.6.7.8\n");
    EXPECT_EQ(testFileMode(name), 0604u);
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"list"});
}

TEST(SaveListFile, EmptyContentRemovesTheFile)
{
    listTestFolder folder;
    const std::string name = folder.path("list");
    writeTestFile(name, "old\n");
    save(name, "");
    EXPECT_FALSE(testFileExists(name));
    // The file is gone by now; removing it again must not count as an error.
    EXPECT_NO_THROW(save(name, ""));
}

TEST(SaveListFile, FollowsASymbolicLink)
{
    listTestFolder folder;
    writeTestFile(folder.path("real"), "old\n");
    std::filesystem::create_symlink(folder.path("real"), folder.path("link"));
    save(folder.path("link"), "new\n");
    // Replacing the link itself by a new file would also let the new text be read through that
    // name, so both the link and its target are checked.
    EXPECT_TRUE(std::filesystem::is_symlink(folder.path("link")));
    EXPECT_EQ(readTestFile(folder.path("real")), "new\n");
}

// Catches only tagged_error, the type that a failed save is expected to throw.
std::string thrownText(const std::string &name, const std::string &content)
{
    try {
        save(name, content);
    } catch (const tagged_error &e) {
        return e.what();
    }
    return "(nothing thrown)";
}

TEST(SaveListFile, AFolderThatDoesNotExistFailsToOpen)
{
    listTestFolder folder;
    EXPECT_EQ(thrownText(folder.path("none/list"), "x\n"), "open failed");
    EXPECT_EQ(thrownText("", "x\n"), "open failed");
}

TEST(SaveListFile, AWriteThatFailsPartWayLeavesTheOldFileWhole)
{
    listTestFolder folder;
    const std::string name = folder.path("list");
    const std::string old = "10.0.0.1\n10.0.0.2\n";
    writeTestFile(name, old);
    std::string big;
    // Each line has 16 bytes, so this stops at 250 lines and 4000 bytes, well above the limit of
    // 1000 set below.
    while (big.size() < 4000)
        big += "192.168.100.100\n";
    {
        // The block ends the limit right after the failing save, before the checks that follow.
        fileSizeLimit limit(1000);
        EXPECT_EQ(thrownText(name, big), "write failed");
    }
    EXPECT_EQ(readTestFile(name), old);
    // The half-written data must not stay in the folder under another name either.
    EXPECT_EQ(folderNames(folder), std::vector<std::string>{"list"});
}

TEST(IpCountText, OneIsSingular)
{
    // Zero takes the plural form; only exactly 1 is singular.
    EXPECT_EQ(ipCountText(0), "0 IP's");
    EXPECT_EQ(ipCountText(1), "1 IP");
    EXPECT_EQ(ipCountText(2), "2 IP's");
}

} // namespace
