// The three command documents of the second directory protocol, byte for
// byte, and the metadata fragment that goes into an update.
#include "yp/yp2Documents.h"

#include <gtest/gtest.h>

namespace {

using uniString::utf8;

// Checks the strings that add, update, remove and metadataFragment return, with no client or
// network involved. Each document opens with this head, holds a single cmd with seq 1 and ends at
// the closing yp tag without a newline. Plain values are escaped when written, whereas the
// metadata of an update is markup already: it is parsed and written out again, or dropped. The
// comparisons are exact, so a changed line break or element order fails them.
const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<yp version=\"2\">\n";

// Path, source and relay stay empty here, so a test sees the defaults unless it sets them.
yp2Documents::addValues stream3()
{
    yp2Documents::addValues v;
    v.sid = 3;
    v.bitrate = 128000;
    v.listenUrl = urlComponents("", "8000", "");
    v.listenUrl.m_scheme = "http";
    v.maxListeners = 32;
    v.contentType = "audio/mpeg";
    v.authHash = "abc-123";
    return v;
}

TEST(yp2Documents, AddNamesTheListenUrlInKilobitsAndLeavesOutAnEmptyRelay)
{
    // The empty path becomes /stream/3/ from the sid, the unset source becomes "Legacy / Unknown",
    // and 128000 bits per second are written as 128.
    EXPECT_EQ(yp2Documents::add(stream3()), head + "<cmd op=\"add\" seq=\"1\">\n"
                                                   "<url>\n"
                                                   "<protocol>http</protocol>\n"
                                                   "<port>8000</port>\n"
                                                   "<path>/stream/3/</path>\n"
                                                   "</url>\n"
                                                   "<bitrate>128</bitrate>\n"
                                                   "<mimetype>audio/mpeg</mimetype>\n"
                                                   "<maxclients>32</maxclients>\n"
                                                   "<authhash>abc-123</authhash>\n"
                                                   "<source>Legacy / Unknown</source>\n"
                                                   "</cmd>\n"
                                                   "</yp>");
}

TEST(yp2Documents, AddEscapesItsTextsAndCarriesPathAndRelay)
{
    yp2Documents::addValues v = stream3();
    v.listenUrl = urlComponents("", "8000", "/my<stream>");
    // An empty scheme is still written as http.
    v.listenUrl.m_scheme.clear();
    // Cutting 95.999 to a whole number would give 95; the document has to say 96.
    v.bitrate = 95999;
    v.source = "Encoder <1> & \"friends\"";
    // The address is escaped for XML only: its ampersand becomes &amp;amp; while the slashes,
    // question mark and equals signs stay as they are.
    v.relayUrl = "http://up.example/s?a=1&b=2";
    const std::string doc = yp2Documents::add(v);
    EXPECT_NE(doc.find("<protocol>http</protocol>\n<port>8000</port>\n<path>/my&lt;stream&gt;</path>\n"),
              std::string::npos);
    EXPECT_NE(doc.find("<bitrate>96</bitrate>\n"), std::string::npos);
    EXPECT_NE(doc.find("<source>Encoder &lt;1&gt; &amp; &quot;friends&quot;</source>\n"
                       "<relayurl>http://up.example/s?a=1&amp;b=2</relayurl>\n</cmd>\n</yp>"),
              std::string::npos);
    // The sid matters only when the URL has no path, so the path is emptied too. Sid 0 then gives
    // stream 1.
    v.sid = 0;
    v.listenUrl = urlComponents("", "8000", "");
    EXPECT_NE(yp2Documents::add(v).find("<path>/stream/1/</path>"), std::string::npos);
}

TEST(yp2Documents, UpdateCarriesTheStatsAndAWellFormedMetadataFragment)
{
    yp2Documents::updateValues v;
    v.serverId = "id-7";
    v.authHash = "abc";
    v.source = "Enc";
    v.listeners = 4;
    // A negative average is written as it is, not raised to zero.
    v.averageListenTime = -2;
    // longSessions is written as newsessions and newSessions as connects. The values 1 and 3
    // differ so that a swap of the two would fail the test.
    v.longSessions = 1;
    v.newSessions = 3;
    // The tab in front and the newline between the titles are lost when the fragment is rewritten,
    // while the escaped ampersand stays escaped.
    v.metadata = "\t<title seq=\"1\">Now &amp; then</title>\n<title seq=\"2\">Next</title>";
    EXPECT_EQ(yp2Documents::update(v), head + "<cmd op=\"update\" seq=\"1\">\n"
                                              "<id>id-7</id>\n"
                                              "<authhash>abc</authhash>\n"
                                              "<source>Enc</source>\n"
                                              "<stats>\n"
                                              "<listeners>4</listeners>\n"
                                              "<avglistentime>-2</avglistentime>\n"
                                              "<newsessions>1</newsessions>\n"
                                              "<connects>3</connects>\n"
                                              "</stats>\n"
                                              "<metadata>\n"
                                              "<title seq=\"1\">Now &amp; then</title><title seq=\"2\">Next</title>"
                                              "</metadata>\n"
                                              "</cmd>\n"
                                              "</yp>");
    // Without metadata the element is still written, holding just a line break.
    v.metadata.clear();
    EXPECT_NE(yp2Documents::update(v).find("<metadata>\n</metadata>\n</cmd>\n</yp>"), std::string::npos);
}

TEST(yp2Documents, MetadataThatIsNotAWellFormedFragmentIsLeftOut)
{
    struct fragmentCase {
        const char *metadata;
        const char *written;
    };
    // A fragment needs no single root, so plain words pass. The single quotes that come back
    // double show that the output is written from the parsed tree, not copied. The closing tags in
    // the fifth case would otherwise end the update's own command and start a remove.
    const fragmentCase cases[] = {
        {"<soon>Next up</soon>", "<soon>Next up</soon>"},
        {"just text & more", ""},                                    // a bare ampersand
        {"plain words", "plain words"},
        {"<a x='1&amp;2'><b>in</b></a>", "<a x=\"1&amp;2\"><b>in</b></a>"},
        {"</metadata></cmd><cmd op=\"remove\">", ""},
        {"<unclosed>", ""},
        {"<a>&unknown;</a>", ""},
        {"<!DOCTYPE x [<!ENTITY e \"boom\">]><a>&e;</a>", ""},
    };
    for (const fragmentCase &c : cases) {
        SCOPED_TRACE(c.metadata);
        EXPECT_EQ(yp2Documents::metadataFragment(c.metadata), c.written);
    }
}

// A source's metadata may nest as deep as its half a megabyte allows; the
// update keeps what a real one holds and never recurses that deep.
TEST(yp2Documents, DeeplyNestedMetadataIsCutToItsOuterLevels)
{
    // Builds depth opening tags of three characters each, an x, then as many closing tags.
    const auto nested = [](int depth) {
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            open += "<a>";
            close += "</a>";
        }
        return open + "x" + close;
    };
    EXPECT_EQ(yp2Documents::metadataFragment(nested(16)), nested(16));
    // The 17th element goes together with the x inside it, which leaves 16 empty levels. In
    // nested(16) the x stands behind 16 tags of three characters, at index 48, and is taken out
    // there.
    EXPECT_EQ(yp2Documents::metadataFragment(nested(17)), nested(16).replace(16 * 3, 1, ""));
    // About 700,000 characters of input must give the same result as 17 levels.
    EXPECT_EQ(yp2Documents::metadataFragment(nested(100000)), nested(16).replace(16 * 3, 1, ""));
}

TEST(yp2Documents, RemoveNamesTheListingAndItsAuthhash)
{
    // The id is escaped like any other text, though it came from the directory.
    EXPECT_EQ(yp2Documents::remove("id<1>", "abc"),
              head + "<cmd op=\"remove\" seq=\"1\">\n<id>id&lt;1&gt;</id>\n<authhash>abc</authhash>\n</cmd>\n</yp>");
}

} // namespace
