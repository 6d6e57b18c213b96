// The framed source on a local socket pair against the real stream store:
// the exact framed replies of the cipher, password and configuration
// phases, audio and metadata reaching the stream, intro and backup
// transfers, the packet reader's limits and the bounds of metadata
// reassembly.
#include "protocols/source/protocol_hvan2Source.h"

#include "core/hvanMessage.h"
#include "core/streamData.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/sourceTestSupport.h"
#include "protocols/listener/icyMetadataBlock.h"
#include "tests/support/hostileXml.h"
#include "tests/support/tempDir.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using uniString::utf8;
using coretest::logCapture;
using coretest::optionScope;
using coretest::socketPair;
using coretest::thrownText;

namespace {

// Builds one frame: the sync byte 0x5A, a zero, the type and the payload length as big-endian
// 16-bit numbers, the payload and a closing zero. The frame is 7 bytes longer than its payload. A
// payload above 65535 bytes would not fit the length field.
std::string message(uint16_t type, const std::string &payload)
{
    std::string m;
    m += char(0x5A);
    m += char(0);
    m += char(type >> 8);
    m += char(type & 0xFF);
    m += char(payload.size() >> 8);
    m += char(payload.size() & 0xFF);
    return m + payload + char(0);
}

// A text payload as sources send it, zero-terminated.
std::string textMessage(uint16_t type, const std::string &text)
{
    // The text's own zero is part of the payload and counted in the length, and the frame's
    // closing zero comes after it. "Jazz" therefore has length 5 and takes 12 bytes on the wire.
    return message(type, text + std::string(1, '\0'));
}

// A metadata part starts its payload with three big-endian 16-bit numbers: the message id, the
// number of parts (span) and this part's index, which counts from 1.
std::string part(uint16_t type, uint16_t id, uint16_t span, uint16_t index, const std::string &bytes)
{
    // The braces build the string from a list of characters, so zero bytes such as the high half
    // of a small id are kept instead of ending it.
    const std::string header{char(id >> 8), char(id & 0xFF), char(span >> 8), char(span & 0xFF),
                             char(index >> 8), char(index & 0xFF)};
    return message(type, header + bytes);
}

// Equality lets whole vectors of replies be compared at once, which checks the number and the
// order of replies as well as their text.
struct reply {
    uint16_t type;
    std::string text;
    bool operator==(const reply &o) const { return type == o.type && text == o.text; }
};

// Lets a failed comparison print the type in hexadecimal, for example {1001 "ACK:2:Allow"}, in
// place of raw bytes.
std::ostream &operator<<(std::ostream &out, const reply &r)
{
    char type[8];
    std::snprintf(type, sizeof(type), "%04x", r.type);
    return out << "{" << type << " \"" << r.text << "\"}";
}

// Every framed message the peer end has been sent so far, each text
// without its terminating zero.
std::vector<reply> readReplies(int peer)
{
    // Drains the socket without blocking, so it sees what the handler has already written and
    // nothing later. The handler must have been run first. The bytes are consumed, and a test may
    // call this just to throw earlier replies away.
    std::string got;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    std::vector<reply> out;
    size_t at = 0;
    // Seven bytes is the smallest frame: a six-byte header and the closing zero with no payload
    // between.
    while (at + 7 <= got.size()) {
        EXPECT_EQ(static_cast<unsigned char>(got[at]), 0x5A);
        const auto byte = [&](size_t i) { return static_cast<unsigned char>(got[at + i]); };
        const size_t length = byte(4) << 8 | byte(5);
        if (at + length + 7 > got.size())
            break;
        std::string text = got.substr(at + 6, length);
        // Two zeros are checked for each reply: the one ending the text, which the length field
        // counts, and the one closing the frame, which it doesn't.
        EXPECT_TRUE(!text.empty() && text.back() == '\0') << "reply without its zero byte";
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        EXPECT_EQ(got[at + 6 + length], '\0');
        out.push_back({static_cast<uint16_t>(byte(2) << 8 | byte(3)), text});
        at += length + 7;
    }
    // After the last whole frame nothing may remain. Leftover bytes mean that the handler stopped
    // in the middle of a reply or wrote a wrong length.
    EXPECT_EQ(at, got.size()) << "a partial reply";
    return out;
}

// XTEA encipher of the password as a 2.1 source sends it: zero-padded
// 8-byte blocks, each written as 16 hexadecimal digits.
std::string encipherHex(const std::string &password, const std::string &keyText)
{
    // A key shorter than 16 bytes is filled up with zeros and a longer one is cut. Four big-endian
    // words are then taken from it, so a six-character key fills the first word and half of the
    // second.
    uint8_t keyBytes[16] = {};
    for (size_t i = 0; i < keyText.size() && i < 16; ++i)
        keyBytes[i] = static_cast<uint8_t>(keyText[i]);
    uint32_t key[4];
    for (int i = 0; i < 4; ++i)
        key[i] = readBigEndian32(keyBytes + 4 * i);
    // Rounds the length up to a multiple of 8: a six-byte password becomes (6 + 7) / 8 * 8 = 8
    // bytes, one block and 16 digits. An empty password gives no block and an empty string.
    std::string padded = password;
    padded.resize((password.size() + 7) / 8 * 8, '\0');
    std::string hex;
    for (size_t at = 0; at < padded.size(); at += 8) {
        uint32_t v0 = readBigEndian32(reinterpret_cast<const uint8_t *>(padded.data() + at));
        uint32_t v1 = readBigEndian32(reinterpret_cast<const uint8_t *>(padded.data() + at + 4));
        uint32_t sum = 0;
        // The order inside a round matters: v0 uses the sum before the constant is added and picks
        // its key word by the low two bits, v1 uses the sum after it and picks by bits 11 and 12.
        // The unsigned arithmetic is meant to wrap at 32 bits.
        for (int round = 0; round < 32; ++round) {
            v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
            sum += 0x9E3779B9;
            v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        }
        // Sixteen digits and the terminator. The zero-filled %08x keeps leading zeros, without
        // which a block could come out short and shift the ones after it.
        char block[17];
        std::snprintf(block, sizeof(block), "%08x%08x", v0, v1);
        hex += block;
    }
    return hex;
}

// The log prefix while no stream ID is known. Address and port must match those that makeSource
// passes to the handler.
const std::string peerPrefix = "[SRC 10.0.0.9:5000]";

// The prefix once a password message has named its stream. Log lines and exception texts after
// that point are compared with this one.
std::string sidPrefix(int sid)
{
    return "[SRC 10.0.0.9:5000 sid=" + std::to_string(sid) + "]";
}

class FramedSource : public testing::Test {
protected:
    FramedSource() : options{{"password", "secret"}, {"yp2", "0"}} {}

