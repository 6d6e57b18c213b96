/*
 * Checks the three conversions that ID3V2 records offer: filling them from decoded strings with
 * fromStringList, reducing them to one display text with valueText, and writing them as XML with
 * toXml. The filling tests often call again on the same record, because what an earlier call left
 * behind is part of the contract. Failures are compared by their exact text, and for timestamps
 * also by the fields already stored when the error was raised. Most rows are tables, so a new case
 * is usually one more line.
 */
#include "metadata/id3v2.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace ID3V2;
using uniString::utf8;

namespace {

// Gives a plain std::string, which the genre pairs and the XML table need for their comparisons.
std::string str(const utf8 &text) { return uniString::toStdString(text); }

// A field is stored only once it is complete, which is why "2024-03-05T134" leaves year, month and
// day set but the hour empty. A separator at the very end is accepted, as in "2024-3-", yet an
// empty field followed by another separator fails, as in "2024--05". The year needs four digits,
// and a short one has two texts: "24-03" fails at the separator, "202" at the end of the input.
TEST(Id3v2Timestamp, ParsesFieldsOrFailsWithTheirText)
{
    const struct {
        const char *text;
        timestamp_t expected; // the fields as left behind, also after a failure
        const char *error;
    } cases[] = {
        {"2024-03-05T13:05:09", {"2024", "03", "05", "13", "05", "09"}, nullptr},
        {"2024", {"2024", "", "", "", "", ""}, nullptr},
        {"2024-3-", {"2024", "3", "", "", "", ""}, nullptr},
        {"", {}, nullptr},
        {"24-03", {}, "Year has the wrong digit count"},
        {"-03", {}, "Year has the wrong digit count"},
        {"20245", {}, "Year has too many digits"},
        {"202", {}, "Wrong digit count for year"},
        {"2024-03-05 13", {"2024", "03", "", "", "", ""}, "Unexpected character while processing day"},
        {"2024-123", {"2024", "", "", "", "", ""}, "Month has too many digits"},
        {"2024--05", {"2024", "", "", "", "", ""}, "No digits for month"},
        {"2024-03-T", {"2024", "03", "", "", "", ""}, "No digits for day"},
        {"2024-03-05T:", {"2024", "03", "05", "", "", ""}, "No digits for hour"},
        {"2024-03-05T13::", {"2024", "03", "05", "13", "", ""}, "No digits for minute"},
        {"2024-03-05T13:05:09:", {"2024", "03", "05", "13", "05", ""}, "Unexpected character while processing second"},
        {"2024-03-05T13:05:099", {"2024", "03", "05", "13", "05", ""}, "Second has too many digits"},
        {"2024/03", {}, "Unexpected character while processing year"},
        {"2024-03-05T134", {"2024", "03", "05", "", "", ""}, "Hour has too many digits"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A new record for each row starts with empty fields, so whatever is found after a failure
        // was written by this one call.
        timestamp_t record;
        if (c.error) {
            try {
                fromStringList({c.text}, record);
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        } else {
            fromStringList({c.text}, record);
        }
        const timestamp_t &e = c.expected;
        // This runs after both branches, so partly filled records are checked as well. Putting the
        // six fields in vectors lets one assertion compare and print them in order.
        EXPECT_EQ((std::vector<utf8>{record.year, record.month, record.day, record.hour, record.minute, record.second}),
                  (std::vector<utf8>{e.year, e.month, e.day, e.hour, e.minute, e.second}));
    }
}

TEST(Id3v2Timestamp, TextFormStopsBeforeTheFirstEmptyField)
{
    EXPECT_EQ(valueText(timestamp_t{"2024", "03", "05", "13", "05", "09"}), "2024-03-05T13:05:09");
    EXPECT_EQ(valueText(timestamp_t{"2024", "", "", "", "", ""}), "2024");
    // The hour is set, but the empty day before it ends the text, giving "2024-03". The XML form
    // differs: toXml still writes an hour that follows an empty day.
    EXPECT_EQ(valueText(timestamp_t{"2024", "03", "", "13", "", ""}), "2024-03");
    EXPECT_EQ(valueText(timestamp_t{"", "03", "05", "", "", ""}), "");
    EXPECT_EQ(valueText(timestamp_t{"2024", "03", "05", "13", "", ""}), "2024-03-05T13");
}

// A code in parentheses belongs to the text after it, so "(17)Rock" is one genre while "Rock(17)"
// is two. A doubled opening parenthesis stands for a literal one, turning "((Live)" into the text
// "(Live)". Empty parentheses and empty items add no genre.
TEST(Id3v2Genres, ParsesTheTconNotation)
{
    const struct {
        textVector items;
        std::vector<std::pair<std::string, std::string>> genres; // code, text
    } cases[] = {
        {{"(17)Rock"}, {{"17", "Rock"}}},
        {{"(17)(18)"}, {{"17", ""}, {"18", ""}}},
        {{"Rock"}, {{"", "Rock"}}},
        {{"((Live)"}, {{"", "(Live)"}}},
        {{"(17)Rock", "Pop"}, {{"17", "Rock"}, {"", "Pop"}}},
        {{"  (4)"}, {{"4", ""}}},
        {{"()"}, {}},
        {{"Rock(17)"}, {{"", "Rock"}, {"17", ""}}},
        {{""}, {}},
    };
    for (const auto &c : cases) {
        // The stale entry shows that the call replaces the list and does not append to it, even
        // when the result is empty, as for "()".
        genreList_t list{{{"stale", "stale"}}};
        fromStringList(c.items, list);
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto &g : list.genres)
            found.emplace_back(str(g.genreCode), str(g.text));
        EXPECT_EQ(found, c.genres) << str(c.items.front());
    }
    genreList_t list;
    // Each of these opens a parenthesis that is not closed. The error text ends with the offending
    // item itself.
    for (const char *bad : {"(17", "Rock(", "(1)("}) {
        try {
            fromStringList({bad}, list);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), std::string("fromStringList badly formed TCON data ") + bad);
        }
    }
}

