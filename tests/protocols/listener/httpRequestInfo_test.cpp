// The request record's own parsers: the request line, and the reader of the
// header lines and a POST's body, fed whole, byte by byte and split at every
// offset. Reading from a socket is tested with the connection handler.
#include "protocols/listener/httpRequestInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uniString::utf8;
using readStatus = httpRequestInfo::readStatus;

namespace {

// The name becomes the test's suffix through INSTANTIATE_TEST_SUITE_P, so it must be unique in the
// table and use only letters, digits or underscores. The fields after parses are compared only for
// lines that parse, which is why the refused rows leave them empty.
struct requestLineCase {
    const char *name;
    std::string line;
    bool parses;
    std::string method, url, protocolVersion, protocol, version;
    textMap query;
};

// The rows fix an order of steps: the target is cut at its first question mark, the query at each
// ampersand, each piece at its first equals sign, and only then are escapes decoded. So n%3D=v%26w
// gives the name "n=" with the value "v&w"; decoding first would turn the escaped ampersand into a
// separator and split the value.
const requestLineCase requestLineCases[] = {
    {"Plain", "GET /index.html HTTP/1.1", true, "GET", "/index.html", "HTTP/1.1", "HTTP", "1.1", {}},
    {"RunsOfSpaces", "GET    /a   HTTP/1.0", true, "GET", "/a", "HTTP/1.0", "HTTP", "1.0", {}},
    {"EscapesAndQuery", "GET /a%20b?x=1&y&z=%41 HTTP/1.1", true, "GET", "/a b", "HTTP/1.1", "HTTP", "1.1",
     {{"x", "1"}, {"y", ""}, {"z", "A"}}},
    {"RepeatedNameKeepsLast", "GET /a?sid=1&sid=2 HTTP/1.1", true, "GET", "/a", "HTTP/1.1", "HTTP", "1.1",
     {{"sid", "2"}}},
    {"PlusStaysPlus", "GET /a+b?q=a+b HTTP/1.1", true, "GET", "/a+b", "HTTP/1.1", "HTTP", "1.1", {{"q", "a+b"}}},
    {"EmptyPiecesDropped", "GET /a?&&b=1& HTTP/1.1", true, "GET", "/a", "HTTP/1.1", "HTTP", "1.1", {{"b", "1"}}},
    {"EmptyNameKept", "GET /a?=v HTTP/1.1", true, "GET", "/a", "HTTP/1.1", "HTTP", "1.1", {{"", "v"}}},
    {"EscapedNameAndValue", "GET /a?n%3D=v%26w HTTP/1.1", true, "GET", "/a", "HTTP/1.1", "HTTP", "1.1",
     {{"n=", "v&w"}}},
    {"ValueWithEquals", "GET /a?a=b=c HTTP/1.1", true, "GET", "/a", "HTTP/1.1", "HTTP", "1.1", {{"a", "b=c"}}},
    {"IncompleteEscapeAsTyped", "GET /%4?x=%4G HTTP/1.1", true, "GET", "/%4", "HTTP/1.1", "HTTP", "1.1",
     {{"x", "%4G"}}},
    {"OnlyTheFirstQuestionMark", "GET /a?x=1?2 HTTP/1.1", true, "GET", "/a", "HTTP/1.1", "HTTP", "1.1",
     {{"x", "1?2"}}},
    {"PostAndEmptyVersion", "POST /admin.cgi HTTP/", true, "POST", "/admin.cgi", "HTTP/", "HTTP", "", {}},
    {"VersionAfterFirstSlash", "GET / ICY/1/0", true, "GET", "/", "ICY/1/0", "ICY", "1/0", {}},
    {"TwoWords", "GET /", false, "", "", "", "", "", {}},
    {"FourWords", "GET /a b HTTP/1.1", false, "", "", "", "", "", {}},
    {"ThirdWordWithoutSlash", "GET / HTTP1.1", false, "", "", "", "", "", {}},
    {"Empty", "", false, "", "", "", "", "", {}},
    {"TabIsNoSeparator", "GET\t/\tHTTP/1.1", false, "", "", "", "", "", {}},
};

class requestLine : public testing::TestWithParam<requestLineCase> {};

TEST_P(requestLine, ParsesIntoTheRecord)
{
    const requestLineCase &c = GetParam();
    httpRequestInfo request;
    const auto status = request.parseRequestLine(c.line);
    // Both sides are compared as booleans, so a refused row passes with any status other than
    // parsed; the table does not tell the kinds of refusal apart.
    ASSERT_EQ(status == httpRequestInfo::requestLineStatus::parsed, c.parses);
    if (!c.parses)
        return;
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.url, utf8(c.url));
    EXPECT_EQ(request.protocolVersion, c.protocolVersion);
    EXPECT_EQ(request.protocol, c.protocol);
    EXPECT_EQ(request.version, c.version);
    EXPECT_EQ(request.queryParams, c.query);
}