    // The first message reaches the handler through its constructor, as bytes already read, and is
    // never written to the socket. The last argument is false when that message is a cipher
    // request (0x1009) and true for any other type.
    std::unique_ptr<protocol_hvan2Source> makeSource(socketPair &pair, const std::string &first)
    {
        auto source = std::make_unique<protocol_hvan2Source>(
            pair.ours, utf8("host.example"), utf8("10.0.0.9"), 5000,
            reinterpret_cast<const uint8_t *>(first.data()), first.size(), hvanMessage::type(
                reinterpret_cast<const uint8_t *>(first.data())) != 0x1009);
        pair.ours = -1;   // the handler owns it now
        return source;
    }

    // Runs slices until the task ends, or waits to read with nothing left
    // unread on its socket (up to 10 s).
    static timeSliceResult pump(protocol_hvan2Source &source, int ours)
    {
        // Stands in for the scheduler without waiting on descriptors. A slice that wants to run
        // again or to write is followed by another at once. One that wants to read counts as
        // settled when the socket holds no unread byte, since a test sends its bytes before it
        // pumps.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        timeSliceResult result;
        while (std::chrono::steady_clock::now() < until) {
            result = source.timeSlice();
            if (result.m_done)
                return result;
            if (result.m_runAgain || !result.m_writeSet.empty())
                continue;
            // The descriptor is passed in separately because the socket pair has given it up to
            // the handler by now.
            int unread = 0;
            ioctl(ours, FIONREAD, &unread);
            if (unread == 0)
                return result;
        }
        // Reached when the ten seconds run out, so a handler that keeps asking to run fails the
        // test instead of hanging it.
        if (!result.m_done)
            ADD_FAILURE() << "the task neither settled nor ended";
        return result;
    }
    // The pair's end that the handler now holds is kept here for pump.
    struct connection {
        // Members are destroyed in reverse order, so the handler goes before the socket pair that
        // holds the peer end.
        socketPair pair;
        // A plain copy of the number for counting unread bytes. The handler owns the descriptor,
        // so it must not be closed through this field.
        int ours = -1;
        std::unique_ptr<protocol_hvan2Source> source;
        timeSliceResult last;

        // Keeps the result in last, so that a test can look at the task's state after an exchange
        // that returned replies. If the handler throws, last keeps its earlier value.
        timeSliceResult run() { return last = pump(*source, ours); }
        // Sends and runs; the replies that came back.
        std::vector<reply> exchange(const std::string &bytes)
        {
            pair.send(bytes);
            run();
            return readReplies(pair.peer);
        }
    };

    // The number has to be copied before makeSource runs, because that sets the pair's own field
    // to -1. The run at the end handles the first message, so its reply is waiting at the peer
    // when this returns.
    std::unique_ptr<connection> connect(const std::string &first)
    {
        auto c = std::make_unique<connection>();
        c->ours = c->pair.ours;
        c->source = makeSource(c->pair, first);
        c->run();
        return c;
    }
    // Version 2 with the password accepted, the given set-up sent, the
    // stream held and in data transfer.
    std::unique_ptr<connection> streaming(int sid, const std::string &setup = "")
    {
        // Replies to the set-up messages are read and dropped here, so a set-up that is refused
        // shows only in what the test checks later. The stream is taken by 0x1004, not by the
        // password.
        auto c = connect(textMessage(0x1001, "2:" + std::to_string(sid) + ":user:secret"));
        EXPECT_EQ(readReplies(c->pair.peer), std::vector<reply>({{0x1001, "ACK:2:Allow"}}));
        c->exchange(setup);
        EXPECT_EQ(c->exchange(message(0x1004, "")), std::vector<reply>({{0x1004, "ACK:Data transfer mode"}}));
        return c;
    }
    // A version 2.1 connection in data transfer.
    std::unique_ptr<connection> streaming21(int sid)
    {
        // The longer handshake: the cipher request is answered with the key, and the password then
        // comes enciphered under that key. Special file transfers need a connection of this
        // version.
        auto c = connect(textMessage(0x1009, "2.1"));
        EXPECT_EQ(readReplies(c->pair.peer), std::vector<reply>({{0x1009, "ACK:plumbo"}}));
        EXPECT_EQ(c->exchange(textMessage(0x1001, "2.1:" + std::to_string(sid) + ":u:" +
                                                      encipherHex("secret", "plumbo"))),
                  std::vector<reply>({{0x1001, "ACK:2.1:Allow"}}));
        EXPECT_EQ(c->exchange(message(0x1004, "")), std::vector<reply>({{0x1004, "ACK:Data transfer mode"}}));
        return c;
    }