TEST(Id3v2Records, FillFromListsKeepingFieldsWithoutItems)
{
    numberPair_t track{"old", "old"};
    fromStringList({"3/12"}, track);
    EXPECT_EQ(track.value, "3");
    EXPECT_EQ(track.total, "12");
    // The empty part before the slash does not count as an item, so 12 lands in value.
    fromStringList({"/12"}, track);
    EXPECT_EQ(track.value, "12");
    EXPECT_EQ(track.total, "12");
    // A lone number sets value only; total still holds the 12 from earlier calls.
    fromStringList({"7"}, track);
    EXPECT_EQ(track.value, "7");
    EXPECT_EQ(track.total, "12");

    languageText_t comment{"eng", "id", "text"};
    // Two strings are too few for this three-field record and leave the language at "eng". With
    // four, the first three are used and "z" is dropped.
    fromStringList({"deu", "x"}, comment);
    EXPECT_EQ(comment.language, "eng");
    fromStringList({"deu", "x", "y", "z"}, comment);
    EXPECT_EQ(comment.language, "deu");
    EXPECT_EQ(comment.value, "y");

    object_t object{"m", "f", "i", "d"};
    // This record does accept a short list: the two strings fill the leading fields, and id keeps
    // its old content.
    fromStringList({"image/png", "cover.png"}, object);
    EXPECT_EQ(object.mime, "image/png");
    EXPECT_EQ(object.filename, "cover.png");
    EXPECT_EQ(object.id, "i");

    popularity_t popularity;
    fromStringList({"a@b", "196"}, popularity);
    // The display text of a popularity record is its rating, the second item, not the email.
    EXPECT_EQ(valueText(popularity), "196");

    userText_t user;
    fromStringList({"replaygain_track_gain", "-6.5 dB"}, user);
    EXPECT_EQ(user.id, "replaygain_track_gain");
    EXPECT_EQ(valueText(user), "-6.5 dB");

    textList_t list;
    fromStringList({"a", "b"}, list);
    EXPECT_EQ(valueText(list), "a");
    EXPECT_EQ(valueText(textList_t{}), "");

    genreList_t genres;
    fromStringList({"Rock", "(17)", "(18)"}, genres);
    // The first genre has text but no code, and the result is still "17": the first code found is
    // preferred over the text of an earlier entry.
    EXPECT_EQ(valueText(genres), "17");
}

TEST(Id3v2Xml, WritesEachRecordForm)
{
    // The rows fix when something is left out. Empty attributes are dropped, but an empty text_t
    // or userText_t still writes its element, whereas the optional forms vanish when id and value
    // are both empty. One filled popularity field brings out all three children, and a timestamp
    // without a year gives nothing. Lists write one element per entry. For object_t the attributes
    // come as mime, id, filename, although the record holds filename before id.
    const struct {
        utf8 xml;
        const char *expected;
    } cases[] = {
        {toXml("COMM", languageText_t{"eng", "note", "a&b"}), "<COMM language=\"eng\" id=\"note\">a&amp;b</COMM>"},
        {toXml("USLT", languageValue_t{"", "", "x"}), "<USLT>x</USLT>"},
        {toXml("TXXX", userText_t{"say \"hi\"", "Don't"}), "<TXXX id=\"say &quot;hi&quot;\">Don&apos;t</TXXX>"},
        {toXml("TXXX", userText_t{"", ""}), "<TXXX></TXXX>"},
        {toXml("WXXX", userValue_t{"home", "http://x/?a=1&b=2"}), "<WXXX id=\"home\">http://x/?a=1&amp;b=2</WXXX>"},
        {toXml("TXXX", optionalText_t{"", ""}), ""},
        {toXml("TXXX", optionalText_t{"", "v"}), "<TXXX>v</TXXX>"},
        {toXml("WXXX", optionalValue_t{"i", ""}), "<WXXX id=\"i\"></WXXX>"},
        {toXml("GEOB", object_t{"a/b", "f.bin", "desc", "AAE="}),
         "<GEOB mime=\"a/b\" id=\"desc\" filename=\"f.bin\">AAE=</GEOB>"},
        {toXml("APIC", typedObject_t{"image/png", "3", "", "iVBO"}), "<APIC mime=\"image/png\" type=\"3\">iVBO</APIC>"},
        {toXml("TRCK", numberPair_t{"3", "12"}), "<TRCK total=\"12\">3</TRCK>"},
        {toXml("TRCK", numberPair_t{"3", ""}), "<TRCK>3</TRCK>"},
        {toXml("TIT2", text_t{""}), "<TIT2></TIT2>"},
        {toXml("POPM", popularity_t{"", "", "5"}), "<POPM><email></email><rating></rating><counter>5</counter></POPM>"},
        {toXml("POPM", popularity_t{}), ""},
        {toXml("TDRC", timestamp_t{"2024", "03", "", "13", "", ""}),
         "<TDRC><year>2024</year><month>03</month><hour>13</hour></TDRC>"},
        {toXml("TDRC", timestamp_t{"", "03", "", "", "", ""}), ""},
        {toXml("TPE1", textList_t{{"A", "B<"}}), "<TPE1>A</TPE1><TPE1>B&lt;</TPE1>"},
        {toXml("TPE1", textList_t{}), ""},
        {toXml("TCON", genreList_t{{{"17", "Rock"}, {"", "Pop"}}}), "<TCON v1=\"17\">Rock</TCON><TCON>Pop</TCON>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(str(c.xml), c.expected);
}

} // namespace
