// Password guessing at the source logins: the rule of the shared guard with
// explicit times, and both source handlers refusing a locked-out address and
// holding back the answer to a wrong password on a timer.
#include "protocols/source/sourceLoginGuard.h"

#include "core/hvanMessage.h"
#include "protocols/source/protocol_hvan2Source.h"
#include "protocols/source/protocol_tarnwellSource.h"
#include "tests/core/coreTestSupport.h"
#include "tests/protocols/handlerTestSupport.h"
#include "tests/protocols/source/sourceTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

using uniString::utf8;
using coretest::logCapture;
using coretest::optionScope;
using coretest::socketPair;
using handlertest::drive;
using handlertest::readAvailable;

namespace {

// The guard is told the time in each call, so the tests of its rule run on made-up seconds counted
// from here and need no sleeping.
constexpr time_t t0 = 1000000;
const utf8 attacker("10.9.9.9");
const utf8 prefix("[SRC 10.9.9.9:4000]");

// Names no stream, so these failures are counted apart from those of a given stream, though
// towards the same limit.
void failTimes(sourceLoginGuard &guard, size_t count, time_t at)
{
    for (size_t i = 0; i < count; ++i)
        guard.failed(attacker, at, prefix);
}

TEST(SourceLoginGuard, TwentyFailuresWithinAMinuteLockTheAddressOutForAMinute)
{
    logCapture log;
    sourceLoginGuard &guard = sourceLoginGuard::instance();
    // The limit is 20: 19 failures at t0 leave the address free, and the twentieth at t0 + 59
    // still falls within the same 60 seconds and locks it.
    failTimes(guard, sourceLoginGuard::failureLimit - 1, t0);
    EXPECT_FALSE(guard.lockedOut(attacker, t0));
    guard.failed(attacker, t0 + 59, prefix);
    EXPECT_TRUE(guard.lockedOut(attacker, t0 + 59));
    EXPECT_FALSE(guard.lockedOut(utf8("10.9.9.8"), t0 + 59)) << "only that address";
    // Failures during the lockout neither extend it nor log again.
    failTimes(guard, 50, t0 + 100);
    // The lockout runs 60 seconds from the failure that caused it, at t0 + 59, so t0 + 118 is its
    // last second. Had the 50 failures at t0 + 100 extended it, the check at t0 + 119 would fail.
    EXPECT_TRUE(guard.lockedOut(attacker, t0 + 118));
    EXPECT_FALSE(guard.lockedOut(attacker, t0 + 119));
    EXPECT_EQ(log.count("W " + uniString::toStdString(prefix) +
                        " 20 failed source logins from 10.9.9.9 within 60 seconds. Its source logins are refused "
                        "for 60 seconds."),
              1u);
}

TEST(SourceLoginGuard, FailuresOlderThanTheWindowDoNotCount)
{
    sourceLoginGuard &guard = sourceLoginGuard::instance();
    // 150 failures in ten minutes, yet no span of 60 seconds holds more than 15, which stays below
    // the limit of 20.
    for (time_t at = t0; at < t0 + 600; at += 4)   // one every 4 s: 15 a minute
        guard.failed(attacker, at, prefix);
    EXPECT_FALSE(guard.lockedOut(attacker, t0 + 600));
}

// The n-th of many other addresses.
utf8 otherAddress(size_t n)
{
    return utf8("10." + std::to_string(1 + n / 65536) + "." + std::to_string(n / 256 % 256) + "." +
                std::to_string(n % 256));
}

// A spread-out attack cannot grow the table, nor can failures from other
// addresses (cheap to come by) push a locked-out one out and end its lockout.
TEST(SourceLoginGuard, ALockoutOutlastsFailuresFromOtherAddresses)
{
    logCapture log;
    sourceLoginGuard &guard = sourceLoginGuard::instance();
    const utf8 first("1.1.1.1");   // before every other address in the table's order
    failTimes(guard, sourceLoginGuard::failureLimit, t0);
    for (size_t i = 0; i < sourceLoginGuard::failureLimit; ++i)
        guard.failed(first, t0, prefix);
    // 4200 addresses are more than the 4096 places, so room has to be made on the way. Their
    // failures are all later than t0, which makes the two locked-out addresses the oldest and the
    // first to go if lockouts were not spared.
    for (size_t i = 0; i < 4200; ++i)
        guard.failed(otherAddress(i), t0 + 1 + static_cast<time_t>(i % 30), prefix);
    EXPECT_LE(guard.addressCount(), sourceLoginGuard::maxAddresses);
    for (const utf8 &locked : {attacker, first}) {
        // Both lockouts began at t0 and last 60 seconds: t0 + 59 is still inside, t0 + 60 is not.
        EXPECT_TRUE(guard.lockedOut(locked, t0 + 59)) << uniString::toStdString(locked);
        EXPECT_FALSE(guard.lockedOut(locked, t0 + 60)) << "until its lockout ends";
    }
}

// Room is made from the addresses whose last failure is oldest: a recent
// guesser keeps its count.
TEST(SourceLoginGuard, RoomIsMadeFromTheOldestFailuresFirst)
{
    sourceLoginGuard &guard = sourceLoginGuard::instance();
    const utf8 old("10.200.0.1"), recent("10.200.0.2");
    // Both addresses get the same count and differ only in the time of their last failure, so that
    // alone decides which one stays.
    for (int i = 0; i < 3; ++i) {
        guard.failed(old, t0, prefix);
        guard.failed(recent, t0 + 20, prefix);
    }
    // Fills the table to its last place with failures at t0 + 10, between the old address (t0) and
    // the recent one (t0 + 20).
    for (size_t i = 0; guard.addressCount() < sourceLoginGuard::maxAddresses; ++i)
        guard.failed(otherAddress(i), t0 + 10, prefix);
    guard.failed(utf8("10.200.0.3"), t0 + 30, prefix);
    // One address too many frees an eighth of the table at once: 4096 - 512 + 1 = 3585. The old
    // address is among the 512 removed; the rest of them come from the fillers, so the recent one
    // is not reached.
    EXPECT_EQ(guard.addressCount(), sourceLoginGuard::maxAddresses - sourceLoginGuard::maxAddresses / 8 + 1);
    EXPECT_EQ(guard.failureCount(old), 0u) << "the oldest went first";
    EXPECT_EQ(guard.failureCount(recent), 3u);
    EXPECT_EQ(guard.failureCount(utf8("10.200.0.3")), 1u);
}

// With every place taken by a lockout, a new address is not counted (and
// logged once) until the first lockout ends; no lockout is cut short.
TEST(SourceLoginGuard, ATableFullOfLockoutsCountsNoNewAddress)
{
    logCapture log;
    sourceLoginGuard &guard = sourceLoginGuard::instance();
    // Every address gets its full 20 failures. The first ten are locked until t0 + 60, the others
    // until t0 + 65, so for five seconds some places are free while the rest are still held.
    for (size_t i = 0; i < sourceLoginGuard::maxAddresses; ++i)
        for (size_t f = 0; f < sourceLoginGuard::failureLimit; ++f)
            guard.failed(otherAddress(i), t0 + (i < 10 ? 0 : 5), prefix);
    // Twice the limit: were these counted, the address would be locked out, and were each refusal
    // to count logged, the line would appear more than once.
    for (size_t f = 0; f < 2 * sourceLoginGuard::failureLimit; ++f)
        guard.failed(attacker, t0 + 30, prefix);
    EXPECT_FALSE(guard.lockedOut(attacker, t0 + 30));
    EXPECT_EQ(guard.failureCount(attacker), 0u);
    EXPECT_EQ(guard.addressCount(), sourceLoginGuard::maxAddresses);
    EXPECT_TRUE(guard.lockedOut(otherAddress(0), t0 + 59));
    EXPECT_TRUE(guard.lockedOut(otherAddress(4095), t0 + 64));
    const std::string full = "W " + uniString::toStdString(prefix) + " 4096 addresses are locked out of source "
                             "logins; failures from further addresses are not counted until a lockout ends.";
    EXPECT_TRUE(log.waitFor(full));
    EXPECT_EQ(log.count(full), 1u);
    // The first lockouts have ended: the address is counted again.
    failTimes(guard, sourceLoginGuard::failureLimit, t0 + 60);
    // At t0 + 60 the ten lockouts from t0 are over and give up their places, so all 20 new
    // failures count. The lockouts from t0 + 5 still hold at t0 + 64.
    EXPECT_TRUE(guard.lockedOut(attacker, t0 + 60));
    EXPECT_TRUE(guard.lockedOut(otherAddress(4095), t0 + 64));
}

TEST(SourceLoginGuard, ARightPasswordForgetsThatStreamsFailuresOnly)
{
    sourceLoginGuard &guard = sourceLoginGuard::instance();
    // An encoder that got its password wrong a while clears its count.
    for (int round = 0; round < 3; ++round) {
        failTimes(guard, sourceLoginGuard::failureLimit - 1, t0);   // stream 0: none of the streams'
        // Clears the 19 failures that named no stream. If they stayed, the first of the next 19,
        // for stream 1, would be the twentieth and lock the address out.
        guard.succeededEverywhere(attacker);
        for (size_t i = 0; i + 1 < sourceLoginGuard::failureLimit; ++i)
            guard.failed(attacker, t0, prefix, 1);
        guard.succeeded(attacker, 1);
    }
    EXPECT_EQ(guard.failureCount(attacker), 0u);
    // Knowing stream 2's password wipes no guess at stream 1's, nor one that
    // named no stream.
    for (size_t i = 0; i < 10; ++i)
        guard.failed(attacker, t0, prefix, 1);
    failTimes(guard, 9, t0);
    guard.succeeded(attacker, 2);
    // 10 failures for stream 1 and 9 without a stream remain, as the success was for stream 2. One
    // more makes 20 and locks the address, so the limit applies to the sum and not to each stream.
    EXPECT_EQ(guard.failureCount(attacker), 19u);
    guard.failed(attacker, t0, prefix, 1);
    EXPECT_TRUE(guard.lockedOut(attacker, t0));
}

TEST(SourceLoginGuard, TheAdministrationTableIsItsOwn)
{
    logCapture log;
    // Fills the administration table only; the same address must stay free at the source logins,
    // and the warning must speak of administration logins.
    failTimes(sourceLoginGuard::adminInstance(), sourceLoginGuard::failureLimit, t0);
    EXPECT_TRUE(sourceLoginGuard::adminInstance().lockedOut(attacker, t0));
    EXPECT_FALSE(sourceLoginGuard::instance().lockedOut(attacker, t0));
    EXPECT_EQ(log.count("W " + uniString::toStdString(prefix) +
                        " 20 failed administration logins from 10.9.9.9 within 60 seconds. Its administration "
                        "logins are refused for 60 seconds."),
              1u);
}

// ---- The handlers.

// Slices as a runner would give them: a wait on anything but the task's own
// socket (the refusal's timer) is waited for.
timeSliceResult driveThroughDelays(runnable &task, int socket, std::chrono::milliseconds limit)
{
    // The limit is looked at between slices only, so a wait of up to 2 seconds that has begun can
    // run past it.
    const auto until = std::chrono::steady_clock::now() + limit;
    timeSliceResult result;
    while (std::chrono::steady_clock::now() < until) {
        result = drive(task);
        if (result.m_done)
            return result;
        // A descriptor in the read set that is not the task's socket is taken for its timer.
        // Without one the task waits for its peer, which sends nothing more here, so the result is
        // final for the caller.
        int timer = -1;
        for (int fd : result.m_readSet)
            if (fd != socket)
                timer = fd;
        if (timer < 0)
            return result;
        pollfd watched{timer, POLLIN, 0};
        // The outcome is not looked at: whether the timer fired or the 2 seconds ran out, the next
        // slice decides what happens.
        poll(&watched, 1, 2000);
    }
    return result;
}

class GuardedLogin : public testing::Test {
protected:
    GuardedLogin() : options{{"password", "secret"}, {"yp2", "0"}} {}