    logCapture log;
    optionScope options;
};

// ---- Cipher.

TEST_F(FramedSource, CipherRequestGetsTheConfiguredKey)
{
    // The empty string stands for leaving the option unset, where the built-in key is expected.
    // The second round sets a key of its own and expects that one in the reply.
    for (const char *key : {"", "other1"}) {
        if (*key)
            options.set("hvancipherkey", key);
        auto c = connect(textMessage(0x1009, "2.1"));
        EXPECT_EQ(c->source->version(), "2.1");
        EXPECT_EQ(readReplies(c->pair.peer),
                  std::vector<reply>({{0x1009, std::string("ACK:") + (*key ? key : "plumbo")}}));
        EXPECT_FALSE(c->last.m_done);
        EXPECT_EQ(c->last.m_readSet.size(), 1u);   // waiting for the password message
    }
}

TEST_F(FramedSource, CipherWithBadVersionIsRefusedButTheConnectionGoesOn)
{
    // The refusal still moves the handler on to the password step. The next message is therefore
    // judged as a 2.1 login, and the spaces around its version field don't spoil the match.
    auto c = connect(textMessage(0x1009, "2.0"));
    EXPECT_EQ(readReplies(c->pair.peer), std::vector<reply>({{0x1009, "NAK:Version Error"}}));
    EXPECT_TRUE(log.waitFor("E " + peerPrefix + " Cipher request has bad version (2.0)"));
    EXPECT_FALSE(c->last.m_done);
    // The password message must still carry 2.1, enciphered.
    EXPECT_EQ(c->exchange(textMessage(0x1001, " 2.1 :3:u:" + encipherHex("secret", "plumbo"))),
              std::vector<reply>({{0x1001, "ACK:2.1:Allow"}}));
    EXPECT_EQ(c->source->logPrefix(), utf8(sidPrefix(3)));
}

TEST_F(FramedSource, SecondCipherRequestIsASequenceError)
{
    auto c = connect(textMessage(0x1009, "2.1"));
    readReplies(c->pair.peer);
    // The numbers in the log are decimal: 4105 is 0x1009 and 4097 is 0x1001. After the first
    // cipher request nothing but the password message is accepted, and this error ends the task.
    EXPECT_EQ(c->exchange(textMessage(0x1009, "2.1")), std::vector<reply>({{0x1009, "NAK:2.1:Sequence Error"}}));
    EXPECT_TRUE(c->last.m_done);
    EXPECT_TRUE(log.waitFor("E " + peerPrefix + " Out of sequence hvan packet. Got 4105 but expected 4097"));
}

TEST_F(FramedSource, EncipheredPasswordUnderAStreamKeyIsNotTheGlobalOne)
{
    // The key is chosen before the stream is known, so a stream's own key
    // never applies to the cipher exchange.
    testSupport::tempDir dir;
    ASSERT_TRUE(g_config.load(
        dir.writeFile("tw.conf", "password=secret\nyp2=0\nstreamid_4=4\nstreamhvancipherkey_4=streamk\n").string()));
    auto c = connect(textMessage(0x1009, "2.1"));
    EXPECT_EQ(readReplies(c->pair.peer), std::vector<reply>({{0x1009, "ACK:plumbo"}}));
    // The text was enciphered under the stream's own key but is deciphered with the one sent in
    // the reply, so it doesn't yield the password and the login is denied.
    EXPECT_EQ(c->exchange(textMessage(0x1001, "2.1:4:u:" + encipherHex("secret", "streamk"))),
              std::vector<reply>({{0x1001, "NAK:2.1:Deny"}}));
}

// ---- Password.

struct passwordCase {
    // One row of the login table. The name becomes the test's suffix, so it has to be unique and
    // made of letters, digits or underscores.
    const char *name;
    std::string payload;      // of the version 2 first message
    const char *password;     // the global password
    std::string reply;
    std::string logLine;      // "" for none checked
};

// Joins the fixture with the table, so each row runs on its own handler, log capture and options.
class FramedPassword : public FramedSource, public testing::WithParamInterface<passwordCase> {};

TEST_P(FramedPassword, RepliesAndCloses)
{
    const passwordCase &p = GetParam();
    options.set("password", p.password);
    // Stream 9 has its own password in every row. Rows that use it show that the stream's password
    // replaces the global one instead of being tried beside it.
    options.set("streampassword_9", "nine");
    auto c = connect(textMessage(0x1001, p.payload));
    EXPECT_EQ(readReplies(c->pair.peer), std::vector<reply>({{0x1001, p.reply}}));
    // A login is either accepted and left open or refused and ended. No refusal in the table
    // leaves the peer a second try.
    const bool accepted = p.reply == "ACK:2:Allow";
    EXPECT_EQ(c->last.m_done, !accepted);
    if (!p.logLine.empty()) {
        EXPECT_TRUE(log.waitFor(p.logLine)) << p.logLine;
    }
}

// The payload is version:stream:user:password. The split stops after the third colon, so "sec:ret"
// stays one password. Each missing field has its own log text. A stream ID that isn't a number is
// read as 0 and fails the range check, as does 2147483648, one above the largest. An empty
// expected password refuses everything, even an empty one, and a line break in the user name is
// logged as %0A.
INSTANTIATE_TEST_SUITE_P(
    Table, FramedPassword,
    testing::Values(
        passwordCase{"Right", "2:1:user:secret", "secret", "ACK:2:Allow",
                     "I " + peerPrefix + " Password accepted. Stream id is 1"},
        passwordCase{"Wrong", "2:1:user:Secret", "secret", "NAK:2:Deny",
                     "E " + peerPrefix + " Connection denied for user (user) on stream 1. Bad password."},
        passwordCase{"EmptyExpectedRefusesEmpty", "2:1:user:", "", "NAK:2:Deny", ""},
        passwordCase{"EmptyExpectedRefusesAnything", "2:1:user:x", "", "NAK:2:Deny", ""},
        passwordCase{"StreamOwnPassword", "2:9:user:nine", "secret", "ACK:2:Allow", ""},
        passwordCase{"GlobalNotForStreamWithOwn", "2:9:user:secret", "secret", "NAK:2:Deny", ""},
        passwordCase{"ColonsInPassword", "2:1:user:sec:ret", "sec:ret", "ACK:2:Allow", ""},
        passwordCase{"NoVersionField", "secret", "secret", "NAK:2:Parse Error",
                     "E " + peerPrefix + " Bad hvan packet 4097. No version field."},
        passwordCase{"OneColon", "2:1", "secret", "NAK:2:Parse Error",
                     "E " + peerPrefix + " Bad hvan packet 4097. No SID field."},
        passwordCase{"TwoColons", "2:1:user", "secret", "NAK:2:Parse Error",
                     "E " + peerPrefix + " Bad hvan packet 4097. No UID field."},
        passwordCase{"OtherVersion", "2.1:1:user:secret", "secret", "NAK:2:Version Error",
                     "E " + peerPrefix + " Hvan version of type 2.1 is not accepted. Expecting 2"},
        passwordCase{"SidZero", "2:0:u:secret", "secret", "NAK:2:Stream ID Error",
                     "E " + peerPrefix + " Bad Stream ID (0). Stream ID cannot be below 1 or above 2147483647."},
        passwordCase{"SidNegative", "2:-3:u:secret", "secret", "NAK:2:Stream ID Error", ""},
        passwordCase{"SidText", "2:abc:u:secret", "secret", "NAK:2:Stream ID Error",
                     "E " + peerPrefix + " Bad Stream ID (0). Stream ID cannot be below 1 or above 2147483647."},
        passwordCase{"SidAboveRange", "2:2147483648:u:secret", "secret", "NAK:2:Stream ID Error",
                     "E " + peerPrefix +
                         " Bad Stream ID (2147483648). Stream ID cannot be below 1 or above 2147483647."},
        passwordCase{"ControlBytesInUserId", "2:1:ev\nil:bad", "secret", "NAK:2:Deny",
                     "E " + peerPrefix + " Connection denied for user (ev%0Ail) on stream 1. Bad password."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(FramedSource, PasswordMessageOfAnotherTypeIsASequenceError)
{
    auto c = connect(textMessage(0x1002, "2:1:u:secret"));
    // The reply carries the type of the offending message, not the expected 0x1001, so the sender
    // can tell which one was refused.
    EXPECT_EQ(readReplies(c->pair.peer), std::vector<reply>({{0x1002, "NAK:2:Sequence Error"}}));
    EXPECT_TRUE(c->last.m_done);
}

TEST_F(FramedSource, PayloadWithoutItsZeroIsReadOnlyToItsLength)
{
    // Detection hands over whatever the length field says; nothing past it is read.
    auto c = connect(message(0x1001, "2:1:u:secret"));
    // The length field says 12, which ends at the last letter of the password. Acceptance shows
    // that the missing terminator neither cuts off a letter nor lets the frame's closing zero in.
    EXPECT_EQ(readReplies(c->pair.peer), std::vector<reply>({{0x1001, "ACK:2:Allow"}}));
}

// ---- Packet reader.

TEST_F(FramedSource, MessagesSplitAtEveryOffsetAndAfterGarbage)
{
    // The explicit length sets the garbage at seven bytes, none of which is the sync byte 0x5A.
    // The reader has to drop them all and then find the first frame.
    const std::string input = std::string("\x01\x02\x03\x04\x05\x06\x07", 7) + textMessage(0x1101, "Jazz") +
                              textMessage(0x1100, "Name");
    // Both ends are included, so one of the two exchanges sends nothing at cut 0 and at the full
    // length. Every cut gets a fresh connection, as a half-read frame would otherwise carry over
    // into the next round.
    for (size_t cut = 0; cut <= input.size(); ++cut) {
        auto c = connect(textMessage(0x1001, "2:1:u:secret"));
        readReplies(c->pair.peer);
        // Which call returns a reply depends on the cut, so the two lists are joined before the
        // comparison.
        std::vector<reply> got = c->exchange(input.substr(0, cut));
        const std::vector<reply> rest = c->exchange(input.substr(cut));
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, std::vector<reply>({{0x1101, "ACK"}, {0x1100, "ACK"}})) << "cut " << cut;
        EXPECT_EQ(c->source->setup().icyGenre, utf8("Jazz"));
    }
}

TEST_F(FramedSource, OversizedMessageFailsOncePastTheLimit)
{
    auto c = connect(textMessage(0x1001, "2:1:u:secret"));
    readReplies(c->pair.peer);
    // The limit counts the whole frame, not just its payload. This one is 20007 bytes long, and
    // its first 16384 leave the reader waiting for more without an error. Of the next 100 bytes
    // one is enough to fail, hence 16385 in the text.
    std::string big = message(0x1100, std::string(20000, 'x'));
    c->pair.send(big.substr(0, 16384));
    EXPECT_FALSE(c->run().m_done);   // the limit itself is allowed
    c->pair.send(big.substr(16384, 100));
    EXPECT_EQ(thrownText([&] { c->run(); }),
              sidPrefix(1) + " Hvan packet is too large [got: 16385 bytes, max: 16384 bytes]");
}

TEST_F(FramedSource, APeerSendingGarbageWithoutPauseYieldsTheRunner)
{
    auto c = connect(textMessage(0x1001, "2:1:u:secret"));
    readReplies(c->pair.peer);
    c->pair.send(std::string(64 * 1024, '\x01'));
    // Calls a single slice directly, because run would go on until the socket is empty and hide
    // how much one slice reads.
    const timeSliceResult slice = c->source->timeSlice();
    EXPECT_FALSE(slice.m_done);
    // One slice reads a bounded amount; the rest waits for the next one.
    int unread = 0;
    ioctl(c->ours, FIONREAD, &unread);
    EXPECT_GT(unread, 0);
    EXPECT_FALSE(c->run().m_done) << "the garbage is all dropped in later slices";
}

TEST_F(FramedSource, PeerCloseAndSilence)
{
    {
        auto c = connect(textMessage(0x1001, "2:1:u:secret"));
        readReplies(c->pair.peer);
        // Closing the peer's end makes the handler read an end of stream, which is an exception
        // here and not a quiet finish. Only the 0x1005 message ends a source in an orderly way.
        socketOps::forgetTCPSocket(c->pair.peer);
        EXPECT_EQ(thrownText([&] { c->run(); }), sidPrefix(1) + " Remote socket closed while waiting for data");
    }
    // Set before the second connection is made, since the timeout is already expected in the
    // result of its first run.
    options.set("autodumpsourcetime", "1");
    auto c = connect(textMessage(0x1001, "2:1:u:secret"));
    EXPECT_EQ(c->last.m_timeoutSeconds, 1);
    const std::string text = handlertest::eventualFailure(*c->source);
    // Compares only the beginning, because the text goes on with details after the bracket that
    // the test doesn't fix.
    EXPECT_EQ(text.rfind(sidPrefix(1) + " Timeout waiting for data (", 0), 0u) << text;
}

// ---- Stream configuration.

struct setupCase {
    // A message and the reply it should get. The tests for special files use it too.
    uint16_t type;
    std::string text;
    std::string reply;
};

TEST_F(FramedSource, SetupMessagesAreAnsweredAndGathered)
{
    // The %s is replaced by the name that the source sends. A format without %s replaces the value
    // altogether, so the URL ends up as "fixed" whatever the source sent.
    options.set("titleformat", "Station: %s");
    options.set("urlformat", "fixed");
    auto c = connect(textMessage(0x1001, "2:7:u:secret"));
    readReplies(c->pair.peer);
    // All rows go through one connection, in order. The refused bitrate and buffer rows follow
    // accepted ones, so the values checked afterwards show that a refusal leaves the earlier
    // setting alone. The eight refusals stay far below the hundred that would end the
    // configuration, and audio is refused until data transfer has begun.
    const std::vector<setupCase> cases = {
        {0x1002, "128999:192000", "ACK"},
        {0x1002, "128000", "NAK:Parse Error"},
        {0x1003, "8192:16384", "ACK:8192"},
        {0x1003, "8192", "NAK:Parse Error"},
        {0x1008, "16384:100", "NAK:Payload Size Error"},
        {0x1008, "100:200", "NAK:Payload Size Error"},
        {0x1008, "-1:300", "NAK:Payload Size Error"},
        {0x1008, "300", "NAK:Parse Error"},
        {0x1008, "300:4000", "ACK:4000"},
        {0x1040, "audio/aacp", "ACK"},
        {0x1100, "My Radio", "ACK"},
        {0x1101, "Jazz", "ACK"},
        {0x1102, "http://x.example/", "ACK"},
        {0x1103, "1", "ACK"},
        {0x1007, "whatever", "ACK"},
        {0x1006, "", "ACK"},
        {0x1234, "", "NAK:Sequence Error"},
        {0x7000, "audio too early", "NAK:Sequence Error"},
    };
    for (const setupCase &s : cases)
        EXPECT_EQ(c->exchange(textMessage(s.type, s.text)), std::vector<reply>({{s.type, s.reply}}))
            << std::hex << s.type << " " << s.text;
    // What the handler has gathered so far. It reaches the stream with 0x1004, which is why the
    // stream itself is looked up only after that message.
    const streamSetup &setup = c->source->setup();
    EXPECT_EQ(setup.avgBitrate, 128999);
    EXPECT_EQ(setup.maxBitrate, 192000);
    EXPECT_EQ(setup.desiredBufferSize, 8192);
    EXPECT_EQ(setup.minimumBufferSize, 16384);
    EXPECT_EQ(setup.maxPayloadSize, 4000);
    EXPECT_EQ(setup.icyName, utf8("Station: My Radio"));
    EXPECT_EQ(setup.icyURL, utf8("fixed"));

    EXPECT_EQ(c->exchange(message(0x1004, "")), std::vector<reply>({{0x1004, "ACK:Data transfer mode"}}));
    streamData *stream = streamData::getStream(7);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->streamName(), utf8("Station: My Radio"));
    EXPECT_EQ(stream->streamGenre(), utf8("Jazz"));
    // The source gave 128999 bits per second, and the stream keeps whole kilobits, cut and not
    // rounded: 128.
    EXPECT_EQ(stream->streamBitrate(), 128);
    EXPECT_EQ(stream->streamContentType(), utf8("audio/aacp"));
    EXPECT_EQ(stream->streamMaxPayloadSize(), 4000);
    EXPECT_TRUE(stream->streamPublic());
    bool connected = false, listed = false;
    streamData::streamInfo info;
    streamData::getStreamInfo(7, connected, listed, info);
    EXPECT_EQ(info.listenURL.m_path, utf8("/stream/7/"));
    // Each successful getStream in these tests is matched by a releaseStream once the test has
    // finished with the pointer.
    streamData::releaseStream(stream);
    // The record is matched by its start, by one line from the middle and by its end, so new
    // fields can be added between them. The length is checked before the last five characters are
    // compared, as a shorter line would make the subtraction wrap.
    EXPECT_TRUE(log.waitForMatch([](const std::string &line) {
        // The record's line breaks reach the log made safe, like any other.
        return line.rfind("I " + sidPrefix(7) + " stream configuration complete. [%0Atype=Halvane%0A", 0) == 0 &&
               line.find("%0AicyName=Station: My Radio%0A") != std::string::npos &&
               line.size() >= 5 && line.compare(line.size() - 5, 5, "1%0A]") == 0;
    }));
}

TEST_F(FramedSource, HundredRefusalsEndTheConfiguration)
{
    auto c = connect(textMessage(0x1001, "2:1:u:secret"));
    readReplies(c->pair.peer);
    // The hundredth refusal is still an ordinary reply and the connection stays open. The limit
    // takes effect on the next message, which is refused as out of sequence although it is valid.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(c->exchange(textMessage(0x1002, "nocolon")), std::vector<reply>({{0x1002, "NAK:Parse Error"}}));
    EXPECT_EQ(c->exchange(textMessage(0x1101, "Jazz")), std::vector<reply>({{0x1101, "NAK:Sequence Error"}}));
    EXPECT_TRUE(c->last.m_done);
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(1) + " NAK limit reached."));
}

