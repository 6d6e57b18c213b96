// ID3v2 records: filling them from lists of texts, their XML forms and their
// main texts.

#include "metadata/id3v2.h"

#include "platform/stringUtil.h"
#include "platform/escape.h"

#include <initializer_list>
#include <stdexcept>

namespace ID3V2 {

namespace {

// Copies item index into field when the list has it.
void take(const textVector &items, size_t index, uniString::utf8 &field)
{
    if (index < items.size())
        field = items[index];
}

// Items and fields are paired by position. A short list leaves the remaining fields as they were
// and surplus items are ignored, so {"a"} given to {&id, &value} sets id alone.
void takeAll(const textVector &items, std::initializer_list<uniString::utf8 *> fields)
{
    size_t index = 0;
    for (uniString::utf8 *field : fields)
        take(items, index++, *field);
}

// The value is held by reference, so the text it names must live until openTag returns.
struct attribute {
    const char *name;
    const uniString::utf8 &value;
};

// An attribute with an empty value is left out altogether. Values are escaped here, but the tag
// and attribute names go in as they are, so callers must pass valid XML names.
uniString::utf8 openTag(const uniString::utf8 &name, std::initializer_list<attribute> attributes = {})
{
    uniString::utf8 tag = "<" + name;
    for (const attribute &a : attributes)
        if (!a.value.empty())
            tag += uniString::utf8(" ") + a.name + "=\"" + uniString::xmlEscape(a.value) + "\"";
    return tag + ">";
}

uniString::utf8 closeTag(const uniString::utf8 &name) { return "</" + name + ">"; }

// Empty text still gives an opening and a closing tag. A record that should vanish when empty has
// to be checked by its toXml before this call.
uniString::utf8 textElement(const uniString::utf8 &name, const uniString::utf8 &text,
                            std::initializer_list<attribute> attributes = {})
{
    return openTag(name, attributes) + uniString::xmlEscape(text) + closeTag(name);
}

// --- timestamps: YYYY-MM-DDTHH:MM:SS, any tail may be missing ---

struct timestampField {
    // The pointer to member lets one table drive parsing, the XML children and the joined text.
    uniString::utf8 timestamp_t::*field;
    const char *title;     // in "... has too many digits"
    const char *name;      // in "No digits for ..." and "... while processing ..."
    unsigned char ender;   // the separator that ends the field, 0 for none
    size_t maxDigits;
};

// The row order is the order of the fields in the text: parseTimestamp uses the row index as its
// state, and the leaders in valueText run parallel to it. The ender 0 of the last row keeps the
// state from moving past the table.
const timestampField timestampFields[] = {
    {&timestamp_t::year, "Year", "year", '-', 4},       {&timestamp_t::month, "Month", "month", '-', 2},
    {&timestamp_t::day, "Day", "day", 'T', 2},          {&timestamp_t::hour, "Hour", "hour", ':', 2},
    {&timestamp_t::minute, "Minute", "minute", ':', 2}, {&timestamp_t::second, "Second", "second", 0, 2},
};

[[noreturn]] void fail(const std::string &text) { throw std::runtime_error(text); }

// Fields are written as they complete, so a failure leaves the earlier ones.
void parseTimestamp(const uniString::utf8 &text, timestamp_t &record)
{
    // Index of the field being read. For "2004-05" the "-" stores year 2004 and moves to state 1,
    // and the end of the text stores month 05.
    size_t state = 0;
    uniString::utf8 digits;
    for (const unsigned char c : text) {
        const timestampField &current = timestampFields[state];
        if (c >= '0' && c <= '9') {
            digits += c;
            // Checked after appending, so the fifth digit of a year or the third of any later
            // field throws.
            if (digits.size() > current.maxDigits)
                fail(std::string(current.title) + " has too many digits");
        } else if (current.ender != 0 && c == current.ender) {
            // Only the year needs its full width; "2004-5" is accepted and stores month "5"
            // without padding.
            if (state == 0 && digits.size() != 4)
                fail("Year has the wrong digit count");
            // Catches two separators in a row, as in "2004--05". An empty year has already failed
            // the check above.
            if (digits.empty())
                fail(std::string("No digits for ") + current.name);
            record.*current.field = digits;
            digits.clear();
            ++state;
        } else {
            fail(std::string("Unexpected character while processing ") + current.name);
        }
    }
    // Reached for empty text, which leaves the record untouched, and for a separator at the end:
    // "2004-" keeps the year and is no error.
    if (digits.empty())
        return;
    if (state == 0 && digits.size() != 4)
        fail("Wrong digit count for year");
    // The last field has no separator after it to trigger the store in the loop, so it is written
    // here.
    record.*timestampFields[state].field = digits;
}

// --- genres: the TCON notation "(17)Rock", "(17)(18)", "((Live)" ---

void parseGenres(const uniString::utf8 &item, std::vector<genre_t> &out)
{
    // A genre is collected in pending and pushed when the next one starts or the item ends.
    // "(17)Rock" gives one genre with code 17 and text Rock; "(17)(18)" gives two with codes only;
    // "((Live)" gives the text "(Live)".
    enum { before, afterParen, inNumber, inText } state = before;
    genre_t pending;
    auto push = [&] {
        // Skipping an empty genre lets the states push without checking first: the opening
        // parenthesis of "(17)" has nothing before it to store.
        if (!pending.genreCode.empty() || !pending.text.empty())
            out.push_back(pending);
        pending = genre_t();
    };
    for (const unsigned char c : item) {
        switch (state) {
        case before:
            pending = genre_t();
            // Only blanks ahead of a genre are dropped; the space in "(17) Rock" stays in the
            // text.
            if (isSpaceByte(c))
                break;
            if (c == '(') {
                state = afterParen;
            } else {
                pending.text += c;
                state = inText;
            }
            break;
        case afterParen:
            // Pending is not pushed here, so the text joins what came before: "(17)((Live)" is one
            // genre with code 17 and text "(Live)".
            if (c == '(') { // "((" stands for a literal parenthesis
                pending.text += c;
                state = inText;
            } else if (c == ')') {
                // An empty pair "()" adds no genre of its own but ends the one before it.
                push();
                state = before;
            } else {
                // A single parenthesis starts a new genre, so "Rock(17)" yields two. The code need
                // not be numeric: "(RX)" gives the code RX.
                push();
                pending.genreCode += c;
                state = inNumber;
            }
            break;
        case inNumber:
            // After the code the state is inText with pending kept, which is how a following name
            // lands in the same genre.
            if (c == ')')
                state = inText;
            else
                pending.genreCode += c;
            break;
        case inText:
            if (c == '(')
                state = afterParen;
            else
                pending.text += c;
            break;
        }
    }
    // The item ended inside a parenthesis, as in "(17" or "Rock(". Genres pushed before that point
    // stay in out.
    if (state == afterParen || state == inNumber)
        throw std::runtime_error("fromStringList badly formed TCON data " + toStdString(item));
    if (state == inText)
        push();
}

} // namespace

// --- fromStringList ---

void fromStringList(const textVector &items, timestamp_t &record)
{
    // Only the first item is read; an empty list leaves the record as it was.
    if (!items.empty())
        parseTimestamp(items[0], record);
}

void fromStringList(const textVector &items, userText_t &record) { takeAll(items, {&record.id, &record.value}); }
void fromStringList(const textVector &items, userValue_t &record) { takeAll(items, {&record.id, &record.value}); }
void fromStringList(const textVector &items, optionalText_t &record) { takeAll(items, {&record.id, &record.value}); }
void fromStringList(const textVector &items, optionalValue_t &record) { takeAll(items, {&record.id, &record.value}); }
void fromStringList(const textVector &items, text_t &record) { take(items, 0, record.value); }

void fromStringList(const textVector &items, object_t &record)
{
    // This is the order of the items in the list; toXml writes the attributes in a different one.
    takeAll(items, {&record.mime, &record.filename, &record.id, &record.data});
}

void fromStringList(const textVector &items, typedObject_t &record)
{
    takeAll(items, {&record.mime, &record.type, &record.id, &record.data});
}

void fromStringList(const textVector &items, numberPair_t &record)
{
    if (items.empty())
        return;
    // "3/12" gives value 3 and total 12; pieces after the second are ignored.
    const std::vector<uniString::utf8> pieces = splitAt(items[0], '/');
    take(pieces, 0, record.value);
    take(pieces, 1, record.total);
}

void fromStringList(const textVector &items, languageText_t &record)
{
    // All or nothing: with fewer than three items the record stays unchanged, so a language is not
    // stored without its text. decodeFrameData drops empty texts at the end, so its lists can be
    // this short.
    if (items.size() >= 3)
        takeAll(items, {&record.language, &record.id, &record.value});
}

void fromStringList(const textVector &items, languageValue_t &record)
{
    if (items.size() >= 3)
        takeAll(items, {&record.language, &record.id, &record.value});
}

void fromStringList(const textVector &items, popularity_t &record)
{
    takeAll(items, {&record.email, &record.rating, &record.counter});
}

void fromStringList(const textVector &items, textList_t &record) { record.texts = items; }

void fromStringList(const textVector &items, genreList_t &record)
{
    // Cleared first because parseGenres appends. If a later item throws, the genres of the earlier
    // ones remain.
    record.genres.clear();
    for (const auto &item : items)
        parseGenres(item, record.genres);
}

// --- toXml ---

uniString::utf8 toXml(const uniString::utf8 &name, const timestamp_t &record)
{
    // Without a year the later fields are not written, even if they are set.
    if (record.year.empty())
        return {};
    uniString::utf8 children;
    for (const timestampField &f : timestampFields)
        if (!(record.*f.field).empty())
            children += textElement(f.name, record.*f.field);
    return openTag(name) + children + closeTag(name);
}

uniString::utf8 toXml(const uniString::utf8 &name, const userText_t &record)
{
    // Written even when both fields are empty, unlike the optional records below.
    return textElement(name, record.value, {{"id", record.id}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const userValue_t &record)
{
    return textElement(name, record.value, {{"id", record.id}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const optionalText_t &record)
{
    // Either field alone is enough for an element; an id without a value gives one with empty
    // text.
    if (record.id.empty() && record.value.empty())
        return {};
    return textElement(name, record.value, {{"id", record.id}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const optionalValue_t &record)
{
    if (record.id.empty() && record.value.empty())
        return {};
    return textElement(name, record.value, {{"id", record.id}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const object_t &record)
{
    return textElement(name, record.data, {{"mime", record.mime}, {"id", record.id}, {"filename", record.filename}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const typedObject_t &record)
{
    return textElement(name, record.data, {{"mime", record.mime}, {"id", record.id}, {"type", record.type}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const numberPair_t &record)
{
    return textElement(name, record.value, {{"total", record.total}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const text_t &record) { return textElement(name, record.value); }

uniString::utf8 toXml(const uniString::utf8 &name, const languageText_t &record)
{
    return textElement(name, record.value, {{"language", record.language}, {"id", record.id}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const languageValue_t &record)
{
    return textElement(name, record.value, {{"language", record.language}, {"id", record.id}});
}

uniString::utf8 toXml(const uniString::utf8 &name, const popularity_t &record)
{
    // Once one of the three is set, all three children are written, the empty ones too.
    if (record.email.empty() && record.rating.empty() && record.counter.empty())
        return {};
    return openTag(name) + textElement("email", record.email) + textElement("rating", record.rating) +
           textElement("counter", record.counter) + closeTag(name);
}

uniString::utf8 toXml(const uniString::utf8 &name, const textList_t &record)
{
    // Each text becomes an element of the same name, with nothing between them; an empty list
    // gives an empty string.
    uniString::utf8 xml;
    for (const auto &text : record.texts)
        xml += textElement(name, text);
    return xml;
}

uniString::utf8 toXml(const uniString::utf8 &name, const genreList_t &record)
{
    uniString::utf8 xml;
    // The code becomes the v1 attribute and is left out when empty: "(17)Rock" under TCON gives
    // <TCON v1="17">Rock</TCON>.
    for (const auto &genre : record.genres)
        xml += textElement(name, genre.text, {{"v1", genre.genreCode}});
    return xml;
}

// --- valueText ---

uniString::utf8 valueText(const timestamp_t &record)
{
    // The separator written before each field, in the row order of timestampFields. Year 2004 and
    // month 05 give "2004-05".
    static const char *const leaders[] = {"", "-", "-", "T", ":", ":"};
    uniString::utf8 text;
    size_t index = 0;
    for (const timestampField &f : timestampFields) {
        const uniString::utf8 &part = record.*f.field;
        // Stops at the first gap, so a day without a month is not shown as if it were the month.
        if (part.empty())
            break;
        text += leaders[index++] + part;
    }
    return text;
}

uniString::utf8 valueText(const userText_t &record) { return record.value; }
uniString::utf8 valueText(const object_t &record) { return record.data; }
uniString::utf8 valueText(const numberPair_t &record) { return record.value; }
uniString::utf8 valueText(const userValue_t &record) { return record.value; }
uniString::utf8 valueText(const text_t &record) { return record.value; }
uniString::utf8 valueText(const typedObject_t &record) { return record.data; }
uniString::utf8 valueText(const languageText_t &record) { return record.value; }
// The rating stands for the whole record; email and counter appear only in the XML.
uniString::utf8 valueText(const popularity_t &record) { return record.rating; }
uniString::utf8 valueText(const optionalText_t &record) { return record.value; }
uniString::utf8 valueText(const optionalValue_t &record) { return record.value; }
uniString::utf8 valueText(const languageValue_t &record) { return record.value; }

uniString::utf8 valueText(const textList_t &record)
{
    return record.texts.empty() ? uniString::utf8() : record.texts.front();
}

uniString::utf8 valueText(const genreList_t &record)
{
    // The first code found wins, even if an earlier genre has only a name. A list with names alone
    // gives an empty string.
    for (const auto &genre : record.genres)
        if (!genre.genreCode.empty())
            return genre.genreCode;
    return {};
}

} // namespace ID3V2
