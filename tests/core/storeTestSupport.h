/*
 * Puts the stream store into a known state for each test and checks that the test leaves nothing
 * behind. The fixture points the process-wide directory and clocks at its fakes, and notes every
 * stream reference it hands out so that it can return them after the test. What the store reports
 * to the directory becomes lines of text that a test can count or compare, and time moves only
 * when a test changes g_now. Because this state is shared by the whole process, two such tests
 * cannot run at once in one process. A separate checker for counter audio serves the threaded
 * tests.
 */
#pragma once
// Shared by the stream store tests: a fixture that starts every test from
// default options, a recording directory in place of the yp1/yp2 clients, a
// settable clock, and stream creation helpers whose references the fixture
// gives back at the end.
#include "config/config.h"
#include "core/hvanMessage.h"
#include "core/stats.h"
#include "core/streamData.h"
#include "core/streamDirectory.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace storetest {

using utf8 = uniString::utf8;
using bytes = std::vector<uint8_t>;

// Inline, so all test files in one program share a single clock value. Tests move it forward by
// adding seconds, and SetUp puts it back.
inline time_t g_now = 1300000000;
inline time_t fakeClock() { return g_now; }

inline bool isSignalled(streamData::signal &s)
{
    // A timeout of 0 makes poll return at once. Nothing is read from the descriptor, so the signal
    // stays raised and can be asked about again.
    pollfd p{s.getReadFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Records every call as one line and answers with the values set in it.
class recordingDirectory : public streamDirectory {
public:
    // Lines in call order, each starting with the kind of call and followed by its fields.
    std::vector<std::string> calls;

    // The answer to a stream's first add; later adds of a known key queue
    // nothing, as for a listed entry.
    std::pair<int, bool> addResult{7, true};
    // Given for every update, whatever the key.
    std::pair<int, bool> updateResult{300, true};
    // Returned as it is by yp2GetStationInfo; only the value 2 also hands out the station above.
    int stationState = 0;
    yp2::stationInfo station;
    bool serverId = false;
    int touchInterval = 300;
    utf8 backupServer;

    size_t count(const std::string &prefix) const
    {
        return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string &c) {
            // Matches the start of a line only. The prefix "add" also fits the "addsrv" lines, so
            // counting the yp2 adds alone takes "add key=".
            return c.compare(0, prefix.size(), prefix) == 0;
        }));
    }

    void yp1Addsrv(const streamData *, uint32_t sid, int bitrate, int port, unsigned maxListeners, const utf8 &name,
                   const utf8 &genre, const utf8 &contentType, const utf8 &, const utf8 &, const utf8 &, const utf8 &,
                   const utf8 &relayHost, int relayPort) override
    {
        // The arguments without a name are not part of the line, so a test cannot see them through
        // calls.
        calls.push_back("addsrv sid=" + std::to_string(sid) + " br=" + std::to_string(bitrate) +
                        " port=" + std::to_string(port) + " max=" + std::to_string(maxListeners) + " name=" +
                        text(name) + " genre=" + text(genre) + " type=" + text(contentType) + " relay=" +
                        text(relayHost) + ":" + std::to_string(relayPort));
    }
    yp1::serverInfo yp1Tchsrv(const streamData *, uint32_t sid, unsigned, unsigned listeners, int, unsigned,
                              unsigned newSessions, const utf8 &title) override
    {
        calls.push_back("tchsrv sid=" + std::to_string(sid) + " listeners=" + std::to_string(listeners) +
                        " new=" + std::to_string(newSessions) + " title=" + text(title));
        yp1::serverInfo answer;
        answer.m_touchInterval = touchInterval;
        answer.m_backupServer = backupServer;
        return answer;
    }
    void yp1Remsrv(const streamData *, uint32_t sid, int) override
    {
        calls.push_back("remsrv sid=" + std::to_string(sid));
    }
    // Answers from the field and adds no line to calls.
    bool yp1HasServerId(const streamData *, uint32_t) override { return serverId; }

    std::pair<int, bool> yp2Add(int key, const utf8 &authHash, uint32_t sid, int bitrate, const urlComponents &,
                                unsigned maxListeners, const utf8 &contentType, const utf8 &, const utf8 &) override
    {
        calls.push_back("add key=" + std::to_string(key) + " hash=" + text(authHash) + " sid=" + std::to_string(sid) +
                        " br=" + std::to_string(bitrate) + " max=" + std::to_string(maxListeners) + " type=" +
                        text(contentType));
        // With the default answer, a first add with key 0 gets {7, true}; a later add with key 7
        // gets {7, false}, the same key with nothing queued.
        return key == 0 ? addResult : std::make_pair(key, false);
    }
    std::pair<int, bool> yp2Update(int key, const utf8 &, unsigned listeners, int, unsigned, unsigned newSessions,
                                   const utf8 &metadata, const utf8 &) override
    {
        calls.push_back("update key=" + std::to_string(key) + " listeners=" + std::to_string(listeners) +
                        " new=" + std::to_string(newSessions) + " metadata=" + text(metadata));
        return updateResult;
    }
    void yp2Remove(int key, const utf8 &authHash) override
    {
        calls.push_back("remove key=" + std::to_string(key) + " hash=" + text(authHash));
    }
    int yp2GetStationInfo(int, yp2::stationInfo &info) override
    {
        // In any other state the caller's info is left untouched.
        if (stationState == 2)
            info = station;
        return stationState;
    }