TEST_F(FramedSource, TerminateDuringConfigurationEndsWithoutReply)
{
    auto c = connect(textMessage(0x1001, "2:1:u:secret"));
    readReplies(c->pair.peer);
    // The empty list matters as much as the ended task: a terminate message is not acknowledged.
    EXPECT_TRUE(c->exchange(message(0x1005, "")).empty());
    EXPECT_TRUE(c->last.m_done);
}

TEST_F(FramedSource, StreamInUseRefusesTheSecondSourceOnly)
{
    auto first = streaming(5);
    // The second source passes the password step, since being in use is checked only when it asks
    // for data transfer with 0x1004.
    auto second = connect(textMessage(0x1001, "2:5:u:secret"));
    readReplies(second->pair.peer);
    EXPECT_EQ(second->exchange(message(0x1004, "")), std::vector<reply>({{0x1004, "NAK:Stream in use"}}));
    EXPECT_TRUE(second->last.m_done);
    // Destroying the refused handler must not release a stream it never held. The checks that
    // follow show the first source still connected and its audio still arriving.
    second.reset();
    EXPECT_TRUE(streamData::isSourceConnected(5u));
    first->exchange(message(0x7000, "still here"));
    streamData *stream = streamData::getStream(5);
    ASSERT_NE(stream, nullptr);
    const streamData::ringBuffer raw = stream->getRawRingBuffer();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(raw.data), raw.total), "still here");
    streamData::releaseStream(stream);
}

