/*
 * Checks percent-escaping and its reversal, the splitting and joining of query strings, and the
 * URL text that urlComponents builds from its fields. Tables fix the exact output, and round trips
 * show that the escaped set is wide enough to get the input back. The fields hold plain text, and
 * escaping happens when the text is asked for, with a different set of kept characters for path,
 * user info and query.
 */
#include "platform/urlComponents.h"

#include <gtest/gtest.h>

using uniString::utf8;

namespace {

std::string bytes(const utf8 &text)
{
    return uniString::toStdString(text);
}

TEST(UrlEncode, Table)
{
    // A space becomes %20 and not a plus sign, hex digits are upper case, and multi-byte
    // characters are escaped byte by byte.
    struct { std::string in, out; } cases[] = {
        {"a b/d~", "a%20b%2Fd~"},
        {"\xC3\xA9", "%C3%A9"},
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"!*'()+\r\n", "%21%2A%27%28%29%2B%0D%0A"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(urlEncode(utf8(c.in)), c.out) << c.in;
}

TEST(UrlEncode, Rfc2396EscapesOnlyExcludedAndReserved)
{
    EXPECT_EQ(urlEncodeRFC2396("a b;/?:@&=+$,<>#%{}|\\^[]`\"-_.!~*'()"),
              "a%20b%3B%2F%3F%3A%40%26%3D%2B%24%2C%3C%3E%23%25%7B%7D%7C%5C%5E%5B%5D%60%22-_.!~*'()");
    // Unlike urlEncode, this variant lets control and high bytes through unchanged.
    EXPECT_EQ(urlEncodeRFC2396("\x01\xE9"), "\x01\xE9");
}

TEST(UrlDecode, LenientTable)
{
    // A broken escape stays as text and decoding goes on behind it: in %4G%41 just the last three
    // characters become A. In %%41 the second percent sign no longer starts an escape, so nothing
    // changes. A plus sign stays a plus sign.
    struct { std::string in, out; } cases[] = {
        {"a%20b", "a b"},
        {"%41%4a", "AJ"},
        {"%4", "%4"},
        {"%", "%"},
        {"%4G%41", "%4GA"},
        {"%%41", "%%41"},
        {"a+b", "a+b"},
        {"%e9%C3%a9", "\xE9\xC3\xA9"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bytes(urlDecode(c.in)), c.out) << c.in;
}

TEST(UrlDecode, EncodeThenDecodeGivesEveryByteBack)
{
    std::string all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);
    EXPECT_EQ(bytes(urlDecode(urlEncode(utf8(all)))), all);
    // Works although this encoder leaves many bytes raw, because it does escape the percent sign
    // itself.
    EXPECT_EQ(bytes(urlDecode(utf8(urlEncodeRFC2396(all)))), all);
}

TEST(UrlDecode, StrictTable)
{
    // The strict form also turns a plus sign into a space, which the lenient one does not.
    EXPECT_EQ(urlDecodeStrict("a+b%41"), "a bA");
    // Positions count from zero and name the offending character; for a cut-off escape that is the
    // length of the text, so ab% reports 3.
    struct { std::string in, message; } failures[] = {
        {"%4G", "Bad data encoding. Expected hex digit at position 2"},
        {"x%G1", "Bad data encoding. Expected hex digit at position 2"},
        {"ab%", "Bad data encoding. Incomplete escape sequence at position 3"},
        {"ab%4", "Bad data encoding. Incomplete escape sequence at position 4"},
    };
    for (const auto &f : failures) {
        try {
            urlDecodeStrict(f.in);
            ADD_FAILURE() << f.in << " did not throw";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(e.what(), f.message) << f.in;
        }
    }
}

TEST(QueryString, ParseTable)
{
    typedef std::vector<std::pair<std::string, std::string>> plain;
    // Text is split at & and then at the first =, and decoded afterwards, so x%3Dy yields a value
    // containing = without being split. An empty piece gives an empty pair, except after a final
    // &: a=1& has one pair, while a=1&&b has three.
    struct { std::string in; plain out; } cases[] = {
        {"a=1&b&d=x%3Dy", {{"a", "1"}, {"b", ""}, {"d", "x=y"}}},
        {"a=1&&b", {{"a", "1"}, {"", ""}, {"b", ""}}},
        {"a=1&", {{"a", "1"}}},
        {"", {}},
        {"a=b=e", {{"a", "b=e"}}},
        {"&", {{"", ""}}},
        {"=v", {{"", "v"}}},
        {"n%20m=a+b%2", {{"n m", "a+b%2"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The old entry must vanish, as parsing replaces the list; the same holds for queryToList
        // below.
        queryPairs decoded = {{"stale", "entry"}};
        parseQueryString(c.in, decoded);
        plain asPlain;
        for (const auto &[name, value] : decoded)
            asPlain.emplace_back(bytes(name), bytes(value));
        EXPECT_EQ(asPlain, c.out);

        queryStringPairs viaList = {{"stale", "entry"}};
        queryToList(viaList, c.in);
        EXPECT_EQ(viaList, c.out);
        EXPECT_EQ(parseQueryString(c.in), decoded);
    }
}

TEST(QueryString, EncodeTable)
{
    // A pair with an empty value is written as its name alone, without =, so a pair empty on both
    // sides leaves nothing but the separator.
    struct { queryPairs in; std::string out; } cases[] = {
        {{{"q", "a&b"}, {"flag", ""}}, "q=a%26b&flag"},
        {{}, ""},
        {{{"", ""}, {"x", "1"}}, "&x=1"},
        {{{"t", "a b=c?/"}}, "t=a%20b%3Dc%3F%2F"},
        // Line breaks, other control bytes and high bytes never go out raw.
        {{{"v", "x\r\nHost: y"}}, "v=x%0D%0AHost%3A%20y"},
        {{{"n\t", "\x7F\xC3\xA9"}}, "n%09=%7F%C3%A9"},
        {{{"keep", "-_.!~*'()"}}, "keep=-_.!~*'()"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encodeQuery(c.in), c.out);
}

TEST(QueryString, EncodeThenParseGivesThePairsBack)
{
    // Names and values contain the separators themselves. They survive because 1&2 goes out as
    // 1%262 and cannot be mistaken for a pair boundary.
    const queryPairs pairs = {{"a b", "1&2"}, {"=", "%"}, {"\xE9", "\r\n"}, {"flag", ""}};
    EXPECT_EQ(parseQueryString(encodeQuery(pairs)), pairs);
}

// The byte-by-byte keep sets of the three escaping places.
TEST(UrlComponents, KeepSets)
{
    const std::string kept2396 = "abcxyzABCXYZ0189-_.!~*'()";
    urlComponents url("h", "", utf8(kept2396 + "/;:@&=+$,"));
    EXPECT_EQ(url.encodedPathAndQuery(), kept2396 + "/;:@&=+$,");
    url.setPath(" ?#%\"<>[]\\^`{}|\x01\xFF");
    EXPECT_EQ(url.encodedPathAndQuery(), "%20%3F%23%25%22%3C%3E%5B%5D%5C%5E%60%7B%7D%7C%01%FF");

    urlComponents::authority who("h", "", utf8(kept2396 + ";:&=+$,"));
    urlComponents withUser("http", who, "", {});
    EXPECT_EQ(withUser.authorityText(), kept2396 + ";:&=+$,@h");
    // Changing the field is enough, since authorityText escapes anew. Here / ? and @ are escaped
    // because raw they would end the user info or the authority.
    withUser.m_authority.m_userInfo = "a/b@c?d e";
    EXPECT_EQ(withUser.authorityText(), "a%2Fb%40c%3Fd%20e@h");

    EXPECT_EQ(encodeQuery({{kept2396, ";/?:@&=+$,"}}), kept2396 + "=%3B%2F%3F%3A%40%26%3D%2B%24%2C");
}

TEST(UrlComponents, WholeUrlText)
{
    urlComponents url("example.org", "8000", "/a b");
    url.m_query.emplace_back("x", "1");
    EXPECT_EQ(url.toString(), "http://example.org:8000/a%20b?x=1");
    EXPECT_EQ(url.encodedPathAndQuery(), "/a%20b?x=1");

    urlComponents noPort("example.org", "", "/");
    // An empty port drops its colon too.
    EXPECT_EQ(noPort.toString(), "http://example.org/");

    // The host is written as it stands, high bytes included, while user info, path and query are
    // escaped.
    urlComponents withUser("https", urlComponents::authority("h\xC3\xA9", "81", "me you"), "/p", {{"k", "v w"}});
    EXPECT_EQ(withUser.toString(), "https://me%20you@h\xC3\xA9:81/p?k=v%20w");

    const urlComponents copy = withUser;
    EXPECT_EQ(copy.toString(), withUser.toString());

    // Braces are needed: with parentheses this line would declare a function. Unlike the short
    // constructor, this one puts in no http.
    const urlComponents empty{std::string(), urlComponents::authority(), utf8(), queryPairs()};
    EXPECT_EQ(empty.m_scheme, "");
    EXPECT_EQ(empty.toString(), "://");
}

} // namespace
