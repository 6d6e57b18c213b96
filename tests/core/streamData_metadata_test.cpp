// Metadata in the store: the value in effect at a ring position (across the
// 2^32 wrap), the pending messages ahead of the next audio, the conversions
// of framed metadata, album art and the song history.
#include "storeTestSupport.h"

#include "core/hvanMessage.h"
#include "protocols/listener/icyMetadataBlock.h"
#include "tests/support/hostileXml.h"

#include <stdexcept>

namespace {

using namespace storetest;

// The payload text of framed messages (after their part headers).
std::string payloadText(const bytes &messages)
{
    std::string out;
    size_t at = 0;
    // Each message is payload plus framing long. The payload length counts the part header, which
    // is skipped here and subtracted below, so a message has to hold one. Empty input gives an
    // empty text, and the parts of a long document are joined.
    while (at + hvanMessage::framingSize <= messages.size()) {
        const size_t length = hvanMessage::payloadLength(messages.data() + at);
        const uint8_t *payload = messages.data() + at + hvanMessage::headerSize + hvanMessage::partHeaderSize;
        out.append(reinterpret_cast<const char *>(payload), length - hvanMessage::partHeaderSize);
        at += length + hvanMessage::framingSize;
    }
    return out;
}

uint16_t typeAt(const streamData::ringBuffer &ring, uint32_t position)
{
    uint8_t header[hvanMessage::headerSize];
    // The header is copied byte by byte through the mask, because it may run over the end of the
    // ring and go on at its start.
    for (size_t i = 0; i < sizeof header; ++i)
        header[i] = ring.data[(position + i) & ring.mask];
    // A position that is not the start of a message fails here, instead of giving a type made of
    // chance bytes.
    EXPECT_EQ(header[0], hvanMessage::syncByte);
    return hvanMessage::type(header);
}

class metadataTest : public storeTest {
protected:
    streamData *stream = nullptr;

    void makeStream() { stream = icySource(1, {{"icy-br", "128"}}); }