    std::unique_ptr<protocol_tarnwellSource> icy(socketPair &pair, const std::string &line)
    {
        auto source = std::make_unique<protocol_tarnwellSource>(pair.ours, utf8("h"), attacker, 4000, utf8(line));
        // Noted before the pair gives the descriptor up: driveThroughDelays needs it to tell the
        // peer's socket from a timer.
        m_socket = pair.ours;
        // The task has the socket from here on, so the pair must no longer refer to it.
        pair.ours = -1;
        return source;
    }
    std::unique_ptr<protocol_hvan2Source> framed(socketPair &pair, const std::string &password)
    {
        std::vector<uint8_t> first;
        const std::string text = "2:1:u:" + password;
        // The terminating zero is part of the payload: "2:1:u:guess" has 11 characters and goes
        // out as 12 bytes.
        formMessage(text.c_str(), text.size() + 1, 0x1001, first);
        auto source = std::make_unique<protocol_hvan2Source>(pair.ours, utf8("h"), attacker, 4000, first.data(),
                                                             first.size(), true);
        m_socket = pair.ours;
        pair.ours = -1;
        return source;
    }
    // Relies on m_socket, which belongs to the task built last, so a task has to be answered
    // before the next one is built.
    template <typename Task>
    std::string answer(Task &task, socketPair &pair)
    {
        driveThroughDelays(*task, m_socket, std::chrono::seconds(5));
        return readAvailable(pair.peer, 0);
    }

