// The directory client's response reader: each response of the table is fed
// whole, byte by byte and split at every offset, and must come out the same
// each time; then the error texts and the bytes a finished response leaves.
#include "yp/webClientResponseReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using reader = webClientResponseReader;
using outcome = reader::outcome;
using failure = reader::failure;

// What a read came to, in one comparable record.
struct summary {
    outcome result = outcome::needMore;
    failure why = failure::none;
    int code = 0;
    std::string reason;
    std::string headers;    // "name=value;" in name order
    std::string trailers;
    std::string body;
    size_t consumed = 0;

    bool operator==(const summary &) const = default;
};

std::ostream &operator<<(std::ostream &out, const summary &s)
{
    return out << "result=" << int(s.result) << " why=" << int(s.why) << " code=" << s.code << " reason=" << s.reason
               << " headers=" << s.headers << " trailers=" << s.trailers << " body=" << s.body
               << " consumed=" << s.consumed;
}

std::string fields(const webClientResponse::fieldMap &map)
{
    std::string text;
    for (const auto &[name, value] : map)
        text += uniString::toStdString(name) + "=" + uniString::toStdString(value) + ";";
    return text;
}

// Feeds the input in pieces cut at the given offsets; closes at the end when
// asked and the reader still wants more.
summary read(const std::string &input, const std::vector<size_t> &cuts, bool closeAtEnd,
             const reader::limits &bounds)
{
    // A fresh reader for each call, so no state passes from one way of cutting to the next.
    reader r("[YP2] ");
    r.start(bounds);
    summary s;
    size_t from = 0;
    // The input's end is added as the last cut: 20 bytes cut at 5 are fed as 0 to 5 and 5 to 20.
    std::vector<size_t> ends = cuts;
    ends.push_back(input.size());
    for (const size_t to : ends) {
        size_t used = 0;
        s.result = r.feed(reinterpret_cast<const uint8_t *>(input.data()) + from, to - from, used);
        s.consumed += used;
        // The next piece starts at the cut, not after the bytes taken. A reader that asked for
        // more yet left bytes behind would lose them, and consumed would come out short.
        from = to;
        if (s.result != outcome::needMore)
            break;
    }
    // A close is reported only to a reader that still waits. It turns a body without a length into
    // done, and a half-read head or counted body into a failure.
    if (s.result == outcome::needMore && closeAtEnd)
        s.result = r.peerClosed();
    const webClientResponse &resp = r.response();
    s.why = r.error();
    s.code = resp.code;
    s.reason = uniString::toStdString(resp.reason);
    s.headers = fields(resp.headers);
    s.trailers = fields(resp.trailers);
    s.body.assign(resp.body.begin(), resp.body.end());
    return s;
}

struct responseCase {
    const char *name;
    std::string input;
    bool closeAtEnd;
    summary expected;
    reader::limits bounds = {};
};

// Each row that uses this makes one bound tight and leaves the others out of reach, so the failure
// can come from that bound alone.
reader::limits small(size_t line, size_t headers, size_t head, size_t body)
{
    reader::limits l;
    l.maxLineBytes = line;
    l.maxHeaderLines = headers;
    l.maxHeadBytes = head;
    l.maxBodyBytes = body;
    return l;
}

// The argument order differs from the record's: trailers come last here so that rows without any
// can leave them out.
summary done(int code, const std::string &reason, const std::string &headers, const std::string &body,
             size_t consumed, const std::string &trailers = "")
{
    return {outcome::done, failure::none, code, reason, headers, trailers, body, consumed};
}

// code stays 0 when the status line itself is bad, and is 200 in the rows that fail after a good
// one.
summary failed(failure why, int code = 0)
{
    summary s;
    s.result = outcome::failed;
    s.why = why;
    s.code = code;
    return s;
}

// 17 bytes with its line end. It must stand above chunkedHead, which is built from it when the
// program starts.
const std::string okHead = "HTTP/1.1 200 OK\r\n";
const std::string chunkedHead = okHead + "Transfer-Encoding: chunked\r\n\r\n";