private:
    static std::string text(const utf8 &t) { return uniString::toStdString(t); }
};

class storeTest : public ::testing::Test {
protected:
    recordingDirectory directory;

    void SetUp() override
    {
        g_config.clearAllOptions();
        stats::resetForTests();
        streamDirectory::setForTests(&directory);
        streamData::setClock(fakeClock);
        stats::setClock(fakeClock);
        // Must come before a stream is created, as it sets where ring totals begin. A test that
        // wants totals near the 32-bit wrap sets its own value after this.
        streamData::setRingStartTotal(0);
        g_now = 1300000000;
    }

    void TearDown() override
    {
        // The streams are killed first and the references returned after that. Only when both are
        // done is the count expected to be 0.
        streamData::killAllStreams();
        // The flag picks the release call that matches the way the reference was taken.
        for (auto &[stream, source] : m_held)
            source ? streamData::releaseSourceStream(stream) : streamData::releaseStream(stream);
        m_held.clear();
        EXPECT_EQ(streamData::streamCount(), 0u) << "a test left a reference behind";
        // The directory is a member of this fixture and is destroyed with it, so the static
        // pointer must be dropped here, and only after the streams are gone.
        streamDirectory::setForTests(nullptr);
        streamData::setClock(nullptr);
        stats::setClock(nullptr);
        streamData::setRingStartTotal(0);
        stats::resetForTests();
        g_config.clearAllOptions();
    }

    void set(const std::string &key, const std::string &value) { g_config.setOption(key, value); }

    // A source's stream; null when refused. The fixture releases it.
    streamData *icySource(uint32_t id, const textMap &headers = {}, int maxUsers = 0, const utf8 &relayURL = utf8())
    {
        streamData *s = streamData::createStream(id, "hash", headers, "10.0.0.1", 4000,
                                                 urlComponents("", "8000", "/stream/1/"), relayURL, maxUsers, true);
        return keep(s, true);
    }
    streamData *framedSource(uint32_t id, const streamSetup &setup, int maxUsers = 0)
    {
        streamData *s = streamData::createStream(id, "hash", setup, "10.0.0.2", 4001,
                                                 urlComponents("", "8000", "/stream/1/"), "", maxUsers, true);
        return keep(s, true);
    }
    // Takes a reader's reference, which is given back through releaseStream. Null when getStream
    // finds no stream.
    streamData *reader(uint32_t id) { return keep(streamData::getStream(id), false); }

    // Gives a reference back now instead of at the end.
    void release(streamData *stream, bool source)
    {
        // Finds one entry with this stream and kind. If a test holds the same stream twice, only
        // one reference is given back per call.
        const auto found = std::find(m_held.begin(), m_held.end(), std::make_pair(stream, source));
        ASSERT_NE(found, m_held.end());
        // Erased before the release, so TearDown does not return the same reference again.
        m_held.erase(found);
        source ? streamData::releaseSourceStream(stream) : streamData::releaseStream(stream);
    }

    static streamSetup mp3Setup(int type = 2)
    {
        streamSetup s;
        s.type = type;
        s.mimeType = "audio/mpeg";
        s.maxPayloadSize = 16377;
        s.avgBitrate = 128000;
        s.maxBitrate = 128000;
        s.icyName = "Framed";
        return s;
    }

private:
    streamData *keep(streamData *s, bool source)
    {
        // Null is passed on to the test but not recorded, so TearDown never releases a null
        // stream.
        if (s)
            m_held.emplace_back(s, source);
        return s;
    }
    // One entry per reference, with true for a source's. The same stream may appear several times.
    std::vector<std::pair<streamData *, bool>> m_held;
};

// The audio of the concurrency tests is a run of 32-bit counters and every
// write a whole number of them, so a reader that starts on any frame can
// check that the words it gets follow each other without a gap, a repeat or
// a damaged byte.
class counterCheck {
public:
    void feed(const uint8_t *bytes, size_t length)
    {
        // The partial word is kept between calls, so pieces may be cut anywhere: 3 bytes and then
        // 5 give two words, one finished by the first byte of the second call and one by its last.
        for (size_t i = 0; i < length; ++i) {
            m_word[m_have++] = bytes[i];
            if (m_have < 4)
                continue;
            m_have = 0;
            const uint32_t value = readBigEndian32(m_word);
            // The first word is taken as the start and not checked. After a mismatch the count
            // goes on from the value received, so 5, 6, 9, 10 is one error and not two.
            if (m_started && value != m_expected)
                ++errors;
            m_started = true;
            m_expected = value + 1;
            ++words;
        }
    }
    // Zero errors also holds for a reader that got nothing, so tests check this count too.
    uint64_t words = 0;
    uint64_t errors = 0;

private:
    uint8_t m_word[4] = {};
    size_t m_have = 0;
    bool m_started = false;
    uint32_t m_expected = 0;
};

} // namespace storetest