    int m_socket = -1;
    logCapture log;
    optionScope options;
};

TEST_F(GuardedLogin, WrongPasswordIsAnsweredOnlyAfterTheDelay)
{
    sourceLoginGuard::instance().setRefusalDelay(std::chrono::milliseconds(300));
    socketPair pair;
    auto source = icy(pair, "guess");
    // Taken before the first slice, in which the timer is started, so that the whole delay lies
    // within the measured time.
    const auto started = std::chrono::steady_clock::now();
    const timeSliceResult waiting = drive(*source);
    EXPECT_FALSE(waiting.m_done);
    ASSERT_EQ(waiting.m_readSet.size(), 1u);
    EXPECT_NE(*waiting.m_readSet.begin(), m_socket) << "waits on its timer, not on the peer";
    EXPECT_TRUE(waiting.m_writeSet.empty());
    EXPECT_EQ(readAvailable(pair.peer, 0), "") << "answered before the delay";
    EXPECT_EQ(answer(source, pair), "invalid password\r\n");
    // 10 ms less than the delay set above, as slack for the timer and the clock.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(290));

    // The right password is answered at once.
    socketPair right;
    auto good = icy(right, "secret");
    // A plain drive does not sit out a timer, so an answer that was held back would be missing
    // below.
    drive(*good);
    EXPECT_EQ(readAvailable(right.peer, 0), "OK2\r\nicy-caps:11\r\n\r\n");
}

// libshout sends "!POKE" before every login to learn what it talks to.
TEST_F(GuardedLogin, TheEncodersProbeIsAnsweredAtOnceAndNotCounted)
{
    sourceLoginGuard::instance().setRefusalDelay(std::chrono::milliseconds(300));
    // 30 probes are more than the 20 failures allowed. If they counted, the right password at the
    // end would be refused.
    for (int i = 0; i < 30; ++i) {
        socketPair pair;
        auto probe = icy(pair, "!POKE");
        drive(*probe);
        EXPECT_EQ(readAvailable(pair.peer, 0), "invalid password\r\n") << "answered without the delay";
    }
    EXPECT_EQ(sourceLoginGuard::instance().failureCount(attacker), 0u);
    socketPair right;
    auto good = icy(right, "secret");
    drive(*good);
    EXPECT_EQ(readAvailable(right.peer, 0), "OK2\r\nicy-caps:11\r\n\r\n");
    ASSERT_TRUE(
        log.waitForMatch([](const std::string &line) { return line.find("Server probe") != std::string::npos; }));
    EXPECT_EQ(log.count("E [SRC 10.9.9.9:4000 sid=1] connection denied. Bad password."), 0u) << "no error logged";
}

TEST_F(GuardedLogin, ARightPasswordClearsTheCountOfBothProtocols)
{
    // Alternates the protocols, starting with the plain one: 19 attempts are 10 of that kind and 9
    // framed.
    const auto wrong = [this](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            socketPair pair;
            if (i % 2) {
                auto source = framed(pair, "guess");
                answer(source, pair);
            } else {
                auto source = icy(pair, "guess");
                answer(source, pair);
            }
        }
    };
    wrong(sourceLoginGuard::failureLimit - 1);
    socketPair first;
    auto good = icy(first, "secret");
    EXPECT_EQ(answer(good, first), "OK2\r\nicy-caps:11\r\n\r\n");
    // Without the clearing by the login above, the first of these would be the twentieth failure.
    // The next round does the same after a framed login, so each protocol has to clear the
    // failures of both.
    wrong(sourceLoginGuard::failureLimit - 1);
    socketPair second;
    auto framedGood = framed(second, "secret");
    EXPECT_NE(answer(framedGood, second).find("ACK:2:Allow"), std::string::npos);
    wrong(sourceLoginGuard::failureLimit - 1);
    // The handlers count with the real time, so the question is asked with it too, not with t0.
    EXPECT_FALSE(sourceLoginGuard::instance().lockedOut(attacker, time(nullptr)));
}