TEST_F(FramedSource, UnconfiguredStreamRefusedWhenConfigurationsAreRequired)
{
    // The stream has no entry in the configuration, which this option turns into a refusal. It
    // comes as an exception without the usual log prefix, and the peer gets no framed reply.
    options.set("requirestreamconfigs", "1");
    auto c = connect(textMessage(0x1001, "2:3:u:secret"));
    readReplies(c->pair.peer);
    c->pair.send(message(0x1004, ""));
    EXPECT_EQ(thrownText([&] { c->run(); }), "Source rejected. Stream 3 must be defined in config file");
    EXPECT_TRUE(readReplies(c->pair.peer).empty());
}

// ---- Data transfer.

std::string rawText(streamData &stream)
{
    // Reads from the start of the ring up to the running total. That is right only while the ring
    // has not wrapped, which holds for the few bytes these tests send.
    const streamData::ringBuffer raw = stream.getRawRingBuffer();
    return std::string(reinterpret_cast<const char *>(raw.data), raw.total);
}

TEST_F(FramedSource, AudioReachesTheRingsAndSetsTheContentTypeOnce)
{
    auto c = streaming(11);
    streamData *stream = streamData::getStream(11);
    ASSERT_NE(stream, nullptr);
    // The framed rings may already hold something when data transfer begins, so growth is measured
    // and not the total. The same starting value serves for both rings, which relies on their
    // being equally full here.
    const uint32_t framedBefore = stream->getRingBuffer3902().total;
    const std::string first = message(0x7000, "ABC"), second = message(0x8004, "DEFG");
    // The raw ring gets the payloads alone, 3 + 4 = 7 bytes, and each framed ring the complete
    // frames, 10 + 11 = 21 bytes. Audio is not acknowledged.
    EXPECT_TRUE(c->exchange(first + second).empty());
    EXPECT_EQ(rawText(*stream), "ABCDEFG");
    EXPECT_EQ(stream->getRingBuffer3902().total - framedBefore, first.size() + second.size());
    EXPECT_EQ(stream->getRingBuffer3901().total - framedBefore, first.size() + second.size());
    // The first audio message settles the type. The second has another message type and leaves it
    // unchanged.
    EXPECT_EQ(stream->streamContentType(), utf8("audio/mpeg"));
    streamData::releaseStream(stream);
    // Destroying the handler gives the stream up, which is what lets another source take it.
    c.reset();
    EXPECT_FALSE(streamData::isSourceConnected(11u));
}

