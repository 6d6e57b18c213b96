#pragma once
// Test-side peers of the ICY road: an encoder that logs in with the ICY
// source protocol, and a player that fetches a stream and takes the metadata
// blocks out of it. The block parser owns no socket, so the load generator
// uses it as well.

#include "tests/support/rawClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testSupport {

using std::chrono::milliseconds;

// Audio bytes that can be found again: the same seed gives the same bytes,
// and a window of a few dozen of them occurs only once in a long pattern.
std::string audioPattern(uint32_t seed, size_t length);

// Splits what an ICY listener receives after its response head into audio
// and metadata blocks: after every `interval` audio bytes one block, made of
// a length byte k and 16 * k bytes holding the text and at least one zero
// byte. Each block is checked as it is completed: the padding must be zero
// bytes and k the smallest count that holds the text and one zero byte.
class icyMetadataParser {
public:
    struct block {
        uint64_t audioOffset = 0; // audio bytes before the block
        unsigned lengthByte = 0;  // k
        std::string text;         // up to the first zero byte; empty when k is 0
    };
    using audioSink = std::function<void(std::string_view)>;
    using blockSink = std::function<void(const block &)>;

    // interval 0: the stream carries no blocks.
    icyMetadataParser(size_t interval, audioSink onAudio, blockSink onBlock);

    // Takes the next bytes; false once the stream is malformed (see error()),
    // and every call after that is false too.
    bool feed(std::string_view bytes);
    const std::string &error() const noexcept { return m_error; }
    uint64_t audioBytes() const noexcept { return m_audioTotal; }

private:
    void fail(const std::string &why);
    bool finishBlock();

    size_t m_interval;
    audioSink m_onAudio;
    blockSink m_onBlock;
    uint64_t m_audioTotal = 0;
    size_t m_sinceBlock = 0;   // audio bytes since the last block
    bool m_inBlock = false;
    size_t m_blockWanted = 0;  // bytes of the block body still missing
    std::string m_blockBody;
    unsigned m_lengthByte = 0;
    std::string m_error;
};

// Two byte strings compared; a failure names the first differing byte
// instead of dumping two long binary texts.
::testing::AssertionResult sameBytes(const std::string &got, const std::string &want);

// The value of a header field in an ICY or HTTP response head ("name:value"
// lines, name compared without regard to case); empty when absent.
std::string responseField(const std::string &head, const std::string &name);

// An encoder speaking the ICY source protocol.
class icySource {
public:
    // Connects, sends the password line and returns the reply: the bytes up
    // to and including the first blank line, or everything the server sent
    // before it closed.
    std::string login(int port, const std::string &password, milliseconds timeout = milliseconds(5000));
    // The header lines ("name:value") and the blank line that ends them.
    bool sendHeaders(const std::vector<std::pair<std::string, std::string>> &headers);
    bool sendAudio(std::string_view bytes);
    rawClient &connection() noexcept { return m_client; }

private:
    rawClient m_client;
};

// A player: one GET for a stream path, then audio with the blocks removed.
class icyListener {
public:
    // Sends the request and reads the response head, which it returns (up to
    // and including the blank line; what arrived before a close or the
    // deadline otherwise). With a head that announces icy-metaint, the rest
    // is parsed for metadata blocks.
    std::string open(int port, const std::string &path, bool wantMetadata, const std::string &agent,
                     milliseconds timeout = milliseconds(5000));
    // Reads until at least `count` audio bytes have arrived in all, the peer
    // closes, the stream turns out malformed or the time is up; true in the
    // first case.
    bool readAudio(size_t count, milliseconds timeout);
    // True when the peer closes within the time; whatever arrives first is
    // parsed as stream bytes.
    bool waitForClose(milliseconds timeout);
    // True when nothing at all arrives within the time and the connection
    // stays open.
    bool staysQuiet(milliseconds timeout);
    void close() { m_client.close(); }

    const std::string &head() const noexcept { return m_head; }
    size_t metaInterval() const noexcept { return m_interval; }
    const std::string &audio() const noexcept { return m_audio; }
    const std::vector<icyMetadataParser::block> &blocks() const noexcept { return m_blocks; }
    const std::string &parseError() const noexcept { return m_parser.error(); }
    size_t bytesReceived() const noexcept { return m_received; }
    rawClient &connection() noexcept { return m_client; }

private:
    bool take(const std::string &bytes);

    rawClient m_client;
    std::string m_head;
    size_t m_interval = 0;
    std::string m_audio;
    std::vector<icyMetadataParser::block> m_blocks;
    icyMetadataParser m_parser{0, nullptr, nullptr};
    size_t m_received = 0; // every byte after the head, blocks included
};

} // namespace testSupport
