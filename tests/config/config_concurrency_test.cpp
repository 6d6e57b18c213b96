// Getters on several threads while another thread changes options, as runner
// threads read the configuration while an administration request sets an
// option or a reload rewrites stream values. Run under ThreadSanitizer.
#include "config/config.h"
#include "config/credentialMap.h"
#include "tests/config/configTestFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using uniString::utf8;

// Also fixes the range of i handed to the writers, 0 to 1999, so a step taken when i % 500 is 0
// happens four times in a run.
constexpr int writes = 2000;
constexpr int readerCount = 4;

// Readers spin until the writer is done; every value they see must be one
// that was written whole.
template <typename Writer, typename Reader>
void raceReadersAgainst(Writer writer, Reader reader)
{
    // Both are atomics because the threads share them without a lock; a plain bool or int would
    // itself be the data race these tests look for.
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < readerCount; ++i)
        readers.emplace_back([&] {
            // The check comes before the look at done, so each reader runs at least once even if
            // the writer finishes before that thread has started.
            do {
                // Failures are only counted here and judged after the joins, which gives one
                // result instead of a message for every spin.
                if (!reader())
                    ++badReads;
            } while (!done.load());
        });
    for (int i = 0; i < writes; ++i)
        writer(i);
    // Has to come before the joins: the readers leave their loop only on this flag, so join would
    // otherwise wait forever.
    done = true;
    for (std::thread &thread : readers)
        thread.join();
    EXPECT_EQ(badReads.load(), 0);
}

TEST(configConcurrency, gettersWhileSetOptionChangesValues)
{
    config c;
    // The default password is empty and the reader below accepts just the two written texts, so
    // one of them must be in place before the first read. The port needs no such step, since its
    // default 8000 is already an accepted value.
    c.setOption("password", "short");
    raceReadersAgainst(
        [&](int i) {
            c.setOption("portbase", i % 2 ? "9000" : "8000");
            // The two texts differ in length and content, so a mixture of old and new matches
            // neither of them.
            c.setOption("password", i % 2 ? "a-rather-long-password-text" : "short");
            // Walks over the indices 0 to 49, so the list of stored values grows while it is being
            // read; index 7, which the reader asks for, is written at i = 7, 57, 107 and so on.
            c.setOption("streamauthhash_" + std::to_string(i % 50), "hash" + std::to_string(i));
        },
        [&] {
            // Each value is judged by itself. The port of one round may be seen with the password
            // of the round before, because the options are set by separate calls.
            const int port = c.portBase();
            const utf8 password = c.password();
            const utf8 hash = c._stream_authHash(7);
            return (port == 8000 || port == 9000) &&
                   (password == "short" || password == "a-rather-long-password-text") &&
                   (hash.empty() || hash.compare(0, 4, utf8("hash")) == 0);
        });
}

TEST(configConcurrency, gettersWhileStreamValuesAreSetResetAndCleared)
{
    config c;
    raceReadersAgainst(
        [&](int i) {
            // Twenty IDs in turn; the reader's ID 5 comes up at i = 5, 25, 45 and so on, and at
            // 45, a multiple of 3, it is also reset.
            const std::uint32_t id = static_cast<std::uint32_t>(i % 20);
            c.stream_password_set(id, "pw" + std::to_string(id));
            c.stream_allowRelay_set(id, false);
            if (i % 3 == 0)
                c.stream_password_reset(id);
            if (i % 500 == 0)
                c.clearAllOptions();
        },
        [&] {
            const utf8 password = c.stream_password(5);
            // Flags and index lists are read for the race, not for a value.
            c.stream_password_isSet(5);
            c.stream_allowRelay(5);
            c.findOption("streampassword")->indices(c);
            // The text for ID 5 is the same in every round, so the only other valid answer is
            // empty: not yet set, reset or cleared.
            return password.empty() || password == "pw5";
        });
}