TEST_F(FramedSource, ControlAndUnknownMessagesInDataTransfer)
{
    auto c = streaming(12);
    // In data transfer a flush is acknowledged, a repeated login is refused without ending the
    // task, and an unknown type is only logged: 9029 is 0x2345.
    EXPECT_EQ(c->exchange(message(0x1006, "")), std::vector<reply>({{0x1006, "ACK"}}));
    EXPECT_EQ(c->exchange(textMessage(0x1001, "2:12:u:secret")),
              std::vector<reply>({{0x1001, "NAK:Unsupported packet type"}}));
    EXPECT_TRUE(c->exchange(message(0x2345, "")).empty());
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(12) + " Unknown or out of sequence packet 9029"));
    // This connection logged in with version 2, and the special file transfer is refused on that
    // ground before its text matters.
    EXPECT_EQ(c->exchange(message(0x1050, "intro:4")), std::vector<reply>({{0x1050, "NAK:Version Error"}}));
    // A type in this range is passed on to the framed listeners as it came, so the framed ring
    // grows by the whole frame while the raw ring stays empty.
    const std::string passThrough = message(0x5001, "opaque");
    streamData *stream = streamData::getStream(12);
    ASSERT_NE(stream, nullptr);
    const uint32_t before = stream->getRingBuffer3902().total;
    EXPECT_TRUE(c->exchange(passThrough).empty());
    EXPECT_EQ(stream->getRingBuffer3902().total - before, passThrough.size());
    EXPECT_TRUE(rawText(*stream).empty());
    streamData::releaseStream(stream);
    EXPECT_TRUE(c->exchange(message(0x1005, "")).empty());
    EXPECT_TRUE(c->last.m_done);
}

TEST_F(FramedSource, KilledStreamEndsTheSource)
{
    auto c = streaming(13);
    streamData::killStream(13);
    // The handler is waiting for data when the stream is killed, and it notices in its next slice
    // without any input from the peer.
    EXPECT_TRUE(c->source->timeSlice().m_done);
}

TEST_F(FramedSource, IntroAndBackupTransfers)
{
    auto c = streaming21(14);
    streamData *stream = streamData::getStream(14);
    ASSERT_NE(stream, nullptr);
    // The type is accepted in upper or lower case. The number is the size of the file in bytes,
    // and it decides when the transfer is complete.
    EXPECT_EQ(c->exchange(textMessage(0x1050, "INTRO:10")), std::vector<reply>({{0x1050, "ACK"}}));
    // Two chunks of six bytes against an announced ten: the file is complete once ten are there,
    // and the two x bytes are dropped with a warning. Chunks get no reply, even the last one.
    EXPECT_TRUE(c->exchange(message(0x1051, "012345") + message(0x1051, "6789xx")).empty());
    EXPECT_TRUE(log.waitFor("W " + sidPrefix(14) +
                            " Received too many bytes during special file transfer for intro. Data will be truncated"));
    EXPECT_EQ(log.count("I " + sidPrefix(14) + " intro file transfer complete."), 1u);
    std::vector<uint8_t> intro;
    stream->introFile().getRawData(intro);
    EXPECT_EQ(std::string(intro.begin(), intro.end()), "0123456789");
    // A chunk with no transfer under way is ignored.
    EXPECT_TRUE(c->exchange(message(0x1051, "stray")).empty());

    EXPECT_EQ(c->exchange(textMessage(0x1050, "backup:3")), std::vector<reply>({{0x1050, "ACK"}}));
    c->exchange(message(0x1051, "bak"));
    std::vector<uint8_t> backup;
    stream->backupFile().getRawData(backup);
    EXPECT_EQ(std::string(backup.begin(), backup.end()), "bak");

    // A size of zero needs no chunk: the start itself replaces the stored intro with an empty one.
    EXPECT_EQ(c->exchange(textMessage(0x1050, "intro:0")), std::vector<reply>({{0x1050, "ACK"}}));
    stream->introFile().getRawData(intro);
    EXPECT_TRUE(intro.empty());

    // With the limit at 100 a size of 101 is just too large. A negative size gets the same reply
    // but is logged as a parse error.
    options.set("maxspecialfilesize", "100");
    const std::vector<setupCase> refused = {{0x1050, "intro", "NAK:Parse Error"},
                                            {0x1050, "outro:5", "NAK:Type Error"},
                                            {0x1050, "backup:101", "NAK:Size Error"},
                                            {0x1050, "backup:-1", "NAK:Size Error"}};
    for (const setupCase &s : refused)
        EXPECT_EQ(c->exchange(textMessage(s.type, s.text)), std::vector<reply>({{s.type, s.reply}})) << s.text;
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(14) + " Bad special file size -1. Parse error."));
    // A refused start leaves the files as they were and takes no data.
    c->exchange(message(0x1051, "zzz"));
    stream->backupFile().getRawData(backup);
    EXPECT_EQ(std::string(backup.begin(), backup.end()), "bak");
    streamData::releaseStream(stream);
}