INSTANTIATE_TEST_SUITE_P(table, requestLine, testing::ValuesIn(requestLineCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The values are set by position, so reordering the members of readLimits would silently change
// them. A line may have 2048 bytes with its line end, and the head 32768, which is sixteen such
// lines.
const httpRequestInfo::readLimits defaultLimits{2048, 100, 16 * 2048, 2048};

// Feeds the lines as one block; the status where the reader stopped.
readStatus feedLines(httpRequestInfo &request, const std::vector<std::string> &lines,
                     const httpRequestInfo::readLimits &limits = defaultLimits)
{
    std::string block;
    for (const std::string &line : lines)
        block += line;
    size_t used = 0;
    // The count of used bytes is dropped here; readerPieces is the test that checks it. The
    // reader's progress lives in the request, so a test may call this again on the same record to
    // go on where the last block ended.
    return request.takeBytes(reinterpret_cast<const unsigned char *>(block.data()), block.size(), limits, used);
}

TEST(headerLines, NamesAreTrimmedAndLowerCasedValuesTrimmedLaterFieldReplaces)
{
    httpRequestInfo request;
    request.beginReading(false);
    // Only the first colon separates name from value, so "HOST: a:8000" keeps its port. Names are
    // lower-cased before they are stored, which makes the third line replace the first although
    // their spelling differs.
    EXPECT_EQ(feedLines(request, {"  User-Agent :  Player 1 \r\n", "HOST: a:8000\r\n", "user-agent: Player 2\r\n",
                                  "\r\n"}),
              readStatus::done);
    EXPECT_EQ(request.headers, (textMap{{"host", "a:8000"}, {"user-agent", "Player 2"}}));
}

TEST(headerLines, ABlankLineOrALineOfSpacesEndsAGet)
{
    for (const char *blank : {"\r\n", "\n", "   \r\n", "\t\n"}) {
        httpRequestInfo request;
        request.beginReading(false);
        EXPECT_EQ(feedLines(request, {"A: 1\r\n", blank}), readStatus::done) << blank;
    }
}

TEST(headerLines, ALineWithoutColonIsRefusedInAGetAndTakenWholeInAPost)
{
    httpRequestInfo get;
    get.beginReading(false);
    // The refused line is kept with its line end and its original case, not in the trimmed form
    // used for headers.
    EXPECT_EQ(feedLines(get, {"No Colon Here\r\n"}), readStatus::badHeader);
    EXPECT_EQ(get.refusedLine(), utf8("No Colon Here\r\n"));

    httpRequestInfo post;
    post.beginReading(true);
    // The status is needLine because no blank line has ended the head yet. The trimmed line serves
    // twice: lower-cased as the name, and in its own case as the value.
    EXPECT_EQ(feedLines(post, {"  No Colon Here \r\n"}), readStatus::needLine);
    EXPECT_EQ(post.headers, (textMap{{"no colon here", "No Colon Here"}}));
}

TEST(headerLines, AnEmptyNameIsRefusedInGetAndPost)
{
    for (const bool isPost : {false, true}) {
        httpRequestInfo request;
        request.beginReading(isPost);
        // A POST accepts a line with no colon, but not one whose name is empty once trimmed.
        EXPECT_EQ(feedLines(request, {" : value\r\n"}), readStatus::badHeader) << isPost;
    }
}

// Every line counts, one name sent over and over too.
TEST(headerLines, TheLineLimitIsTestedBeforeEveryLineTheBlankOneIncluded)
{
    httpRequestInfo::readLimits two = defaultLimits;
    // With a limit of 2, two lines are taken and the third is refused before it is looked at, even
    // if it is the blank one. A head that is to finish can therefore hold one header fewer than
    // the limit.
    two.lines = 2;
    for (const auto &lines : {std::vector<std::string>{"A: 1\r\n", "B: 2\r\n", "A: 3\r\n"},
                              std::vector<std::string>{"A: 1\r\n", "B: 2\r\n", "\r\n"},
                              std::vector<std::string>{"A: 1\r\n", "A: 2\r\n", "\r\n"}}) {
        httpRequestInfo request;
        request.beginReading(false);
        EXPECT_EQ(feedLines(request, lines, two), readStatus::tooManyHeaders) << lines[1];
    }
    httpRequestInfo within;
    within.beginReading(false);
    EXPECT_EQ(feedLines(within, {"A: 1\r\n", "\r\n"}, two), readStatus::done);

    httpRequestInfo repeated;
    repeated.beginReading(false);
    // The map never grows past one entry here, so a limit on its size would not stop this sender.
    // The lines are 11 bytes each, so a hundred of them make 1100 bytes and the line count trips
    // long before the head limit.
    EXPECT_EQ(feedLines(repeated, std::vector<std::string>(5000, "X-Same: 1\r\n")), readStatus::tooManyHeaders);
    EXPECT_EQ(repeated.headers.size(), 1u);
}

TEST(headerLines, ALineOverTheLineLimitAndAHeadOverTheHeadLimitAreRefused)
{
    const std::string atLimit = "X: " + std::string(2048 - 5, 'v') + "\r\n";   // 2048 bytes
    httpRequestInfo taken;
    taken.beginReading(false);
    EXPECT_EQ(feedLines(taken, {atLimit, "\r\n"}), readStatus::done);

    httpRequestInfo tooLong;
    tooLong.beginReading(false);
    // One more byte in the name makes 2049, so the line end counts towards the limit.
    EXPECT_EQ(feedLines(tooLong, {"X" + atLimit}), readStatus::lineTooLong);

    // Sixteen lines of the longest length fill the head; one byte more is too much.
    httpRequestInfo full;
    full.beginReading(false);
    std::vector<std::string> lines;
    // Each line is 4 bytes of name, colon and space, 2042 of value and 2 of line end: 2048 in all,
    // and 16 * 2048 is exactly the head limit. The names repeat after ten lines, which shows that
    // replaced fields still use up the head.
    for (int i = 0; i < 16; ++i)
        lines.push_back("X" + std::to_string(i % 10) + ": " + std::string(2042, 'v') + "\r\n");
    EXPECT_EQ(feedLines(full, lines), readStatus::needLine);
    // The head's byte count carries over from the previous call, and the closing blank line is
    // counted too, so the result is headTooLarge and not done.
    EXPECT_EQ(feedLines(full, {"\r\n"}), readStatus::headTooLarge);
}



// A request and what follows it on the connection, read in any pieces: the
// same record, and the reader stops right after the request.
struct pieceCase {
    const char *name;
    bool isPost;
    // Exactly the bytes the reader must consume: the test takes this text's size as the expected
    // count.
    std::string request;
    textMap headers;
    std::string body;
};

// The rows cover the different ends of a request: a blank line for a GET, and for a POST the
// announced length, a line feed in the body, or a line of spaces that leaves no body at all.
const pieceCase pieceCases[] = {
    {"Get", false, "Host: a\r\nUser-Agent: P\r\n\r\n", {{"host", "a"}, {"user-agent", "P"}}, ""},
    {"GetLf", false, "A: 1\n\n", {{"a", "1"}}, ""},
    {"PostByLength", true, "Content-Length: 5\r\n\r\nhello", {{"content-length", "5"}}, "hello"},
    {"PostByLine", true, "A: 1\r\n\r\nx=1\r\n", {{"a", "1"}}, "x=1\r\n"},
    {"PostEndsWithBlanks", true, "A: 1\r\n  \r\n", {{"a", "1"}}, ""},
};

class readerPieces : public testing::TestWithParam<pieceCase> {};

TEST_P(readerPieces, WholeByteByByteAndSplitAtEveryOffset)
{
    const pieceCase &c = GetParam();
    // A second request follows directly, so a reader that takes too much shows up in the byte
    // count or in the body.
    const std::string input = c.request + "NEXT /more HTTP/1.1\r\n\r\n";
    std::vector<std::vector<std::string>> feedings{{input}};
    feedings.emplace_back();
    for (const char byte : input)
        feedings.back().emplace_back(1, byte);
    // Offsets run from 1 to size - 1, so neither piece is empty, and some splits fall between a
    // carriage return and its line feed or inside the bytes after the request.
    for (size_t at = 1; at < input.size(); ++at)
        feedings.push_back({input.substr(0, at), input.substr(at)});
    for (const auto &pieces : feedings) {
        SCOPED_TRACE(testing::Message() << pieces.size() << " pieces, first of " << pieces[0].size() << " bytes");
        httpRequestInfo request;
        request.beginReading(c.isPost);
        readStatus status = readStatus::needLine;
        size_t taken = 0;
        for (const std::string &piece : pieces) {
            size_t used = 0;
            status = request.takeBytes(reinterpret_cast<const unsigned char *>(piece.data()), piece.size(),
                                       defaultLimits, used);
            taken += used;
            // This must come before the check below, because the piece in which the request ends
            // may be used only in part. For "GetLf" split at 3, the first piece gives 3 bytes and
            // the second 3 more, and the rest of it stays unread.
            if (status == readStatus::done)
                break;
            // Until the request is complete the reader takes every byte and keeps unfinished lines
            // itself, so a caller never has to feed bytes again.
            ASSERT_EQ(used, piece.size());
        }
        ASSERT_EQ(status, readStatus::done);
        EXPECT_EQ(taken, c.request.size()) << "the bytes after the request are left";
        EXPECT_EQ(request.headers, c.headers);
        EXPECT_EQ(request.body, utf8(c.body));
    }
}

INSTANTIATE_TEST_SUITE_P(table, readerPieces, testing::ValuesIn(pieceCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(postBody, ABareLineEndAnnouncesTheBodyALineOfSpacesEndsTheRequest)
{
    // In a POST the two kinds of blank line differ, while in a GET both end the request.
    for (const char *end : {"\r\n", "\n"}) {
        httpRequestInfo request;
        request.beginReading(true);
        EXPECT_EQ(feedLines(request, {"A: 1\r\n", end}), readStatus::needBody) << end;
    }
    httpRequestInfo spaces;
    spaces.beginReading(true);
    EXPECT_EQ(feedLines(spaces, {"A: 1\r\n", "  \r\n"}), readStatus::done);
    EXPECT_TRUE(spaces.body.empty());
}

// Feeds body bytes; returns the first status that is not needBody, or
// needBody when all were taken.
readStatus feedBody(httpRequestInfo &request, const std::string &bytes, size_t limit = 2048)
{
    httpRequestInfo::readLimits limits = defaultLimits;
    limits.bodyBytes = limit;
    // The same entry point serves header and body bytes; the state kept in the request decides
    // which they are.
    return feedLines(request, {bytes}, limits);
}

httpRequestInfo postAwaitingBody(const std::vector<std::string> &headerLines)
{
    httpRequestInfo request;
    request.beginReading(true);
    std::vector<std::string> lines = headerLines;
    lines.push_back("\r\n");
    // A function that returns a value cannot use ASSERT_EQ, so a wrong status is reported here and
    // the test goes on. The headers passed in must not announce a length of 0, since that gives
    // done at the blank line.
    EXPECT_EQ(feedLines(request, lines), readStatus::needBody);
    return request;
}

TEST(postBody, EndsAtItsLineFeedWithTheLineEndKept)
{
    httpRequestInfo request = postAwaitingBody({"Content-Type: x\r\n"});
    EXPECT_EQ(feedBody(request, "a=1&b=2\r\n"), readStatus::done);
    EXPECT_EQ(request.body, utf8("a=1&b=2\r\n"));
}

TEST(postBody, EndsAfterContentLengthBytesOrAtAnEarlierLineFeed)
{
    httpRequestInfo exact = postAwaitingBody({"Content-Length: 5\r\n"});
    EXPECT_EQ(feedBody(exact, "hello"), readStatus::done);
    EXPECT_EQ(exact.body, utf8("hello"));

    httpRequestInfo early = postAwaitingBody({"Content-Length: 10\r\n"});
    EXPECT_EQ(feedBody(early, "ab\n"), readStatus::done);
    EXPECT_EQ(early.body, utf8("ab\n"));

    // With a length, a pause is no end.
    httpRequestInfo paused = postAwaitingBody({"Content-Length: 10\r\n"});
    // Three of ten bytes have come, so the pause reported next must not complete the body.
    EXPECT_EQ(feedBody(paused, "abc"), readStatus::needBody);
    EXPECT_EQ(paused.noMoreBytesNow(), readStatus::needBody);
}

TEST(postBody, ZeroContentLengthEndsAtTheBlankLine)
{
    httpRequestInfo request;
    request.beginReading(true);
    // The status goes straight to done without needBody; otherwise the caller would wait for a
    // body that never comes.
    EXPECT_EQ(feedLines(request, {"Content-Length: 0\r\n", "\r\n"}), readStatus::done);
    EXPECT_TRUE(request.body.empty());
}

TEST(postBody, WithoutLengthOrLineFeedItEndsWhenNoMoreBytesWaitOnceItBegan)
{
    // A length that is no number or is negative counts as no length at all.
    for (const char *length : {"X-None: 1\r\n", "Content-Length: abc\r\n", "Content-Length: -3\r\n"}) {
        httpRequestInfo request = postAwaitingBody({length});
        // Before the first body byte a pause proves nothing, as the body may still be on its way.
        // Once "abc" has arrived, the same call ends the request.
        EXPECT_EQ(request.noMoreBytesNow(), readStatus::needBody) << length;
        EXPECT_EQ(feedBody(request, "abc"), readStatus::needBody) << length;
        EXPECT_EQ(request.noMoreBytesNow(), readStatus::done) << length;
        EXPECT_EQ(request.body, utf8("abc")) << length;
    }
}

TEST(postBody, ALineLongerThanTheLimitIsRefused)
{
    httpRequestInfo request = postAwaitingBody({"Content-Length: 5000\r\n"});
    // The announced 5000 is not refused by itself; the bytes that really arrive are counted. Eight
    // fill the limit of 8 and the ninth goes over it.
    EXPECT_EQ(feedBody(request, std::string(8, 'x'), 8), readStatus::needBody);
    EXPECT_EQ(feedBody(request, "x", 8), readStatus::bodyTooLarge);
}

TEST(safeTexts, LogTextShowsControlBytesAsEscapes)
{
    // The last two bytes are one UTF-8 character and pass through unchanged, while tab and 0x7F
    // are escaped like the other control bytes.
    EXPECT_EQ(logSafeText(utf8("a\r\nb\tc\x01\x7F\xC3\xA9")), utf8("a%0D%0Ab%09c%01%7F\xC3\xA9"));
    EXPECT_EQ(logSafeText(std::string("plain")), utf8("plain"));
}

TEST(safeTexts, HeaderTextLosesCarriageReturnLineFeedAndNul)
{
    // The explicit length of 8 is needed because the literal holds a NUL, at which the string
    // would otherwise end. The tab is expected to stay.
    const std::string withNul("a\r\nb\0c\td", 8);
    EXPECT_EQ(headerSafeText(utf8(withNul)), utf8("abc\td"));
}

} // namespace