TEST_F(GuardedLogin, FailuresOfBothProtocolsLockOutEvenTheRightPassword)
{
    // Each protocol contributes 10 failures, too few to lock the address by themselves; only a
    // shared count reaches 20.
    for (size_t i = 0; i < sourceLoginGuard::failureLimit; ++i) {
        socketPair pair;
        if (i % 2) {
            auto source = framed(pair, "guess" + std::to_string(i));
            // The text of a framed answer starts at byte 6, behind the bytes that lead the frame.
            EXPECT_EQ(answer(source, pair).find("NAK:2:Deny"), 6u);
        } else {
            auto source = icy(pair, "guess" + std::to_string(i));
            EXPECT_EQ(answer(source, pair), "invalid password\r\n");
        }
    }
    EXPECT_TRUE(log.waitForMatch([](const std::string &line) {
        return line.find(" 20 failed source logins from 10.9.9.9 within 60 seconds.") != std::string::npos;
    }));
    // The baseline is taken once the lockout has been logged; the two refusals below must not add
    // to it.
    const size_t deniedBefore = log.count("E [SRC 10.9.9.9:4000 sid=1] connection denied. Bad password.");

    socketPair icyPair, framedPair;
    auto icySource = icy(icyPair, "secret");
    EXPECT_EQ(answer(icySource, icyPair), "invalid password\r\n");
    auto framedSource = framed(framedPair, "secret");
    EXPECT_EQ(answer(framedSource, framedPair).find("NAK:2:Deny"), 6u);
    // Refused without a line each: the lockout was logged once.
    EXPECT_EQ(log.count("E [SRC 10.9.9.9:4000 sid=1] connection denied. Bad password."), deniedBefore);

    // Another address is not affected.
    socketPair other;
    // Built by hand because icy() always logs in from the locked-out address.
    auto fine = std::make_unique<protocol_tarnwellSource>(other.ours, utf8("h"), utf8("10.9.9.1"), 4000,
                                                          utf8("secret"));
    other.ours = -1;
    drive(*fine);
    EXPECT_EQ(readAvailable(other.peer, 0), "OK2\r\nicy-caps:11\r\n\r\n");
}

} // namespace