TEST_F(FramedSource, RefusedStartEndsTheTransferUnderWay)
{
    auto c = streaming21(15);
    streamData *stream = streamData::getStream(15);
    ASSERT_NE(stream, nullptr);
    // Four of ten bytes are sent, so the six in the loop would complete the intro exactly if the
    // transfer were still open. An unfinished file is not stored, hence the empty intro.
    EXPECT_EQ(c->exchange(textMessage(0x1050, "intro:10")), std::vector<reply>({{0x1050, "ACK"}}));
    c->exchange(message(0x1051, "0123"));
    options.set("maxspecialfilesize", "100");
    // The first refused start ends the transfer. The other two arrive with none under way and show
    // that nothing brings it back.
    for (const char *start : {"outro:5", "backup:101", "intro"}) {
        c->exchange(textMessage(0x1050, start));
        // The chunks after a refusal neither finish the intro nor start
        // another file.
        c->exchange(message(0x1051, "456789"));
        std::vector<uint8_t> intro, backup;
        stream->introFile().getRawData(intro);
        stream->backupFile().getRawData(backup);
        EXPECT_TRUE(intro.empty()) << start;
        EXPECT_TRUE(backup.empty()) << start;
    }
    EXPECT_EQ(log.count("I " + sidPrefix(15) + " intro file transfer complete."), 0u);
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(15) + " Special file type (outro) is not supported"));
    streamData::releaseStream(stream);
}

// ---- Metadata reassembly.

const std::string songXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><metadata><TIT2>Song</TIT2>"
                            "<TPE1>Artist</TPE1></metadata>";

// Tells a missing stream from one without a title: the first gives the marker text, the second an
// empty string. The title is the one in effect at the live edge, where a new listener would start.
std::string titleOf(int sid)
{
    streamData *stream = streamData::getStream(static_cast<uint32_t>(sid));
    if (!stream)
        return "<no stream>";
    const std::string title = uniString::toStdString(stream->getIcyMetadata(streamData::liveEdge).first);
    streamData::releaseStream(stream);
    return title;
}

// The artist comes from TPE1 and goes first, the title from TIT2, although the document has them
// the other way round.
const std::string songTitle = "StreamTitle='Artist - Song';";

TEST_F(FramedSource, MetadataWithAnEmptyPartIsDropped)
{
    // An 0x3901 message of one part without a byte: nothing to convert,
    // and the stream goes on.
    auto c = streaming(19);
    // The frame is spelled out byte by byte: type 0x3901, length 6 for the part header alone, then
    // id, span and index, each 1, and the closing zero.
    const std::string bytes = {'\x5a', '\x00', '\x39', '\x01', '\x00', '\x06', '\x00', '\x01', '\x00', '\x01',
                               '\x00', '\x01', '\x00'};
    EXPECT_TRUE(c->exchange(bytes).empty());
    EXPECT_TRUE(c->exchange(part(0x3902, 1, 1, 1, "")).empty());
    EXPECT_FALSE(c->last.m_done);
    EXPECT_TRUE(log.waitFor("I " + sidPrefix(19) + " Got complete metadata message type=3901 [0 bytes] id=1 span=1 "
                                                   "content=%0A"));
    // The same id is used again after the empty message, so this also shows that the earlier one
    // left no assembly behind.
    c->exchange(part(0x3902, 1, 1, 1, songXml));
    EXPECT_EQ(titleOf(19), songTitle);
}

TEST_F(FramedSource, MetadataWholeAndInAnyPartOrder)
{
    auto c = streaming(20);
    EXPECT_TRUE(c->exchange(part(0x3902, 1, 1, 1, songXml)).empty());
    EXPECT_EQ(titleOf(20), songTitle);
    // A message of a single part is complete on arrival and leaves nothing waiting.
    EXPECT_EQ(c->source->assemblyCount(), 0u);

    // Id 7 serves all three orders. This works only because a finished assembly is removed, as a
    // leftover would take the next round's parts for duplicates.
    const std::vector<std::vector<int>> orders = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}};
    for (const auto &order : orders) {
        c->exchange(message(0x1006, ""));   // flush: no title in effect
        ASSERT_EQ(titleOf(20), "");
        const std::string parts[3] = {songXml.substr(0, 10), songXml.substr(10, 30), songXml.substr(40)};
        for (size_t i = 0; i < order.size(); ++i) {
            // Checked before each part is sent, so the last check runs with two of three parts
            // present.
            EXPECT_EQ(titleOf(20), "") << "complete before its last part";
            c->exchange(part(0x3902, 7, 3, static_cast<uint16_t>(order[i]), parts[order[i] - 1]));
        }
        EXPECT_EQ(titleOf(20), songTitle) << order[0] << order[1] << order[2];
    }
    EXPECT_TRUE(log.waitFor("I " + sidPrefix(20) + " Got complete metadata message type=3902 [" +
                            std::to_string(songXml.size()) + " bytes] id=7 span=3 content=%0A" +
                            uniString::toStdString(Qel_logger::logSafe(utf8(songXml)))));
}

TEST_F(FramedSource, MetadataSplitAtEveryOffset)
{
    const std::string parts[2] = {songXml.substr(0, 25), songXml.substr(25)};
    // At the first and the last offset one part would be empty, so the document is sent whole
    // there. Each round makes a new connection for the same stream, which works because the
    // previous handler is destroyed at the end of the loop body.
    for (size_t at = 0; at <= songXml.size(); ++at) {
        auto c = streaming(21);
        if (at == 0 || at == songXml.size()) {
            c->exchange(part(0x3902, 1, 1, 1, songXml));
        } else {
            // The second part goes first, so the pieces have to be joined by index and not by
            // arrival.
            c->exchange(part(0x3902, 1, 2, 2, songXml.substr(at)));
            ASSERT_EQ(titleOf(21), "");
            c->exchange(part(0x3902, 1, 2, 1, songXml.substr(0, at)));
        }
        ASSERT_EQ(titleOf(21), songTitle) << "split at " << at;
    }
}

TEST_F(FramedSource, DuplicateOrChangedSpanStartsTheAssemblyAgain)
{
    // The two reset messages are debug lines, and without this option the waits for them would
    // fail.
    options.set("hvan2sourcedebug", "1");
    auto c = streaming(22);
    const std::string a = songXml.substr(0, 20), b = songXml.substr(20, 20), d = songXml.substr(40);
    // The repeated part 2 discards what was gathered and becomes the first part of a new assembly.
    // Part 3 joins it, so nothing is complete yet, and part 1 sent alone afterwards finishes the
    // message.
    c->exchange(part(0x3902, 1, 3, 1, a) + part(0x3902, 1, 3, 2, b) + part(0x3902, 1, 3, 2, b) +
                part(0x3902, 1, 3, 3, d));
    EXPECT_EQ(titleOf(22), "") << "the duplicate did not start over";
    EXPECT_TRUE(log.waitFor("D " + sidPrefix(22) + " Cacheable metadata reset due to duplicate fragment"));
    c->exchange(part(0x3902, 1, 3, 1, a));
    EXPECT_EQ(titleOf(22), songTitle);

    c->exchange(message(0x1006, ""));
    c->exchange(part(0x3902, 1, 3, 1, a) + part(0x3902, 1, 3, 2, b));
    // A part that names a span of 2 while an assembly of 3 is open starts over in the same way. It
    // is kept itself, so one more part completes the message.
    c->exchange(part(0x3902, 1, 2, 2, songXml.substr(20)));
    EXPECT_TRUE(log.waitFor("D " + sidPrefix(22) + " Cacheable metadata reset due to span change"));
    EXPECT_EQ(titleOf(22), "");
    c->exchange(part(0x3902, 1, 2, 1, a));
    EXPECT_EQ(titleOf(22), songTitle);
}