    void writeAudio(size_t length)
    {
        const bytes audio(length, 0x55);
        stream->writeRawData(audio.data(), audio.size());
    }
    std::string icyTitleAt(uint32_t position) { return uniString::toStdString(stream->getIcyMetadata(position).first); }
};

TEST_F(metadataTest, LookupFindsTheValueInEffectOnBothSidesOfTheWrap)
{
    // From here 5001 bytes fit before the 32-bit position wraps to 0. A stands at start, B at
    // start + 3000, and C at start + 7000, which is position 1999. Compared as plain numbers C
    // would seem older than A, so the lookup must allow for the wrap. The start total is set
    // before the stream is made, since its rings take it over then.
    const uint32_t start = 0xFFFFFFFFu - 5000;
    streamData::setRingStartTotal(start);
    makeStream();
    stream->addIcyMetadata("A");
    writeAudio(3000);
    stream->addIcyMetadata("B");
    writeAudio(4000);   // the raw total passes 2^32
    stream->addIcyMetadata("C");
    writeAudio(100);
    ASSERT_LT(stream->getRawRingBuffer().total, start);

    EXPECT_EQ(icyTitleAt(start - 1), "");
    EXPECT_EQ(icyTitleAt(start), "StreamTitle='A';");
    EXPECT_EQ(icyTitleAt(start + 2999), "StreamTitle='A';");
    EXPECT_EQ(icyTitleAt(start + 3000), "StreamTitle='B';");
    EXPECT_EQ(icyTitleAt(start + 6999), "StreamTitle='B';");   // after the wrap
    EXPECT_EQ(icyTitleAt(start + 7000), "StreamTitle='C';");
    EXPECT_EQ(icyTitleAt(streamData::liveEdge), "StreamTitle='C';");
    // A position not yet written gets the newest value.
    EXPECT_EQ(icyTitleAt(stream->getRawRingBuffer().total + 10), "StreamTitle='C';");
}

TEST_F(metadataTest, NewestValueOlderThanTheRingStaysInEffect)
{
    set("fixedbuffersize", "4096");
    makeStream();
    stream->addIcyMetadata("Old");
    writeAudio(3000);
    stream->addIcyMetadata("Older than the ring");
    // Counted from the stream's first byte, the second title stands at 3000 and the total is now
    // 13000. The ring of 4096 reaches back to 8904, so the title is older than any byte in it and
    // still the one in effect.
    writeAudio(10000);
    const streamData::ringBuffer raw = stream->getRawRingBuffer();
    EXPECT_EQ(icyTitleAt(raw.total - 4000), "StreamTitle='Older than the ring';");
    stream->addIcyMetadata("New");
    // The value in effect at the oldest byte of the ring is still there; the
    // one before it has gone.
    EXPECT_EQ(icyTitleAt(raw.total - 4096), "StreamTitle='Older than the ring';");
    EXPECT_EQ(icyTitleAt(0), "");
}

// Positions move only with audio: a source sending titles and hardly any
// audio must not make the caches keep every title of the ring's window.
TEST_F(metadataTest, CachesAreBoundedAlsoWithinTheRing)
{
    set("fixedbuffersize", "1048576");
    makeStream();
    const uint32_t first = stream->getRawRingBuffer().total;
    const std::string filler(1000, 'x');
    const size_t titles = 3 * streamData::maxCacheEntries;
    // One byte of audio after each title puts title i at position first + i. The cache keeps the
    // newest maxCacheEntries of them, so the oldest one left is number titles - maxCacheEntries,
    // at last - (maxCacheEntries - 1), and one position earlier nothing is found.
    for (size_t i = 0; i < titles; ++i) {
        stream->addIcyMetadata(utf8(std::to_string(i) + filler));
        writeAudio(1);
    }
    const uint32_t last = stream->getRawRingBuffer().total - 1;
    EXPECT_EQ(icyTitleAt(last), "StreamTitle='" + std::to_string(titles - 1) + filler + "';");
    EXPECT_EQ(icyTitleAt(first), "") << "the oldest titles were all kept";
    EXPECT_EQ(icyTitleAt(last - (streamData::maxCacheEntries - 1)),
              "StreamTitle='" + std::to_string(titles - streamData::maxCacheEntries) + filler + "';");
    EXPECT_EQ(icyTitleAt(last - streamData::maxCacheEntries), "");

    // Large values are held to the byte bound, the newest always kept.
    const std::string huge(streamData::maxCacheBytes / 3, 'y');
    // Each value is a little over a third of the byte bound, so three do not fit together. Title 0
    // stands four positions before the end and must have gone, while title 3 is there.
    for (int i = 0; i < 4; ++i) {
        stream->addIcyMetadata(utf8(std::to_string(i) + huge));
        writeAudio(1);
    }
    EXPECT_EQ(icyTitleAt(streamData::liveEdge).substr(0, 14), "StreamTitle='3");
    EXPECT_EQ(icyTitleAt(stream->getRawRingBuffer().total - 4), "");
}

// The title is the one field of an ICY block, whatever it holds; the song
// history keeps it as it came.
TEST_F(metadataTest, TitleCannotCloseItsFieldEarly)
{
    makeStream();
    const utf8 hostile("A3 - T3';StreamUrl='http://evil.example/';X='");
    stream->addIcyMetadata(hostile);
    // An ICY field ends at a quote followed by a semicolon, so a space is put between the two
    // wherever the title holds them. The quote and semicolon at the very end are those of the
    // block itself.
    EXPECT_EQ(icyTitleAt(streamData::liveEdge),
              "StreamTitle='A3 - T3' ;StreamUrl='http://evil.example/' ;X='';");
    bool connected = false, listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    ASSERT_FALSE(info.songHistory.empty());
    EXPECT_EQ(info.songHistory.front().title, hostile);

    const std::string doc = "<metadata><TPE1>A';B='</TPE1><TIT2>T</TIT2></metadata>";
    stream->addHvanMetadata(0x3902, bytes(doc.begin(), doc.end()));
    EXPECT_EQ(icyTitleAt(streamData::liveEdge), "StreamTitle='A' ;B=' - T';");
}

TEST_F(metadataTest, TitleSetTwiceBeforeTheNextWriteKeepsOnlyTheSecond)
{
    makeStream();
    // A title waits and does not go into the ring until the next audio, so this position is where
    // its message will stand.
    const uint32_t at = stream->getRingBuffer3902().total;
    stream->addIcyMetadata("one");
    stream->addIcyMetadata("two");
    EXPECT_EQ(icyTitleAt(at), "StreamTitle='two';");
    const bytes cached = stream->getMetadata3902(at);
    EXPECT_NE(payloadText(cached).find("two"), std::string::npos);
    EXPECT_EQ(payloadText(cached).find("one"), std::string::npos);

    writeAudio(500);
    // The pending messages stand before the data message, which alone is a
    // frame start.
    const streamData::ringBuffer ring = stream->getRingBuffer3902();
    EXPECT_EQ(typeAt(ring, at), 0x3902);
    const uint32_t dataStart = at + static_cast<uint32_t>(cached.size());
    EXPECT_EQ(typeAt(ring, dataStart), 0x7000);
    EXPECT_EQ(stream->getClientStartPosition3902(), dataStart);
    EXPECT_EQ(ring.total, dataStart + 500 + hvanMessage::framingSize);
    bytes inRing(cached.size());
    for (size_t i = 0; i < inRing.size(); ++i)
        inRing[i] = ring.data[(at + i) & ring.mask];
    EXPECT_EQ(inRing, cached);
    // The 0x3901 ring got its own form.
    const streamData::ringBuffer ring3901 = stream->getRingBuffer3901();
    // The position was read from the 0x3902 ring, but both rings have the same total as long as
    // nothing is written.
    EXPECT_EQ(typeAt(ring3901, at), 0x3901);
    // Written once: the next write carries no metadata.
    const uint32_t before = stream->getRingBuffer3902().total;
    writeAudio(10);
    EXPECT_EQ(stream->getRingBuffer3902().total, before + 10 + hvanMessage::framingSize);
}

TEST_F(metadataTest, IcyTitleGoesIntoTheCacheAndTheHistory)
{
    makeStream();
    stream->addIcyMetadata("Artist - Song");
    const streamData::icyMetadata icy = stream->getIcyMetadata(streamData::liveEdge);
    EXPECT_EQ(icy.first, "StreamTitle='Artist - Song';");
    EXPECT_EQ(icy.second, "");
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    ASSERT_EQ(info.songHistory.size(), 1u);
    EXPECT_EQ(info.songHistory.front().title, "Artist - Song");
    EXPECT_EQ(info.songHistory.front().time, static_cast<uint32_t>(g_now));
    // The title is not split at the dash: the name holds Artist - Song as a whole.
    EXPECT_NE(payloadText(stream->getMetadata3901(streamData::liveEdge)).find("<name>Artist - Song</name>"),
              std::string::npos);
}

TEST_F(metadataTest, Framed3902MetadataGivesEveryForm)
{
    makeStream();
    const std::string doc = "<metadata><TIT2>Song</TIT2><TPE1>Artist</TPE1><TENC>Enc</TENC>"
                            "<extension> <title seq=\"1\">Now</title><title seq=\"2\">Next</title>"
                            "<soon>Soon one</soon> </extension></metadata>";
    // The ICY title puts the artist first, though the song comes first in the document. The second
    // part is a tab and the children of the extension without the blanks between them. The title
    // with seq 1 is the current one, so just the one with seq 2 goes into nextSongs.
    stream->addHvanMetadata(0x3902, bytes(doc.begin(), doc.end()));
    const streamData::icyMetadata icy = stream->getIcyMetadata(streamData::liveEdge);
    EXPECT_EQ(icy.first, "StreamTitle='Artist - Song';");
    EXPECT_EQ(icy.second, "\t<title seq=\"1\">Now</title><title seq=\"2\">Next</title><soon>Soon one</soon>");
    EXPECT_EQ(payloadText(stream->getMetadata3902(streamData::liveEdge)), doc);
    EXPECT_NE(payloadText(stream->getMetadata3901(streamData::liveEdge)).find("<name>Song</name>"),
              std::string::npos);
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_EQ(info.encoder, "Enc");
    EXPECT_EQ(info.soon, "Soon one");
    ASSERT_EQ(info.nextSongs.size(), 1u);
    EXPECT_EQ(info.nextSongs.front(), "Next");
    ASSERT_EQ(info.songHistory.size(), 1u);
    EXPECT_EQ(info.songHistory.front().title, "Artist - Song");
}

TEST_F(metadataTest, Framed3901MetadataIsConvertedFor3902AndIcy)
{
    makeStream();
    const std::string doc = "<metadata><song><name>N</name><artist>A</artist></song></metadata>";
    // The form that came in is kept byte for byte, and the other one and the ICY title are made
    // from it. Name and artist turn into A - N here too.
    stream->addHvanMetadata(0x3901, bytes(doc.begin(), doc.end()));
    EXPECT_EQ(stream->getIcyMetadata(streamData::liveEdge).first, "StreamTitle='A - N';");
    EXPECT_EQ(payloadText(stream->getMetadata3901(streamData::liveEdge)), doc);
    EXPECT_NE(payloadText(stream->getMetadata3902(streamData::liveEdge)).find("<TIT2>N</TIT2>"), std::string::npos);
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    ASSERT_EQ(info.songHistory.size(), 1u);
    EXPECT_EQ(info.songHistory.front().title, "A - N");
}

TEST_F(metadataTest, LargePayloadLimitStillCarriesLongMetadata)
{
    streamSetup setup = mp3Setup();
    setup.maxPayloadSize = 60000;
    stream = framedSource(1, setup);
    const std::string doc = "<metadata><TIT2>" + std::string(20000, 'x') + "</TIT2></metadata>";
    stream->addHvanMetadata(0x3902, bytes(doc.begin(), doc.end()));
    // The stream's limit of 60000 does not carry over to metadata, whose messages keep to
    // maxFormPayload. payloadText joins the parts, so the comparison holds for one message as well
    // as for several.
    const bytes messages = stream->getMetadata3902(streamData::liveEdge);
    EXPECT_EQ(payloadText(messages), doc);
    EXPECT_LE(hvanMessage::payloadLength(messages.data()), hvanMessage::maxFormPayload);
}

TEST_F(metadataTest, Malformed3902TextThrowsAndStoresNothing)
{
    makeStream();
    const std::string doc = "<metadata><TIT2>cut";
    // The element is not closed, so the parser refuses the text. The exception must come before
    // the first change, which is why cache, ICY title and history are checked one by one.
    EXPECT_THROW(stream->addHvanMetadata(0x3902, bytes(doc.begin(), doc.end())), std::runtime_error);
    EXPECT_TRUE(stream->getMetadata3902(streamData::liveEdge).empty());
    EXPECT_EQ(stream->getIcyMetadata(streamData::liveEdge).first, "");
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(info.songHistory.empty());
    // A type of no metadata class stores nothing and fails on the song title.
    EXPECT_THROW(stream->addHvanMetadata(0x1234, bytes{1, 2, 3}), std::runtime_error);
}

// A source's document may hold texts of any length (half a megabyte in 32
// parts); what reaches the titles, the history and the pages is cut to what
// an ICY block carries, never inside a character.
TEST_F(metadataTest, TextsOfLongDocumentsAreCutToATitlesLength)
{
    makeStream();
    // Two-byte characters let a cut at a fixed number of bytes fall inside one. The texts are far
    // longer than a title may be, so that each has to be cut.
    const auto longText = [](size_t characters) {
        std::string text;
        for (size_t i = 0; i < characters; ++i)
            text += "\xc3\xa9";   // two bytes each
        return text;
    };
    const std::string doc = "<metadata><TPE1>" + longText(30000) + "</TPE1><TIT2>" + longText(100000) +
                            "</TIT2><TENC>" + longText(5000) + "</TENC><extension><title seq=\"2\">" +
                            longText(5000) + "</title><soon>" + longText(5000) + "</soon></extension></metadata>";
    stream->addHvanMetadata(0x3902, bytes(doc.begin(), doc.end()));
    const std::string doc3901 = "<metadata><song><artist>" + longText(5000) + "</artist><name>" + longText(5000) +
                                "</name></song></metadata>";
    stream->addHvanMetadata(0x3901, bytes(doc3901.begin(), doc3901.end()));

    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    ASSERT_EQ(info.songHistory.size(), 2u);
    ASSERT_EQ(info.nextSongs.size(), 1u);
    // Cut whole characters (so no lone lead byte at the end) near the limit.
    const auto cutToATitle = [](const std::string &text) {
        // The result may be up to 4 bytes below the limit, since a whole character that does not
        // fit is left out. A last byte of 0xC3 would be the first half of a cut character. The
        // size is tested first, so back() is not called on an empty text.
        return text.size() <= icyMetadataTextLimit && text.size() + 4 >= icyMetadataTextLimit &&
               static_cast<unsigned char>(text.back()) != 0xC3;
    };
    // The newest entry is at the front: that is the title from the 0x3901 document, and the back
    // holds the one from 0x3902.
    for (const utf8 &text : {info.songHistory.back().title, info.songHistory.front().title, info.encoder,
                             info.soon, info.nextSongs.front()})
        EXPECT_TRUE(cutToATitle(uniString::toStdString(text))) << text.size();
    const std::string icy = icyTitleAt(streamData::liveEdge);
    // StreamTitle=' has 13 characters and the closing quote and semicolon 2 more, so this takes
    // the bare title out of the block.
    EXPECT_TRUE(cutToATitle(icy.substr(13, icy.size() - 15))) << icy.size();
}

// Entities would make a title of megabytes from a document of a kilobyte
// and a half: such a document is refused like any that is not well-formed.
TEST_F(metadataTest, DocumentDeclaringEntitiesThrowsAndStoresNothing)
{
    makeStream();
    const std::string doc = testSupport::nestedEntityDoctype("metadata", 3, 40) + "<metadata><TIT2>" +
                            testSupport::entityReference(3) + "</TIT2></metadata>";
    EXPECT_THROW(stream->addHvanMetadata(0x3902, bytes(doc.begin(), doc.end())), std::runtime_error);
    EXPECT_THROW(stream->addHvanMetadata(0x3901, bytes(doc.begin(), doc.end())), std::runtime_error);
    EXPECT_EQ(stream->getIcyMetadata(streamData::liveEdge).first, "");
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(info.songHistory.empty());
}

TEST_F(metadataTest, AlbumArtTypesAndMessagesWithoutWakingReaders)
{
    makeStream();
    streamData::signal waiting;
    const uint32_t before = stream->getRingBuffer3902().total;
    stream->waitForData3902(waiting, before);
    const bytes png{0x89, 'P', 'N', 'G', 1, 2, 3};
    const bytes gif{'G', 'I', 'F', 8, 9};
    stream->addHvanMetadata(0x4101, png);
    stream->addHvanMetadata(0x4003, gif);
    // The last digits of the message type come back as the type of the art: 0x4101 gives 1 as
    // playing art, 0x4003 gives 3 as stream art.
    EXPECT_EQ(stream->playingAlbumArtType(), 1u);
    EXPECT_EQ(stream->streamAlbumArtType(), 3u);
    EXPECT_EQ(stream->playingAlbumArt(), png);
    EXPECT_EQ(stream->streamAlbumArt(), gif);
    const bytes playing = stream->getPlayingAlbumArtMessages(streamData::liveEdge);
    ASSERT_FALSE(playing.empty());
    EXPECT_EQ(hvanMessage::type(playing.data()), 0x4101);
    EXPECT_EQ(hvanMessage::type(stream->getStreamAlbumArtMessages(streamData::liveEdge).data()), 0x4003);
    // Into the 0x3902 ring at once, no frame start, nobody woken.
    const streamData::ringBuffer ring = stream->getRingBuffer3902();
    EXPECT_EQ(typeAt(ring, before), 0x4101);
    // Unlike a title, art does not wait for audio: both messages are in the ring already. With no
    // audio message there is no frame start, so the start position for a client is the ring's end.
    EXPECT_EQ(ring.total - before, playing.size() + stream->getStreamAlbumArtMessages(streamData::liveEdge).size());
    EXPECT_FALSE(isSignalled(waiting));
    EXPECT_EQ(stream->getClientStartPosition3902(), ring.total);
    // The signal is a local object, so it has to be taken off the waiting list before it goes out
    // of scope.
    stream->stopWaiting3902(waiting);
}

TEST_F(metadataTest, ClearingEmptiesEveryCacheAndTheArt)
{
    makeStream();
    stream->addIcyMetadata("T");
    stream->addHvanMetadata(0x4101, bytes{1, 2});
    stream->clearCachedMetadata();
    EXPECT_EQ(stream->getIcyMetadata(streamData::liveEdge).first, "");
    EXPECT_TRUE(stream->getMetadata3901(streamData::liveEdge).empty());
    EXPECT_TRUE(stream->getMetadata3902(streamData::liveEdge).empty());
    EXPECT_TRUE(stream->getPlayingAlbumArtMessages(streamData::liveEdge).empty());
    EXPECT_TRUE(stream->playingAlbumArt().empty());
    EXPECT_EQ(stream->playingAlbumArtType(), 0u);
    EXPECT_EQ(stream->streamAlbumArtType(), 0u);
    // The pending messages went too: the next write carries audio only.
    const uint32_t before = stream->getRingBuffer3902().total;
    // The title had not reached the ring before it was cleared. A pending message left over would
    // make this write grow the total by more than 10 bytes and one framing.
    writeAudio(10);
    EXPECT_EQ(stream->getRingBuffer3902().total, before + 10 + hvanMessage::framingSize);
}

TEST_F(metadataTest, SongHistoryKeepsTheNewestWithinTheLimit)
{
    set("songhistory", "10");
    makeStream();
    // Eleven titles against a limit of 10 drop title 0, the oldest.
    for (int i = 0; i < 11; ++i)
        stream->addIcyMetadata("title " + std::to_string(i));
    bool connected, listed;
    streamData::streamInfo info;
    streamData::getStreamInfo(1, connected, listed, info);
    ASSERT_EQ(info.songHistory.size(), 10u);
    EXPECT_EQ(info.songHistory.front().title, "title 10");
    EXPECT_EQ(info.songHistory.back().title, "title 1");

    g_config.stream_songHistory_set(1, 3);
    // The stream's own limit goes before the global 10. This call shortens the list at once,
    // without a new title; with the limit 0 below, the next title does it.
    stream->applySongHistorySize();
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_EQ(info.songHistory.size(), 3u);
    g_config.stream_songHistory_set(1, 0);
    stream->addIcyMetadata("none kept");
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(info.songHistory.empty());
}

} // namespace
