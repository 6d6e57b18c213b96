// The request record's own parsers: the request line, and the header and body
// rules line by line. Reading whole header blocks from a socket (whole, byte
// by byte, split at every offset) is tested with the connection handler.
#include "protocols/listener/httpRequestInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using uniString::utf8;
using readStatus = httpRequestInfo::readStatus;

namespace {

struct requestLineCase {
    const char *name;
    std::string line;
    bool parses;
    std::string method, url, protocolVersion, protocol, version;
    textMap query;
};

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

// Feeds lines until one does not ask for another; returns that status.
readStatus feedLines(httpRequestInfo &request, const std::vector<std::string> &lines, size_t maxNames = 100)
{
    readStatus status = readStatus::needLine;
    for (const std::string &line : lines) {
        status = request.takeHeaderLine(utf8(line), maxNames);
        if (status != readStatus::needLine)
            break;
    }
    return status;
}

TEST(headerLines, NamesAreTrimmedAndLowerCasedValuesTrimmedLaterFieldReplaces)
{
    httpRequestInfo request;
    request.beginReading(false);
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
    EXPECT_EQ(get.takeHeaderLine("No Colon Here\r\n", 100), readStatus::badHeader);

    httpRequestInfo post;
    post.beginReading(true);
    EXPECT_EQ(post.takeHeaderLine("  No Colon Here \r\n", 100), readStatus::needLine);
    EXPECT_EQ(post.headers, (textMap{{"no colon here", "No Colon Here"}}));
}

TEST(headerLines, AnEmptyNameIsRefusedInGetAndPost)
{
    for (const bool isPost : {false, true}) {
        httpRequestInfo request;
        request.beginReading(isPost);
        EXPECT_EQ(request.takeHeaderLine(" : value\r\n", 100), readStatus::badHeader) << isPost;
    }
}

TEST(headerLines, TheNameLimitIsTestedBeforeEveryLineTheBlankOneIncluded)
{
    httpRequestInfo request;
    request.beginReading(false);
    EXPECT_EQ(feedLines(request, {"A: 1\r\n", "B: 2\r\n", "A: 3\r\n"}, 2), readStatus::tooManyHeaders);

    httpRequestInfo full;
    full.beginReading(false);
    EXPECT_EQ(feedLines(full, {"A: 1\r\n", "B: 2\r\n", "\r\n"}, 2), readStatus::tooManyHeaders);

    httpRequestInfo repeated;
    repeated.beginReading(false);
    EXPECT_EQ(feedLines(repeated, {"A: 1\r\n", "A: 2\r\n", "A: 3\r\n", "\r\n"}, 2), readStatus::done);
}

TEST(postBody, ABareLineEndAnnouncesTheBodyALineOfSpacesEndsTheRequest)
{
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
    for (const unsigned char byte : bytes) {
        const readStatus status = request.takeBodyByte(byte, limit);
        if (status != readStatus::needBody)
            return status;
    }
    return readStatus::needBody;
}

httpRequestInfo postAwaitingBody(const std::vector<std::string> &headerLines)
{
    httpRequestInfo request;
    request.beginReading(true);
    std::vector<std::string> lines = headerLines;
    lines.push_back("\r\n");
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
    EXPECT_EQ(feedBody(paused, "abc"), readStatus::needBody);
    EXPECT_EQ(paused.noMoreBytesNow(), readStatus::needBody);
}

TEST(postBody, ZeroContentLengthEndsAtTheBlankLine)
{
    httpRequestInfo request;
    request.beginReading(true);
    EXPECT_EQ(feedLines(request, {"Content-Length: 0\r\n", "\r\n"}), readStatus::done);
    EXPECT_TRUE(request.body.empty());
}

TEST(postBody, WithoutLengthOrLineFeedItEndsWhenNoMoreBytesWaitOnceItBegan)
{
    for (const char *length : {"X-None: 1\r\n", "Content-Length: abc\r\n", "Content-Length: -3\r\n"}) {
        httpRequestInfo request = postAwaitingBody({length});
        EXPECT_EQ(request.noMoreBytesNow(), readStatus::needBody) << length;
        EXPECT_EQ(feedBody(request, "abc"), readStatus::needBody) << length;
        EXPECT_EQ(request.noMoreBytesNow(), readStatus::done) << length;
        EXPECT_EQ(request.body, utf8("abc")) << length;
    }
}

TEST(postBody, ALineLongerThanTheLimitIsRefused)
{
    httpRequestInfo request = postAwaitingBody({"Content-Length: 5000\r\n"});
    EXPECT_EQ(feedBody(request, std::string(8, 'x'), 8), readStatus::needBody);
    EXPECT_EQ(feedBody(request, "x", 8), readStatus::bodyTooLarge);
}

TEST(safeTexts, LogTextShowsControlBytesAsEscapes)
{
    EXPECT_EQ(logSafeText(utf8("a\r\nb\tc\x01\x7F\xC3\xA9")), utf8("a%0D%0Ab%09c%01%7F\xC3\xA9"));
    EXPECT_EQ(logSafeText(std::string("plain")), utf8("plain"));
}

TEST(safeTexts, HeaderTextLosesCarriageReturnLineFeedAndNul)
{
    const std::string withNul("a\r\nb\0c\td", 8);
    EXPECT_EQ(headerSafeText(utf8(withNul)), utf8("abc\td"));
}

} // namespace