TEST_F(FramedSource, HostilePartNumbersAreDroppedWithoutHarm)
{
    auto c = streaming(23);
    struct hostile {
        uint16_t span, index;
    };
    // Just outside the accepted ranges or far beyond them: a span runs from 1 to 32 and an index
    // from 1 to its span. Checking both before anything is stored keeps the index usable as a
    // position among the parts. In the log, 14594 is 0x3902.
    for (const hostile h : {hostile{0, 0}, hostile{0, 1}, hostile{33, 1}, hostile{3, 0}, hostile{3, 4},
                            hostile{0xFFFF, 0xFFFF}, hostile{1, 0xFFFF}}) {
        EXPECT_TRUE(c->exchange(part(0x3902, 9, h.span, h.index, songXml)).empty());
        EXPECT_TRUE(log.waitFor("E " + sidPrefix(23) + " Badly formed metadata packet type=14594 id=9 span=" +
                                std::to_string(h.span) + " index=" + std::to_string(h.index)));
    }
    // Three bytes are less than the six of the part header, so there is no id, span or index to
    // report and the log gives the payload size.
    c->exchange(message(0x3902, "abc"));
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(23) +
                            " Badly formed metadata packet type=14594 content of packet is too small payloadsize=3"));
    EXPECT_EQ(c->source->assemblyCount(), 0u);
    // Text that is not XML is the source's loss; the stream goes on.
    c->exchange(part(0x3902, 1, 1, 1, "<metadata><TIT2>broken"));
    EXPECT_TRUE(log.waitForMatch([](const std::string &line) {
        return line.rfind("E " + sidPrefix(23) + " Bad metadata message type=3902 dropped: ", 0) == 0;
    }));
    EXPECT_FALSE(c->last.m_done);
    c->exchange(part(0x3902, 1, 1, 1, songXml));
    EXPECT_EQ(titleOf(23), songTitle);
}

// A kilobyte and a half of nested entities would make a title of megabytes
// that every page of the song history repeats: the document is refused like
// one that is not well-formed. A title of half a megabyte in 32 parts is cut
// to what an ICY block carries. The stream goes on either way.
TEST_F(FramedSource, EntityDocumentsAreRefusedAndLongTitlesCut)
{
    auto c = streaming(25);
    const std::string bomb = testSupport::nestedEntityDoctype("metadata", 3, 40, 1000) + "<metadata><TIT2>" +
                             testSupport::entityReference(3) + "</TIT2></metadata>";
    // Adding one after the division makes three parts cover the whole text: for 10 bytes it gives
    // 4, 4 and 2. The document has to be split because a frame is limited to 16384 bytes.
    const size_t third = bomb.size() / 3 + 1;
    for (uint16_t i = 1; i <= 3; ++i)
        EXPECT_TRUE(c->exchange(part(0x3902, 5, 3, i, bomb.substr((i - 1) * third, third))).empty());
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(25) + " Bad metadata message type=3902 dropped: XML parser error: entity "
                                                   "declarations are refused at line 1"));
    EXPECT_EQ(titleOf(25), "");
    EXPECT_FALSE(c->last.m_done);

    const std::string longSong = "<metadata><TIT2>" + std::string(500000, 't') + "</TIT2></metadata>";
    // The text is 500034 bytes long, so each part has 15627 and the last one 15597. With its part
    // header and framing the largest frame is 15640 bytes, below the reader's limit.
    const size_t partSize = longSong.size() / 32 + 1;
    for (uint16_t i = 1; i <= 32; ++i)
        c->exchange(part(0x3902, 6, 32, i, longSong.substr((i - 1) * partSize, partSize)));
    // There is no TPE1 element, so the title stands without an artist and separator. The limit
    // applies to the text between the quotes.
    EXPECT_EQ(titleOf(25), "StreamTitle='" + std::string(icyMetadataTextLimit, 't') + "';");
    EXPECT_FALSE(c->last.m_done);
}

TEST_F(FramedSource, UnfinishedMetadataIsBoundedInMessagesAndBytes)
{
    auto c = streaming(24);
    // Assemblies are kept apart by message type as well as id: the same id 1 under sixteen types
    // gives sixteen of them, each missing its second part.
    for (uint16_t t = 0; t < protocol_hvan2Source::maxAssemblies; ++t)
        c->exchange(part(static_cast<uint16_t>(0x3000 + t), 1, 2, 1, "x"));
    EXPECT_EQ(c->source->assemblyCount(), protocol_hvan2Source::maxAssemblies);
    c->exchange(part(0x3100, 1, 2, 1, "x"));
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(24) + " Cacheable metadata discarded: more than 16 messages awaiting "
                                                   "reassembly"));
    // The seventeenth message throws out all sixteen and then takes its own place, so one is left
    // and not none.
    EXPECT_EQ(c->source->assemblyCount(), 1u);
    c->exchange(part(0x3100, 1, 2, 2, "y"));   // what came after the discard still completes
    EXPECT_EQ(c->source->assemblyCount(), 0u);

    // Large parts of several types, never finished.
    const std::string chunk(16000, 'z');
    // Each type gets 30 of 32 parts, so none completes. Four types hold 4 * 480000 = 1920000
    // bytes, and the fifth passes 2097152 with its twelfth part. The number of messages stays well
    // below sixteen, so it is the byte limit that acts.
    for (uint16_t t = 0; t < 5; ++t)
        for (uint16_t i = 1; i <= 30; ++i)
            c->exchange(part(static_cast<uint16_t>(0x4000 + t), 1, 32, i, chunk));
    EXPECT_TRUE(log.waitFor("E " + sidPrefix(24) + " Cacheable metadata discarded: more than 2097152 bytes "
                                                   "awaiting reassembly"));
    // The exact count depends on where the discard falls, so the check is an upper bound: there
    // are no more assemblies than types sent.
    EXPECT_LE(c->source->assemblyCount(), 5u);
    EXPECT_FALSE(c->last.m_done);
}

} // namespace