TEST(configConcurrency, streamListsAndCredentialsWhileOptionsChange)
{
    config c;
    c.setOption("streamid_1", "1");
    // This line alone would give two streams, since stream 1 joins the list when a higher number
    // is configured. The reader's size of 2 therefore holds throughout the race.
    c.setOption("streamid_2", "2");
    raceReadersAgainst(
        [&](int i) {
            c.setOption("streampassword_2", i % 2 ? "one" : "two");
            config::streamConfigMap streams;
            streams[1] = config::streamConfig();
            streams[1].m_password = "p";
            // Never equal to the password "p", because matching passwords are refused and the
            // stream would then get no token.
            streams[1].m_adminPassword = i % 2 ? "a" : "b";
            std::vector<utf8> errors;
            config::setupPasswords(streams, errors);
        },
        [&] {
            const config::streamConfigMap streams = c.getStreamConfigs();
            const utf8 token = adminPasswordAuthMap.token(1);
            // The token is the base64 form of "admin:a" or "admin:b": 7 bytes, padded to 9, make
            // 12 characters. Empty is valid until the first setupPasswords call is through.
            return streams.size() == 2 && (token.empty() || token.size() == 12);
        });
}

TEST(configConcurrency, gettersAndStreamListsWhileStreamsAreReloaded)
{
    testSupport::tempDir dir;
    config running;
    config changed;
    config unchanged;
    ASSERT_TRUE(running.load(dir.writeFile("r.conf", "streamid_1=1\nstreamid_2=2\nstreampath_2=/a\n").string()));
    ASSERT_TRUE(changed.load(
        dir.writeFile("c.conf", "streamid_1=1\nstreamid_2=2\nstreampath_2=/b\nstreampassword_2=pw\n").string()));
    ASSERT_TRUE(unchanged.load(dir.writeFile("u.conf", "streamid_1=1\nstreamid_2=2\nstreampath_2=/a\n").string()));
    // Both records are taken before the threads start and only read afterwards. This one carries
    // the path /b, the other one /a.
    const config::streamConfig two = changed.getStreamConfigs().at(2);
    const config::streamConfig twoAgain = unchanged.getStreamConfigs().at(2);

    capturedLog quiet;
    raceReadersAgainst(
        [&](int i) {
            // One cycle changes stream 2 to /b, removes it and adds it again with /a, so each step
            // finds the state that the step before it left.
            switch (i % 3) {
            case 0: running.updateStreamConfig(changed, two); break;
            case 1: running.removeStreamConfig(two); break;
            default: running.addStreamConfig(unchanged, twoAgain); break;
            }
        },
        [&] {
            const config::streamConfigMap streams = running.getStreamConfigs();
            const utf8 path = running._stream_path(2);
            running.stream_password_isSet(2);
            // Stream 1 is never touched and must be in every list. Stream 2 comes and goes, so
            // neither its presence nor the list size is checked.
            return streams.count(1) == 1 && (path.empty() || path == "/a" || path == "/b");
        });
}

TEST(configConcurrency, authHashUpdatesOfOneFileTakeTurns)
{
    testSupport::tempDir dir;
    const std::string path = dir.writeFile("a.conf", "streamauthhash_2=x\nstreamauthhash_3=x\n").string();
    config c;
    constexpr int rounds = 10;
    // Each thread changes only the line of its own ID, but both go through the same object and the
    // same file.
    auto updater = [&](std::uint32_t id) {
        for (int i = 0; i < rounds; ++i) {
            bool found = false;
            EXPECT_TRUE(c.updateStreamAuthHash(id, utf8(path), utf8("h" + std::to_string(i)), true, found, true));
        }
    };
    std::thread two(updater, 2u);
    std::thread three(updater, 3u);
    two.join();
    three.join();
    const std::string last = "h" + std::to_string(rounds - 1);
    // If one update read the file before the other had written it, it would put back an older line
    // for the other stream. Both lines ending at h9 shows that reading and rewriting happen as one
    // turn.
    EXPECT_EQ(readTestFile(path), "streamauthhash_2=" + last + "\nstreamauthhash_3=" + last + "\n");
}

} // namespace