// A status that is not a number counts as 0 and makes the reader take the next line as the status
// line, hence the 18 bytes added in that row.
std::vector<responseCase> cases()
{
    const std::string fixed = okHead + "Content-Length: 5\r\n\r\nhello";
    // Two chunks of 4 and 2 bytes join to abcdef. The extension after the semicolon is dropped,
    // and so is the blank before the colon in X-Two. Names come out in lower case.
    const std::string chunked = chunkedHead + "4\r\nabcd\r\n2;name=value\r\nef\r\n0\r\nX-One: 1\r\nX-Two : two\r\n\r\n";
    // Neither a length nor chunks: the body runs until the peer closes. Without the close the same
    // bytes give needMore, with the body so far already in the record.
    const std::string untilClose = okHead + "Server: fake\r\n\r\npartial body";
    // Has no length either, but is done at the empty line, so nothing after the head is taken.
    const std::string redirect = "HTTP/1.1 302 Found\r\nLocation: http://other.example/\r\n\r\n";
    // The added numbers are bytes counted by hand. The chunk with an extension has a size line of
    // 6, data of 26 (hex 1a), a line end of 2, a last chunk of 3 and an empty line of 2, in all
    // 39. Two A lines of 6 and the 21 of the zero length case make 33. Under the limits, a status
    // line of 17 plus four headers of 5 is 37, over 30. Chunks of 6 and 5 make 11, over 10, and
    // fail at the second size line as badChunkSize, while a Content-Length of 11 fails as
    // bodyTooLarge.
    return {
        {"fixed length", fixed, false, done(200, "OK", "content-length=5;", "hello", fixed.size())},
        {"bytes after the body are not taken", fixed + "NEXT", false,
         done(200, "OK", "content-length=5;", "hello", fixed.size())},
        {"chunked with trailers", chunked, false,
         done(200, "OK", "transfer-encoding=chunked;", "abcdef", chunked.size(), "x-one=1;x-two=two;")},
        {"chunk size with extension", chunkedHead + "1a;x\r\n" + std::string(26, 'z') + "\r\n0\r\n\r\n", false,
         done(200, "OK", "transfer-encoding=chunked;", std::string(26, 'z'), chunkedHead.size() + 39)},
        {"until close", untilClose, true, done(200, "OK", "server=fake;", "partial body", untilClose.size())},
        {"until close still open", untilClose, false, {outcome::needMore, failure::none, 200, "OK", "server=fake;", "",
                                                       "partial body", untilClose.size()}},
        {"zero length", okHead + "Content-Length: 0\r\n\r\n", false,
         done(200, "OK", "content-length=0;", "", okHead.size() + 21)},
        {"line feeds alone end lines", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false,
         done(200, "OK", "content-length=2;", "hi", 37)},
        // A carriage return alone ends nothing: the status line runs on to
        // the first line feed.
        {"carriage return alone", "HTTP/1.1 200 OK\rContent-Length: 2\r\n\r\nhi", true,
         done(200, "OK\rContent-Length: 2", "", "hi", 39)},
        {"repeated header keeps the last", okHead + "A: 1\r\nA: 2\r\nContent-Length: 0\r\n\r\n", false,
         done(200, "OK", "a=2;content-length=0;", "", okHead.size() + 33)},
        {"status 0 is read again", "HTTP/1.1 abc def\r\n" + fixed, false,
         done(200, "OK", "content-length=5;", "hello", 18 + fixed.size())},
        {"redirect ends at its head", redirect + "body not read", false,
         done(302, "Found", "location=http://other.example/;", "", redirect.size())},
        {"status without reason", "HTTP/1.1 200\r\n\r\n", false, failed(failure::badStatusLine)},
        {"status without blank", "garbage\r\n", false, failed(failure::badStatusLine)},
        {"empty line for a status", "\r\nHTTP/1.1 200 OK\r\n", false, failed(failure::badStatusLine)},
        {"header without colon", okHead + "no colon here\r\n", false, failed(failure::badHeaderLine, 200)},
        {"empty header name", okHead + " : value\r\n", false, failed(failure::badHeaderName, 200)},
        {"too many headers", okHead + "A:1\r\nB:2\r\nC:3\r\nD:4\r\n", false, failed(failure::tooManyHeaders, 200),
         small(100, 2, 1000, 1000)},
        {"over-long line", okHead + "X-Long: " + std::string(40, 'x') + "\r\n", false,
         failed(failure::lineTooLong, 200), small(32, 100, 1000, 1000)},
        {"over-long line without its end", okHead + std::string(40, 'x'), false, failed(failure::lineTooLong, 200),
         small(32, 100, 1000, 1000)},
        {"over-large header block", okHead + "A:1\r\nB:2\r\nC:3\r\nD:4\r\n", false, failed(failure::headTooLarge, 200),
         small(100, 100, 30, 1000)},
        {"negative length", okHead + "Content-Length: -5\r\n\r\n", false, failed(failure::badContentLength, 200)},
        {"length with junk", okHead + "Content-Length: 5x\r\n\r\nhello", false,
         failed(failure::badContentLength, 200)},
        {"length beyond 64 bits", okHead + "Content-Length: 99999999999999999999\r\n\r\n", false,
         failed(failure::badContentLength, 200)},
        {"length over the cap", okHead + "Content-Length: 11\r\n\r\n", false, failed(failure::bodyTooLarge, 200),
         small(100, 100, 1000, 10)},
        {"body over the cap until close", okHead + "\r\n" + std::string(11, 'b'), true,
         failed(failure::bodyTooLarge, 200), small(100, 100, 1000, 10)},
        {"chunk size not hexadecimal", chunkedHead + "zz\r\n", false, failed(failure::badChunkSize, 200)},
        {"negative chunk size", chunkedHead + "-4\r\n", false, failed(failure::badChunkSize, 200)},
        {"empty chunk size", chunkedHead + "\r\n", false, failed(failure::badChunkSize, 200)},
        {"chunks over the cap", chunkedHead + "6\r\nabcdef\r\n5\r\n", false, failed(failure::badChunkSize, 200),
         small(100, 100, 1000, 10)},
        {"chunk terminator not empty", chunkedHead + "4\r\nabcdXX\r\n", false,
         failed(failure::badChunkTerminator, 200)},
        {"trailer without colon", chunkedHead + "0\r\nnot a trailer\r\n", false, failed(failure::badTrailerLine, 200)},
        {"trailer without value", chunkedHead + "0\r\nX-Empty:\r\n", false, failed(failure::badTrailer, 200)},
        {"closed in the head", okHead + "Content-Le", true, failed(failure::closedInLine, 200)},
        {"closed in a fixed body", okHead + "Content-Length: 5\r\n\r\nhel", true, failed(failure::closedInBody, 200)},
        {"closed in a chunk", chunkedHead + "4\r\nab", true, failed(failure::closedInBody, 200)},
    };
}

