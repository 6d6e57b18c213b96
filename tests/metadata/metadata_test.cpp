/*
 * Tests the string-to-string conversions between the 3901 and 3902 metadata documents, the titles
 * derived from them, and the building of either document from a filename and a pattern.
 * Conversions between documents raise an error on malformed XML, whereas building from a filename
 * does not throw in these tests: it falls back to a name cut from the input and logs the reason. A
 * recording logger captures those lines. Expected documents are compared character by character,
 * so indentation, element order and escaping are all part of what is checked.
 */
#include "metadata/metadata.h"

#include "platform/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using uniString::utf8;
using namespace metadata;

namespace {

// Stands at the start of the converted documents and of 3902 built from a filename; 3901 built
// from a filename goes without it.
const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";

std::string str(const utf8 &text) { return uniString::toStdString(text); }

// Keeps the "kind text" of every message the logger thread hands it.
class recordingSink : public Qel_logger::logger_element<Qel_logger::message> {
public:
    // Only a reference is kept, so the vector has to outlive the sink.
    explicit recordingSink(std::vector<std::string> &lines) : m_lines(lines) {}
    void attach() override {}
    void detach() override {}
    void log(const Qel_logger::message &msg) override
    {
        // Runs on the logger thread and appends without a lock, which works because loggedWhile
        // reads the vector only after joining that thread. An error line therefore starts with "E
        // ".
        m_lines.push_back(std::string(1, static_cast<char>(msg.kind())) + " " +
                          str(msg.fields().at(utf8("msg"))));
    }

private:
    std::vector<std::string> &m_lines;
};

// Runs the work with a logger whose only sink records, and returns the lines.
std::vector<std::string> loggedWhile(const std::function<void()> &work)
{
    // Declared before the logger so that it is destroyed after it; the sink writes into this
    // vector.
    std::vector<std::string> lines;
    Tthread<Qel_logger::logger> logger;
    logger.addElement(new recordingSink(lines));
    logger.start();
    // Code under test logs through this global, so it is set only once the logger thread has been
    // started.
    g_logger = &logger;
    work();
    // The stop message is posted after whatever work logged, and join then waits for the thread to
    // end. Only from that point is the list complete and free of concurrent writes.
    Qel_logger::post(Qel_logger::stopMessage());
    logger.join();
    // The logger is a local object, so the global must not keep pointing at it once this function
    // returns.
    g_logger = nullptr;
    return lines;
}

struct conversionCase {
    const char *input;
    std::string expected;
};

// Takes std::function so that each converter can be passed by name, and prints the input with a
// mismatch, since the rows have no names.
void expectAll(const std::function<utf8(const utf8 &)> &convert, std::initializer_list<conversionCase> cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(str(convert(c.input)), c.expected) << "input: " << c.input;
}

// Holds length and genre besides the three fields that conversion to 3902 carries over, so a row
// using it also shows that those two are dropped.
const char *const full3901 =
    "<metadata><length>0</length><song><name>Name</name><artist>Artist</artist><album>Album</album>"
    "<genre>Pop</genre></song></metadata>";
// TENC is read by the encoder test and does not appear in the result of converting to 3901.
const char *const full3902 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<metadata>\n<TIT2>Title</TIT2>\n<TPE1>Artist</TPE1>\n"
    "<TALB>Album</TALB>\n<TENC>Encoder 1.0</TENC>\n</metadata>\n";

TEST(MetadataConversion, From3901To3902)
{
    // The output order is fixed as album, artist, name, whatever the order of the input. An absent
    // field leaves no line behind, and a document with another root converts to an empty one
    // instead of failing.
    expectAll(metadata3901To3902,
              {
                  {full3901, decl + "<metadata>\n\t\t<TALB>Album</TALB>\n\t\t<TPE1>Artist</TPE1>\n"
                                    "\t\t<TIT2>Name</TIT2>\n</metadata>\n"},
                  {"<metadata><song><name>N</name></song></metadata>",
                   decl + "<metadata>\n\t\t<TIT2>N</TIT2>\n</metadata>\n"},
                  // Entities are decoded on reading and written again; the
                  // apostrophe included. Text is trimmed, UTF-8 kept.
                  {"<metadata><song><name> Don't &amp; &lt;Stop&gt; </name><artist>Sigur R\xc3\xb3s</artist>"
                   "</song></metadata>",
                   decl + "<metadata>\n\t\t<TPE1>Sigur R\xc3\xb3s</TPE1>\n"
                          "\t\t<TIT2>Don&apos;t &amp; &lt;Stop&gt;</TIT2>\n</metadata>\n"},
                  // The first of repeated elements counts.
                  {"<metadata><song><name>One</name><name>Two</name></song></metadata>",
                   decl + "<metadata>\n\t\t<TIT2>One</TIT2>\n</metadata>\n"},
                  {"<metadata/>", decl + "<metadata>\n</metadata>\n"},
                  {"<other><song><name>N</name></song></other>", decl + "<metadata>\n</metadata>\n"},
              });
}

TEST(MetadataConversion, From3902To3901)
{
    // The song element is written even when it has nothing to hold. Raw quotes in the input come
    // out as entities, because text is decoded first and escaped again on writing.
    expectAll(metadata3902To3901,
              {
                  {full3902, decl + "<metadata>\n<song>\n\t\t<album>Album</album>\n\t\t<artist>Artist</artist>\n"
                                    "\t\t<name>Title</name>\n</song>\n</metadata>\n"},
                  {"<metadata><TIT2>Don&apos;t \"x\"</TIT2></metadata>",
                   decl + "<metadata>\n<song>\n\t\t<name>Don&apos;t &quot;x&quot;</name>\n</song>\n</metadata>\n"},
                  {"<metadata><TPE1>A</TPE1></metadata>",
                   decl + "<metadata>\n<song>\n\t\t<artist>A</artist>\n</song>\n</metadata>\n"},
                  {"<metadata/>", decl + "<metadata>\n<song>\n</song>\n</metadata>\n"},
                  // A 3901 document has none of the frames.
                  {full3901, decl + "<metadata>\n<song>\n</song>\n</metadata>\n"},
              });
}

TEST(MetadataConversion, To3902StreamTitle)
{
    // Artist and title are joined by " - " only if both have text, and an empty element counts the
    // same as a missing one. With neither, the wrapper remains around an empty title.
    expectAll(metadata3902ToStreamTitle,
              {
                  {"<metadata><TPE1>A</TPE1><TIT2>T</TIT2></metadata>", "StreamTitle='A - T';"},
                  {"<metadata><TPE1></TPE1><TIT2>T</TIT2></metadata>", "StreamTitle='T';"},
                  {"<metadata><TIT2>T</TIT2></metadata>", "StreamTitle='T';"},
                  {"<metadata><TPE1>A</TPE1></metadata>", "StreamTitle='A';"},
                  {"<metadata></metadata>", "StreamTitle='';"},
                  // No escaping in the ICY title: the apostrophe stays raw.
                  {"<metadata><TPE1>Guns &amp; Roses</TPE1><TIT2>Don&apos;t Cry</TIT2></metadata>",
                   "StreamTitle='Guns & Roses - Don't Cry';"},
                  {full3902, "StreamTitle='Artist - Title';"},
              });
}

TEST(MetadataConversion, To3901StreamTitle)
{
    // Here the album goes between artist and name. An empty album adds no second separator, so A,
    // "" and N give "A - N".
    expectAll(metadata3901ToStreamTitle,
              {
                  {"<metadata><song><artist>A</artist><album></album><name>N</name></song></metadata>",
                   "StreamTitle='A - N';"},
                  {"<metadata><song><artist>A</artist><album>B</album><name>N</name></song></metadata>",
                   "StreamTitle='A - B - N';"},
                  {"<metadata><song><album>B</album></song></metadata>", "StreamTitle='B';"},
                  {"<metadata><song><name>Don&apos;t</name></song></metadata>", "StreamTitle='Don't';"},
                  {"<metadata/>", "StreamTitle='';"},
              });
}

TEST(MetadataConversion, To3902SongTitle)
{
    // The same joining as for the 3902 stream title, but without the wrapper, so a document with
    // neither frame gives an empty string.
    expectAll(metadata3902ToSongTitle,
              {
                  {full3902, "Artist - Title"},
                  {"<metadata><TIT2>Don&apos;t</TIT2></metadata>", "Don't"},
                  {"<metadata><TPE1>A</TPE1></metadata>", "A"},
                  {full3901, ""},
              });
}

TEST(MetadataConversion, ReadsSingle3902Fields)
{
    const char *const withExtension =
        "<metadata><TENC>Enc</TENC><extension><soon>Later &amp; more</soon>"
        "<title seq=\"1\">Now</title><title seq=\"2\">Next</title><title seq=\"3\">Later</title>"
        "<title>No seq</title><title seq=\"x\">Bad</title><title seq=\"-4\">Neg</title>"
        "<title seq=\" 7th\">Seventh</title></extension></metadata>";
    EXPECT_EQ(metadata3902Encoder(full3902), "Encoder 1.0");
    EXPECT_EQ(metadata3902Encoder(full3901), "");
    EXPECT_EQ(metadata3902Soon(withExtension), "Later & more");
    EXPECT_EQ(metadata3902Soon(full3902), "");
    // A title counts as upcoming if its seq reads as a number above 1. That keeps 2, 3 and " 7th",
    // where the leading blank and trailing letters do not matter, and drops 1, the missing seq,
    // "x" and "-4".
    EXPECT_EQ(metadata3902NextTitles(withExtension), (std::vector<utf8>{"Next", "Later", "Seventh"}));
    EXPECT_TRUE(metadata3902NextTitles(full3902).empty());
}

TEST(MetadataConversion, MalformedDocumentsRaiseTheParserError)
{
    // The lambdas discard the results, which lets converters returning a string and the one
    // returning a vector share a single signature. Each reader is run on each malformed document
    // below.
    const std::function<void(const utf8 &)> readers[] = {
        [](const utf8 &x) { metadata3901To3902(x); },       [](const utf8 &x) { metadata3902To3901(x); },
        [](const utf8 &x) { metadata3901ToStreamTitle(x); }, [](const utf8 &x) { metadata3902ToStreamTitle(x); },
        [](const utf8 &x) { metadata3902ToSongTitle(x); },   [](const utf8 &x) { metadata3902Encoder(x); },
        [](const utf8 &x) { metadata3902Soon(x); },          [](const utf8 &x) { metadata3902NextTitles(x); },
    };
    const struct {
        const char *document;
        const char *line;
    } malformed[] = {
        {"", " at line 1"},
        {"StreamTitle='x';", " at line 1"},
        {"<metadata><TIT2>x</TIT2>", " at line 1"},
        {"<metadata>\n<TIT2>x</TPE1>\n</metadata>", " at line 2"},
        {"<metadata/>\n<metadata/>", " at line 2"},
    };
    for (const auto &m : malformed) {
        for (const auto &read : readers) {
            try {
                read(m.document);
                ADD_FAILURE() << "accepted: " << m.document;
            } catch (const std::runtime_error &e) {
                const std::string what = e.what();
                // Searching backwards from position 0 can match only at the very start, so this is
                // a prefix test.
                EXPECT_EQ(what.rfind("XML parser error: ", 0), 0u) << what;
                EXPECT_NE(what.find(m.line), std::string::npos) << what;
            }
        }
    }
}

// With %N the whole title becomes one field, trimmed and escaped, and its " - " is not taken as a
// separator. Input that is not UTF-8 cannot be parsed and takes the fallback, which keeps the
// undecodable byte as it is. In the 3901 form that path is recognizable: the name element has no
// indentation and no line break after it.
TEST(MetadataFromTitle, BuildsBothFormsFromABareTitle)
{
    const struct {
        const char *title;
        std::string as3901;
        std::string as3902;
    } cases[] = {
        {"  Artist - Song ",
         "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Artist - Song</name>\n\t</song>\n</metadata>\n",
         decl + "<metadata>\n<TIT2>Artist - Song</TIT2>\n</metadata>\n"},
        {"Don't <Stop> & \"Go\"",
         "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Don&apos;t &lt;Stop&gt; &amp; &quot;Go&quot;</name>\n"
         "\t</song>\n</metadata>\n",
         decl + "<metadata>\n<TIT2>Don&apos;t &lt;Stop&gt; &amp; &quot;Go&quot;</TIT2>\n</metadata>\n"},
        {" \t ", "<metadata>\n\t<length>0</length>\n\t<song>\n\t</song>\n</metadata>\n",
         decl + "<metadata>\n</metadata>\n"},
        // No title at all is no error: as blanks only.
        {"", "<metadata>\n\t<length>0</length>\n\t<song>\n\t</song>\n</metadata>\n",
         decl + "<metadata>\n</metadata>\n"},
        // Not UTF-8: the name's own bytes, cut to the base name.
        {"E:\\Music\\Band - Caf\xe9.mp3",
         "<metadata>\n\t<length>0</length>\n\t<song>\n<name>Band - Caf\xe9</name>\t</song>\n</metadata>\n",
         decl + "<metadata>\n<TIT2>Band - Caf\xe9</TIT2>\n</metadata>\n"},
        {"old.dir/song\xff", "<metadata>\n\t<length>0</length>\n\t<song>\n<name>old</name>\t</song>\n</metadata>\n",
         decl + "<metadata>\n<TIT2>old</TIT2>\n</metadata>\n"},
    };
    // The failures' log lines are checked below; here they are kept off the console.
    loggedWhile([&] {
        for (const auto &c : cases) {
            EXPECT_EQ(str(metadata3901FromFilename(c.title, "%N")), c.as3901) << c.title;
            EXPECT_EQ(str(metadata3902FromFilename(c.title, "%N")), c.as3902) << c.title;
        }
    });
}

TEST(MetadataFromTitle, UsesEveryTokenOfThePattern)
{
    const utf8 name = "Jazz/Band - Live/(1999) Intro.mp3";
    const utf8 pattern = "%G/%R - %A/(%Y) %N.mp3";
    // The slashes, brackets and extension in the pattern are plain literals that must line up with
    // the name. The 3901 fields come out in a fixed order starting with the name, the 3902 frames
    // sorted by their identifiers, from TALB to TYER.
    EXPECT_EQ(str(metadata3901FromFilename(name, pattern)),
              "<metadata>\n\t<length>0</length>\n\t<song>\n\t\t<name>Intro</name>\n\t\t<artist>Band</artist>\n"
              "\t\t<album>Live</album>\n\t\t<genre>Jazz</genre>\n\t\t<year>1999</year>\n\t</song>\n</metadata>\n");
    EXPECT_EQ(str(metadata3902FromFilename(name, pattern)),
              decl + "<metadata>\n<TALB>Live</TALB>\n<TCON>Jazz</TCON>\n<TIT2>Intro</TIT2>\n<TPE1>Band</TPE1>\n"
                     "<TYER>1999</TYER>\n</metadata>\n");
}

TEST(MetadataFromTitle, BadPatternFallsBackToTheName)
{
    // The two calls fail at different stages: %x does not compile, while %N.ogg compiles but does
    // not match a name ending in .mp3. Both end with "Song", the name without directory and
    // extension, and both log one line.
    const auto lines = loggedWhile([] {
        EXPECT_EQ(str(metadata3902FromFilename("dir/Song.mp3", "%x")),
                  decl + "<metadata>\n<TIT2>Song</TIT2>\n</metadata>\n");
        EXPECT_EQ(str(metadata3901FromFilename("dir/Song.mp3", "%N.ogg")),
                  "<metadata>\n\t<length>0</length>\n\t<song>\n<name>Song</name>\t</song>\n</metadata>\n");
    });
    // ElementsAre fixes number and order, so an additional log line would fail the test as well.
    EXPECT_THAT(lines, testing::ElementsAre(
                           "E Failure converting filename to metadata Unknown symbol %x",
                           "E Failure converting filename to metadata Parse error, symbol not found (%TIT2.ogg) "
                           "(dir/Song.mp3)"));
}

TEST(MetadataFromTitle, LogsEveryFailureWithItsReason)
{
    // Six calls give three lines. The empty titles are caught before parsing, even for a pattern
    // that could not match them, and the last call succeeds. A single blank is not treated as
    // empty: it reaches the parser, lacks the separator and is logged.
    const auto lines = loggedWhile([] {
        metadata3901FromFilename("", "%N");   // an empty title is none: not logged
        metadata3902FromFilename("", "%R - %N");
        metadata3902FromFilename(" ", "%R - %N");
        metadata3902FromFilename("x", "[a");
        metadata3901FromFilename("caf\xe9", "%N");
        metadata3902FromFilename(" ok ", "%N");
    });
    EXPECT_THAT(lines, testing::ElementsAre(
                           "E Failure converting filename to metadata Premature end of data (%TPE1 - )",
                           "E Failure converting filename to metadata Unterminated optional sequence in pattern",
                           "E Failure converting filename to metadata Bad UTF-8 data. Ending sequence is incomplete"));
}

// What the store does with a bare title: build 3902 and 3901 metadata, then
// derive the ICY title and the song-history entry from them.
TEST(MetadataFromTitle, TitleSurvivesTheRoundTrip)
{
    // The apostrophe must be escaped in XML and left raw in the stream title, and the accented
    // letter takes two bytes, so a missed or doubled conversion at some step would change the
    // text.
    const utf8 title = "Don't Stop - Caf\xc3\xa9";
    const utf8 as3902 = metadata3902FromFilename(title, "%N");
    EXPECT_EQ(metadata3902ToStreamTitle(as3902), "StreamTitle='" + title + "';");
    EXPECT_EQ(metadata3902ToSongTitle(as3902), title);
    EXPECT_EQ(metadata3901ToStreamTitle(metadata3901FromFilename(title, "%N")), "StreamTitle='" + title + "';");
    EXPECT_EQ(metadata3901ToStreamTitle(metadata3902To3901(as3902)), "StreamTitle='" + title + "';");
    // The longest path: 3902 to 3901, back to 3902, then to the title. Text escaped once too often
    // would show here as a visible entity.
    EXPECT_EQ(metadata3902ToSongTitle(metadata3901To3902(metadata3902To3901(as3902))), title);
}

} // namespace
