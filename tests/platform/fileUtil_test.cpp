/*
 * Runs the file helpers against a real file system and the processor count against the system's
 * own figure. SetUp creates a fresh folder and makes it the working directory, so a bare name such
 * as "five" and the absolute m_dir / "five" reach the same file. The working directory belongs to
 * the whole process, so these tests must not run beside others in threads of one process.
 */
#include "platform/cpuCount.h"
#include "platform/fileUtil.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A private folder that is also the working directory for the test.
class FileHelpers : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string templ = (fs::temp_directory_path() / "tw_fileutil_XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer; templ then holds the real folder name.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        // Symbolic links are resolved here because the system reports the working directory
        // without them, and a later test compares the two as text.
        m_dir = fs::canonical(templ);
        m_previous = fs::current_path();
        fs::current_path(m_dir);
    }
    void TearDown() override
    {
        // Leave the folder before deleting it, or the next SetUp would ask for a working directory
        // that no longer exists.
        fs::current_path(m_previous);
        fs::remove_all(m_dir);
    }
    void write(const std::string &name, const std::string &bytes)
    {
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before a helper looks at it. Empty bytes still create the file.
        std::ofstream(m_dir / name, std::ios::binary) << bytes;
    }
    static std::vector<std::string> sorted(std::vector<std::string> names)
    {
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path m_dir;
    fs::path m_previous;
};

using names = std::vector<std::string>;

} // namespace

TEST_F(FileHelpers, ExpandFilePatternKeepsOrAddsThePrefix)
{
    write("a.conf", "");
    write("b.conf", "");
    write("c.txt", "");
    const std::string dir = m_dir.string();
    const std::string leaf = m_dir.filename().string();
    struct Case { std::string pattern; names expected; };
    // A pattern without a folder part gets "./" in its results, while one that names a folder
    // keeps it as written. No match and an empty pattern both give an empty list.
    const Case cases[] = {
        {"*.conf", {"./a.conf", "./b.conf"}},
        {"./*.conf", {"./a.conf", "./b.conf"}},
        {dir + "/*.conf", {dir + "/a.conf", dir + "/b.conf"}},
        {"../" + leaf + "/*.conf", {"../" + leaf + "/a.conf", "../" + leaf + "/b.conf"}},
        {"c.txt", {"./c.txt"}},
        {"*.none", {}},
        {"", {}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sorted(expandFilePattern(c.pattern)), c.expected) << c.pattern;
}

TEST_F(FileHelpers, PathMatchesGlobTellsWhetherAFolderExists)
{
    fs::create_directory(m_dir / "logs");
    EXPECT_TRUE(pathMatchesGlob((m_dir / "logs").string()));
    EXPECT_TRUE(pathMatchesGlob("log*"));
    EXPECT_FALSE(pathMatchesGlob((m_dir / "missing").string()));
    EXPECT_FALSE(pathMatchesGlob("miss*"));
}

TEST_F(FileHelpers, ExistenceSizeAndRemoval)
{
    write("empty", "");
    write("five", "12345");
    struct Case { const char *name; bool exists; uint32_t size; };
    // A missing and an empty file both have size 0, so only fileExists tells them apart.
    for (Case c : {Case{"missing", false, 0}, Case{"empty", true, 0}, Case{"five", true, 5}}) {
        EXPECT_EQ(fileExists(c.name), c.exists) << c.name;
        EXPECT_EQ(fileExists(std::string(c.name)), c.exists) << c.name;
        EXPECT_EQ(fileExists(uniString::utf8(c.name)), c.exists) << c.name;
        EXPECT_EQ(fileSize(uniString::utf8(c.name)), c.size) << c.name;
    }
    removeFile(uniString::utf8("five"));
    EXPECT_FALSE(fileExists("five"));
    removeFile(uniString::utf8("five"));   // a second removal is ignored
}

TEST_F(FileHelpers, OpenFileGivesAHandleOrNull)
{
    write("data", "xy");
    FILE *f = openFile(uniString::utf8("data"), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fgetc(f), 'x');
    std::fclose(f);
    EXPECT_EQ(openFile(uniString::utf8("missing"), "rb"), nullptr);
}

TEST_F(FileHelpers, WorkingDirectoryEndsInOneSlash)
{
    EXPECT_EQ(getCurrentWorkingDirectory(), m_dir.string() + "/");
    // The root already ends in a slash, so adding one unconditionally would give "//".
    fs::current_path("/");
    EXPECT_EQ(getCurrentWorkingDirectory(), "/");
}

TEST_F(FileHelpers, ReadWholeFileReturnsTheBytesUnchanged)
{
    // The explicit length of 12 keeps the zero byte and what follows it; without it the string
    // would end after "line\r\n".
    const std::string bytes("line\r\n\0\xff end", 12);
    write("blob", bytes);
    EXPECT_EQ(readWholeFile("blob"), bytes);
    write("empty", "");
    EXPECT_EQ(readWholeFile("empty"), "");
}

TEST_F(FileHelpers, ReadWholeFileErrors)
{
    struct Case { std::string name; std::string text; };
    for (const Case &c : {Case{"", "File name is empty"}, Case{"nope.txt", "Failed to open nope.txt"}}) {
        try {
            readWholeFile(c.name);
            ADD_FAILURE() << "no exception for '" << c.name << "'";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(ConvertBackslashes, ReplacesEveryBackslash)
{
    struct Case { const char *in; const char *out; bool changed; };
    for (Case c : {Case{"logs\\sub\\x.log", "logs/sub/x.log", true}, Case{"\\", "/", true},
                   Case{"a/b", "a/b", false}, Case{"", "", false}}) {
        uniString::utf8 path(c.in);
        EXPECT_EQ(convertBackslashes(path), c.changed) << c.in;
        EXPECT_EQ(path, c.out) << c.in;
    }
}

TEST(ProcessorCount, AtLeastOneAndWhatTheSystemReports)
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    EXPECT_GE(processorCount(), 1);
    // sysconf gives -1 when it cannot tell, and then only the lower bound is checked.
    if (online >= 1 && online <= INT_MAX) {
        EXPECT_EQ(processorCount(), online);
    }
}
