// The registry: creation, reuse and the dead pool, kills, releases and the
// queries by stream ID.
#include "storeTestSupport.h"

#include <stdexcept>

namespace {

using namespace storetest;

// Exercises the streamData registry through its static functions and checks it from two sides: the
// lookup by stream ID, and streamCount, which also counts killed objects that somebody still
// holds. A kill takes the stream out of the ID lookup at once, while the object lasts until its
// source and listeners have released it. Many tests therefore attach a reader first, so that the
// object can still be examined after its source has left. The relay tests add a third kind of
// holder, the relayWait, which takes over the reference of a departing source.
class registryTest : public storeTest {};

TEST_F(registryTest, SecondSourceIsRefusedAndTheFirstKeepsItsStream)
{
    streamData *first = icySource(1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(icySource(1), nullptr);
    EXPECT_EQ(icySource(1, {{"icy-br", "96"}}), nullptr);   // also of another format
    EXPECT_FALSE(first->isDead());
    EXPECT_TRUE(streamData::isSourceConnected(1u));
    EXPECT_TRUE(streamData::isSourceConnected(first));
    EXPECT_EQ(streamData::streamCount(), 1u);
}

// One row of the reuse table: the headers of the source that leaves, those of the source that
// follows on the same ID, and whether the second gets the first one's object. The name becomes
// part of the test name, so it must be unique and made of letters, digits or underscores.
struct formatCase {
    const char *name;
    textMap firstHeaders;
    textMap secondHeaders;
    bool reused;
};

class icyFormatTest : public storeTest, public ::testing::WithParamInterface<formatCase> {};

TEST_P(icyFormatTest, SourcelessStreamIsReusedOnlyForTheSameFormat)
{
    const formatCase &c = GetParam();
    streamData *first = icySource(1, c.firstHeaders);
    // Without this listener the release below would destroy the stream, and the later checks would
    // read a dangling pointer.
    streamData *listener = reader(1);
    ASSERT_EQ(listener, first);
    release(first, true);
    EXPECT_FALSE(streamData::isSourceConnected(1u));
    EXPECT_FALSE(first->isDead());   // keeps its listener without a source

    streamData *second = icySource(1, c.secondHeaders);
    ASSERT_NE(second, nullptr);
    // A differing format does not turn the new source away: it gets a fresh object under ID 1, and
    // the old one is killed. With bit rates 128 and 96 the old object reports ID 0, and the count
    // is 2 because the listener still holds it.
    EXPECT_EQ(second == first, c.reused);
    EXPECT_EQ(first->isDead(), !c.reused);
    EXPECT_EQ(first->getID(), c.reused ? 1u : 0u);
    EXPECT_EQ(streamData::streamCount(), c.reused ? 1u : 2u);
}

// A missing content-type compares equal to both "audio/mp3" and "mp3", but not to "audio/aacp".
INSTANTIATE_TEST_SUITE_P(
    table, icyFormatTest,
    ::testing::Values(formatCase{"sameHeaders", {{"icy-br", "128"}}, {{"icy-br", "128"}}, true},
                      formatCase{"noTypeThenMp3", {}, {{"content-type", "audio/mp3"}}, true},
                      formatCase{"noTypeThenShortMp3", {}, {{"content-type", "mp3"}}, true},
                      formatCase{"otherBitrate", {{"icy-br", "128"}}, {{"icy-br", "96"}}, false},
                      formatCase{"otherType", {}, {{"content-type", "audio/aacp"}}, false},
                      // Bit rates beyond the kept range are the same once clamped.
                      formatCase{"hugeBitrates", {{"icy-br", "99999999999"}}, {{"icy-br", "5000000"}}, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(registryTest, FramedSourceReuseComparesTypeContentPayloadAndBitrates)
{
    streamSetup setup = mp3Setup();
    streamData *first = framedSource(1, setup);
    reader(1);
    release(first, true);
    EXPECT_EQ(framedSource(1, setup), first);   // the same format: reused
    release(first, true);

    // Nothing but the payload limit differs from the setup reused above, so this field alone has
    // to cause the new object.
    setup.maxPayloadSize = 8000;
    streamData *other = framedSource(1, setup);
    EXPECT_NE(other, first);
    EXPECT_TRUE(first->isDead());
    release(other, true);   // no listener on it: destroyed at once

    // The ID is free although the first object still exists: it lost its map entry when it was
    // killed, and its listener merely keeps the memory.
    EXPECT_EQ(streamData::getStream(1), nullptr);
    // An ICY source never takes over a framed stream's object.
    streamData *framed = framedSource(2, mp3Setup());
    // Keeps the framed object allocated, so the pointer comparison below cannot be confused by a
    // new object at a recycled address.
    reader(2);
    release(framed, true);
    EXPECT_NE(icySource(2, {{"icy-br", "128"}}), framed);
}

TEST_F(registryTest, KilledStreamLeavesTheMapAndItsLastReleaseSparesTheSuccessor)
{
    streamData *old = icySource(1);
    streamData *listener = reader(1);
    streamData::killStream(1);
    EXPECT_EQ(streamData::getStream(1), nullptr);
    EXPECT_EQ(old->getID(), 0u);
    EXPECT_TRUE(old->isDead());
    EXPECT_FALSE(streamData::isSourceConnected(1u));

    streamData *successor = icySource(1);   // the ID is free again
    ASSERT_NE(successor, nullptr);
    EXPECT_NE(successor, old);
    // These two calls give back the last references to the killed object. Its successor already
    // sits under ID 1, so the final release must not remove that entry; the count of 1 and the
    // reader's lookup prove it.
    release(listener, false);
    release(old, true);
    EXPECT_EQ(streamData::streamCount(), 1u);
    streamData *found = reader(1);
    EXPECT_EQ(found, successor);
}

TEST_F(registryTest, KillAllEmptiesTheMapWhileHandlersStillHoldTheObjects)
{
    icySource(3);
    icySource(1);
    reader(1);
    streamData::killAllStreams();
    // An ID of 0 means there is no entry at this index.
    EXPECT_EQ(streamData::streamIdAtIndex(0), 0u);
    // Two objects, not three holders: the source and the reader of stream 1 share one.
    EXPECT_EQ(streamData::streamCount(), 2u);
    // A second kill of dead objects changes nothing.
    streamData::killAllStreams();
    EXPECT_EQ(streamData::streamCount(), 2u);
}

TEST_F(registryTest, IdsAtIndexAscend)
{
    // Created out of order, so that the ascending result cannot come from the order of creation.
    icySource(9);
    icySource(2);
    icySource(5);
    EXPECT_EQ(streamData::streamIdAtIndex(0), 2u);
    EXPECT_EQ(streamData::streamIdAtIndex(1), 5u);
    EXPECT_EQ(streamData::streamIdAtIndex(2), 9u);
    EXPECT_EQ(streamData::streamIdAtIndex(3), 0u);
}

TEST_F(registryTest, ReleasingAnObjectTheRegistryDoesNotHoldIsALogicError)
{
    icySource(1);
    // No streamData is constructed in these bytes; they merely supply an address that the registry
    // does not hold.
    alignas(streamData) unsigned char notAStream[64] = {};
    auto *bogus = reinterpret_cast<streamData *>(notAStream);
    try {
        streamData::releaseStream(bogus);
        FAIL() << "no exception";
    } catch (const std::logic_error &e) {
        // The exact text is compared, so rewording the message in the registry breaks this test.
        EXPECT_STREQ(e.what(), "_reduceReferenceCount Fatal internal error. Stream reference counts corrupted");
    }
    EXPECT_THROW(streamData::releaseSourceStream(bogus), std::logic_error);
    EXPECT_EQ(streamData::streamCount(), 1u);
    EXPECT_TRUE(streamData::isSourceConnected(1u));
}

TEST_F(registryTest, SourceLeavingWithoutListenersDestroysTheStream)
{
    streamData *s = icySource(1);
    release(s, true);
    EXPECT_EQ(streamData::streamCount(), 0u);
    EXPECT_EQ(streamData::getStream(1), nullptr);
}

TEST_F(registryTest, AutoDumpUsersKillsTheStreamWhenItsSourceLeaves)
{
    set("autodumpusers", "1");
    streamData *dumped = icySource(1);
    reader(1);
    release(dumped, true);
    EXPECT_TRUE(dumped->isDead());
    EXPECT_EQ(streamData::getStream(1), nullptr);

    // The stream's own setting goes before the global one.
    g_config.stream_autoDumpUsers_set(2, false);
    // With the global setting still on, the listener would otherwise not save this stream.
    streamData *kept = icySource(2);
    reader(2);
    release(kept, true);
    EXPECT_FALSE(kept->isDead());
}

// What a relay that lost its upstream leaves: a stream waiting for it.
// Not through the fixture's helpers: the wait takes over the source's
// reference, which the fixture would give back once more.
class relayWaitTest : public storeTest {
protected:
    // Each call passes the same ID and format, so a second call can reattach to the waiting
    // stream. The caller must give the source reference back itself, through releaseSourceForRelay
    // or releaseSourceStream.
    streamData *relaySource()
    {
        return streamData::createStream(1, "hash", textMap{{"icy-br", "128"}}, "up.example", 8002,
                                        urlComponents("", "8000", "/stream/1/"), "http://up.example:8002/", 0, true);
    }
};

TEST_F(relayWaitTest, TheStreamWaitsUntilASourceAttaches)
{
    streamData *s = relaySource();
    streamData *player = reader(1);
    streamData::signal woken;
    // Waiting at the current total means there is nothing to read yet, so the signal checked below
    // comes from the source's departure and not from data.
    s->waitForDataRaw(woken, s->getRawRingBuffer().total);
    streamData::relayWait wait = streamData::releaseSourceForRelay(s);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait.stream(), s);
    EXPECT_TRUE(s->waitsForRelay());
    EXPECT_FALSE(streamData::isSourceConnected(1u));
    EXPECT_TRUE(isSignalled(woken));   // the players look: a backup file plays meanwhile
    s->stopWaitingRaw(woken);

    // The relay is back: the same stream, no longer waiting, its return noted.
    const time_t before = time(nullptr);
    ASSERT_EQ(relaySource(), player);
    EXPECT_FALSE(s->waitsForRelay());
    // Not a strict comparison, since both times count whole seconds and may be equal.
    EXPECT_GE(s->relayReturnedAt(), before);
    wait.end();   // its reference only
    EXPECT_TRUE(streamData::isSourceConnected(1u));
    EXPECT_FALSE(wait);
    // Returns the reference of the second relaySource call; the first one went to the wait and
    // ended with it.
    streamData::releaseSourceStream(s);
}

TEST_F(relayWaitTest, TheWaitAloneKeepsTheStreamAndItsEndWakesThePlayers)
{
    streamData *s = relaySource();
    streamData::relayWait wait = streamData::releaseSourceForRelay(s);
    // Neither source nor listener is left here, so the count of 1 rests on the wait's reference.
    EXPECT_EQ(streamData::streamCount(), 1u);
    streamData *player = reader(1);
    ASSERT_EQ(player, s);
    streamData::signal woken;
    s->waitForDataRaw(woken, s->getRawRingBuffer().total);
    streamData::relayWait moved = std::move(wait);
    // Moving empties the old handle, so the one reference is not given back twice.
    EXPECT_FALSE(wait);
    moved.end();   // given up
    EXPECT_FALSE(s->waitsForRelay());
    EXPECT_EQ(s->relayReturnedAt(), 0);   // the time-out still counts from the last send
    EXPECT_TRUE(isSignalled(woken));
    s->stopWaitingRaw(woken);
    // The wait has ended, which makes the player the last holder, and its release destroys the
    // stream.
    release(player, false);
    EXPECT_EQ(streamData::streamCount(), 0u);
}

TEST_F(relayWaitTest, AutoDumpUsersLeavesNothingToWaitFor)
{
    set("autodumpusers", "1");
    streamData *s = relaySource();
    reader(1);
    // The source's reference is given up here as well, but the stream is killed and the returned
    // handle is empty. The reader keeps the object available for the checks below.
    const streamData::relayWait wait = streamData::releaseSourceForRelay(s);
    EXPECT_FALSE(wait);
    EXPECT_TRUE(s->isDead());
    EXPECT_FALSE(s->waitsForRelay());
}

TEST_F(registryTest, KillSetsTheSignalsOfWaitingReaders)
{
    streamData *s = icySource(1);
    streamData::signal raw, framed;
    s->waitForDataRaw(raw, s->getRawRingBuffer().total);
    s->waitForData3902(framed, s->getRingBuffer3902().total);
    ASSERT_FALSE(isSignalled(raw));
    streamData::killStream(1);
    EXPECT_TRUE(isSignalled(raw));
    EXPECT_TRUE(isSignalled(framed));
    // The source still holds the killed object, so both signals can be withdrawn from it before
    // they go out of scope.
    s->stopWaitingRaw(raw);
    s->stopWaiting3902(framed);
}

TEST_F(registryTest, QueriesByIdAnswerForLiveStreamsOnly)
{
    icySource(1, {{"content-type", "audio/aacp"}}, 0, "http://upstream.example:8010/stream");
    icySource(2);
    EXPECT_TRUE(streamData::hasSourceAddress(1));
    EXPECT_FALSE(streamData::hasSourceAddress(2));
    EXPECT_FALSE(streamData::hasSourceAddress(3));
    EXPECT_EQ(streamData::getStreamContentType(1), "audio/aacp");
    EXPECT_EQ(streamData::getStreamContentType(3), "");

    // Both flags start as true so that the false results for the unknown ID 3 must have been
    // written by the call, whereas the info structure is left as it was.
    bool connected = true, listed = true;
    streamData::streamInfo info;
    info.streamName = "untouched";
    streamData::getStreamInfo(3, connected, listed, info);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(listed);
    EXPECT_EQ(info.streamName, "untouched");
    streamData::getStreamInfo(1, connected, listed, info);
    EXPECT_TRUE(connected);
    EXPECT_EQ(info.contentType, "audio/aacp");
    EXPECT_EQ(info.relayURL, "http://upstream.example:8010/stream");
}

TEST_F(registryTest, BadPayloadLimitIsRefusedBeforeTheRegistryChanges)
{
    streamSetup setup = mp3Setup();
    setup.maxPayloadSize = 0;
    EXPECT_THROW(framedSource(1, setup), std::runtime_error);
    // A count of 0 shows that the exception came before any object was registered, so a failed
    // creation leaves nothing to release.
    EXPECT_EQ(streamData::streamCount(), 0u);
}

} // namespace