// Only the fields that a failure fixes are compared for failures: where it
// stopped inside the input differs with the cuts, and so may the partial record.
void expectSame(const summary &got, const summary &want)
{
    // Chosen by what is wanted: a read that fails where done was expected goes on to the full
    // comparison below and is shown there.
    if (want.result == outcome::failed) {
        EXPECT_EQ(got.result, outcome::failed) << got;
        EXPECT_EQ(got.why, want.why) << got;
        EXPECT_EQ(got.code, want.code) << got;
        return;
    }
    EXPECT_EQ(got, want);
}

// An input of n bytes is read n + 1 times: once whole, once in single bytes and once for each of
// the n - 1 places to cut it in two. That covers a cut between carriage return and line feed,
// inside a chunk size or inside a name, where the reader must carry its state over.
TEST(webClientResponseReader, EveryResponseReadsTheSameWholeByteByByteAndSplitAnywhere)
{
    for (const responseCase &c : cases()) {
        SCOPED_TRACE(c.name);
        {
            SCOPED_TRACE("whole");
            expectSame(read(c.input, {}, c.closeAtEnd, c.bounds), c.expected);
        }
        std::vector<size_t> everyByte;
        // Starts at 1 and stops before the end, as read adds the end itself; an input of 3 bytes
        // gives cuts 1 and 2 and so three pieces.
        for (size_t i = 1; i < c.input.size(); ++i)
            everyByte.push_back(i);
        {
            SCOPED_TRACE("byte by byte");
            expectSame(read(c.input, everyByte, c.closeAtEnd, c.bounds), c.expected);
        }
        for (size_t cut = 1; cut < c.input.size(); ++cut) {
            SCOPED_TRACE("split at " + std::to_string(cut));
            expectSame(read(c.input, {cut}, c.closeAtEnd, c.bounds), c.expected);
        }
    }
}

