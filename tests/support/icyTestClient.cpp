/*
 * Supplies reproducible audio, the metadata block parser and the two peers, both built on
 * rawClient. icyListener::open() reads the head, takes the interval from it and builds a new
 * parser; after that, what is read passes through take() into feed(), whose callbacks fill m_audio
 * and m_blocks. The parser keeps its state between calls, so reads may split the stream anywhere,
 * even inside a block.
 */
#include "tests/support/icyTestClient.h"

#include <algorithm>
#include <cctype>

namespace testSupport {

using clock = std::chrono::steady_clock;

namespace {

milliseconds leftUntil(clock::time_point deadline)
{
    // A deadline already past gives zero, so later steps never get a negative timeout.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock::now());
    return left < milliseconds(0) ? milliseconds(0) : left;
}

std::string lowered(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::string audioPattern(uint32_t seed, size_t length)
{
    // splitmix64: cheap, and its bytes show no short-range repetition.
    uint64_t state = 0x9E3779B97F4A7C15ull * (uint64_t(seed) + 1);
    std::string bytes;
    // Whole words of 8 bytes are appended and the excess is cut at the end: a length of 10 writes
    // 16 bytes first.
    bytes.reserve(length + 8);
    while (bytes.size() < length) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // Shifting out the low byte first makes the pattern the same whatever the machine's byte
        // order.
        for (int i = 0; i < 8; ++i)
            bytes.push_back(static_cast<char>(z >> (8 * i)));
    }
    bytes.resize(length);
    return bytes;
}

::testing::AssertionResult sameBytes(const std::string &got, const std::string &want)
{
    if (got == want)
        return ::testing::AssertionSuccess();
    // When one string is a prefix of the other, the offset reported is the shorter one's length.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << "received " << got.size() << " bytes, expected " << want.size()
                                         << "; first difference at byte " << at;
}

// ---- Metadata blocks

icyMetadataParser::icyMetadataParser(size_t interval, audioSink onAudio, blockSink onBlock)
    : m_interval(interval), m_onAudio(std::move(onAudio)), m_onBlock(std::move(onBlock))
{
}

void icyMetadataParser::fail(const std::string &why)
{
    // Only the first error is kept; a non-empty m_error is also what makes feed() refuse further
    // bytes.
    if (m_error.empty())
        m_error = why + " (block after " + std::to_string(m_audioTotal) + " audio bytes)";
}

// Runs once the body is complete. A length byte of 0 has no body, so it skips the checks and is
// reported as a block with empty text.
bool icyMetadataParser::finishBlock()
{
    block made;
    made.audioOffset = m_audioTotal;
    made.lengthByte = m_lengthByte;
    const size_t zero = m_blockBody.find('\0');
    if (m_lengthByte != 0) {
        if (zero == std::string::npos) {
            fail("metadata text fills its block without a closing zero byte");
            return false;
        }
        made.text = m_blockBody.substr(0, zero);
        if (m_blockBody.find_first_not_of('\0', zero) != std::string::npos) {
            fail("metadata padding holds a byte other than zero");
            return false;
        }
        // The text and one zero byte, in units of 16 rounded up: 15 bytes of text need 1 unit, 16
        // need 2.
        if (m_lengthByte != (made.text.size() + 16) / 16) {
            fail("length byte " + std::to_string(m_lengthByte) + " for a text of " +
                 std::to_string(made.text.size()) + " bytes");
            return false;
        }
    }
    m_inBlock = false;
    m_sinceBlock = 0;
    m_blockBody.clear();
    if (m_onBlock)
        m_onBlock(made);
    return true;
}

bool icyMetadataParser::feed(std::string_view bytes)
{
    if (!m_error.empty())
        return false;
    while (!bytes.empty()) {
        if (m_inBlock) {
            const size_t n = std::min(m_blockWanted, bytes.size());
            m_blockBody.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
            m_blockWanted -= n;
            if (m_blockWanted == 0 && !finishBlock())
                return false;
            continue;
        }
        // Tested before audio is taken, so the audio step below always has at least one byte to
        // take and the loop advances.
        if (m_interval != 0 && m_sinceBlock == m_interval) {
            m_lengthByte = static_cast<unsigned char>(bytes.front());
            bytes.remove_prefix(1);
            m_inBlock = true;
            m_blockWanted = 16 * size_t(m_lengthByte);
            // With no body to wait for, the block ends here instead of when more bytes arrive.
            if (m_blockWanted == 0 && !finishBlock())
                return false;
            continue;
        }
        // Stops at the next block: with an interval of 8192 and 8000 bytes since the last one, at
        // most 192 are taken.
        const size_t n = m_interval == 0 ? bytes.size() : std::min(m_interval - m_sinceBlock, bytes.size());
        if (m_onAudio)
            m_onAudio(bytes.substr(0, n));
        m_audioTotal += n;
        m_sinceBlock += n;
        bytes.remove_prefix(n);
    }
    return true;
}

// The first matching line wins, and its value is returned as sent, including any blank after the
// colon. A last line without CR LF is still examined.
std::string responseField(const std::string &head, const std::string &name)
{
    const std::string wanted = lowered(name) + ":";
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        if (end == std::string::npos)
            end = head.size();
        const std::string line = head.substr(start, end - start);
        if (lowered(line.substr(0, wanted.size())) == wanted)
            return line.substr(wanted.size());
        start = end + 2;
    }
    return {};
}

// ---- Source

std::string icySource::login(int port, const std::string &password, milliseconds timeout)
{
    // One deadline covers connecting, sending and reading, so a slow step leaves less time for the
    // next ones.
    const auto deadline = clock::now() + timeout;
    if (!m_client.connect(port, leftUntil(deadline)) || !m_client.send(password + "\r\n", leftUntil(deadline)))
        return {};
    return m_client.readUntil("\r\n\r\n", leftUntil(deadline)).data;
}

bool icySource::sendHeaders(const std::vector<std::pair<std::string, std::string>> &headers)
{
    std::string block;
    for (const auto &[name, value] : headers)
        block += name + ":" + value + "\r\n";
    return m_client.send(block + "\r\n");
}

bool icySource::sendAudio(std::string_view bytes)
{
    return m_client.send(bytes);
}

// ---- Listener

std::string icyListener::open(int port, const std::string &path, bool wantMetadata, const std::string &agent,
                              milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    // Clearing the results lets the same listener be opened again without mixing two streams.
    m_head.clear();
    m_audio.clear();
    m_blocks.clear();
    m_received = 0;
    std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n";
    if (wantMetadata)
        request += "Icy-MetaData: 1\r\n";
    if (!m_client.connect(port, leftUntil(deadline)) || !m_client.send(request + "\r\n", leftUntil(deadline)))
        return {};
    const auto reply = m_client.readUntil("\r\n\r\n", leftUntil(deadline));
    m_head = reply.data;
    const std::string metaint = responseField(m_head, "icy-metaint");
    // An incomplete head counts as interval 0, so later bytes are all taken as audio. std::stoul
    // throws when the field doesn't start with a number.
    m_interval = reply.ok() && !metaint.empty() ? std::stoul(metaint) : 0;
    // Replacing the parser also drops an earlier stream's error and counts. The callbacks capture
    // this, so the listener must not be copied or moved while the parser is in use.
    m_parser = icyMetadataParser(
        m_interval, [this](std::string_view bytes) { m_audio.append(bytes); },
        [this](const icyMetadataParser::block &b) { m_blocks.push_back(b); });
    return m_head;
}

bool icyListener::take(const std::string &bytes)
{
    m_received += bytes.size();
    return m_parser.feed(bytes);
}

bool icyListener::readAudio(size_t count, milliseconds timeout)
{
    const auto deadline = clock::now() + timeout;
    while (m_audio.size() < count) {
        const auto got = m_client.readSome(leftUntil(deadline));
        // The data is parsed before the read status is looked at, so bytes that came with a failed
        // read still count. They may complete the request, hence the fresh comparison in the
        // return.
        if (!take(got.data) || !got.ok())
            return m_audio.size() >= count;
    }
    return true;
}

bool icyListener::waitForClose(milliseconds timeout)
{
    const auto rest = m_client.readToClose(timeout);
    // The result of take() is dropped: a malformed ending shows up in parseError(), not in the
    // return value.
    take(rest.data);
    return rest.ok();
}

bool icyListener::staysQuiet(milliseconds timeout)
{
    const auto got = m_client.readSome(timeout);
    // Bytes that break the silence are parsed all the same, which keeps the parser in step for
    // later reads.
    take(got.data);
    return got.status == rawClient::readStatus::timedOut && got.data.empty();
}

} // namespace testSupport