TEST(webClientResponseReader, FailuresNameWhatWentWrongAndSayHowToRetry)
{
    struct textCase {
        std::string input;
        bool closeAtEnd;
        std::string text;
        bool retryAtOnce;
    };
    // The prefix given to the reader ends in a blank and the texts go on with another, hence two
    // blanks. The control byte 1 is shown as %01. Bad chunk framing and early closes ask for a
    // retry at once, while malformed heads, lengths and trailers do not.
    const std::vector<textCase> texts = {
        {"HTTP/1.1 200\r\n", false, "[YP2]  Badly formed HTTP response [HTTP/1.1 200]", false},
        {okHead + "bad\x01line\r\n", false, "[YP2]  Badly formed HTTP header line [bad%01line]", false},
        {okHead + ":v\r\n", false, "[YP2]  Bad HTTP header string [:v]", false},
        {okHead + "Content-Length: 1e3\r\n\r\n", false, "[YP2]  Bad content length in response [1e3]", false},
        {chunkedHead + "g\r\n", false, "[YP2]  Bad content length in body chunk g", true},
        {chunkedHead + "1\r\nab\r\n", false, "[YP2]  chunk terminator was not empty.", true},
        {chunkedHead + "0\r\nnope\r\n", false, "[YP2]  Badly formed HTTP trailer line [nope]", false},
        {chunkedHead + "0\r\nX:\r\n", false, "[YP2]  Bad HTTP trailer string [X:]", false},
        {okHead, true, "[YP2]  Remote socket closed while waiting for data", true},
        {okHead + "Content-Length: 3\r\n\r\na", true, "[YP2]  Remote socket closed while waiting for stream data",
         true},
    };
    for (const textCase &t : texts) {
        SCOPED_TRACE(t.input);
        reader r("[YP2] ");
        r.start({});
        size_t used = 0;
        outcome result = r.feed(reinterpret_cast<const uint8_t *>(t.input.data()), t.input.size(), used);
        if (result == outcome::needMore && t.closeAtEnd)
            result = r.peerClosed();
        ASSERT_EQ(result, outcome::failed);
        EXPECT_EQ(r.errorText(), t.text);
        EXPECT_EQ(r.retryAtOnce(), t.retryAtOnce);
    }
}

TEST(webClientResponseReader, StartForgetsTheLastResponse)
{
    reader r("[YP2] ");
    r.start({});
    const std::string first = okHead + "A: 1\r\nContent-Length: 1\r\n\r\nx";
    size_t used = 0;
    ASSERT_EQ(r.feed(reinterpret_cast<const uint8_t *>(first.data()), first.size(), used), outcome::done);
    // A finished reader takes nothing more: it repeats done and writes 0 to used, which still held
    // the count of the first call. Bytes that follow stay with the caller.
    EXPECT_EQ(r.feed(reinterpret_cast<const uint8_t *>("more"), 4, used), outcome::done);
    EXPECT_EQ(used, 0u);
    // The same object is used again, so code, headers and body of the first response must be gone
    // and the reader back at the head.
    r.start({});
    EXPECT_EQ(r.response().code, 0);
    EXPECT_TRUE(r.response().headers.empty());
    EXPECT_TRUE(r.response().body.empty());
    EXPECT_TRUE(r.inHead());
}

} // namespace
