// The wake source alone: who is woken by a write, and when.
#include "core/runnerWakeSource.h"

#include <gtest/gtest.h>

namespace {

struct countingTarget : wakeTarget {
    int wakes = 0;
    void wakeUp() noexcept override { ++wakes; }
};

TEST(runnerWakeSourceTest, AWriteWakesOnlyTargetsItReachedAndEachOnce)
{
    runnerWakeSource source(100);
    countingTarget near, far, idle;
    EXPECT_EQ(source.arm(near, 110), 100u);
    source.arm(far, 500);
    source.arm(idle, runnerWakeSource::notArmed);
    source.publish(109);
    EXPECT_EQ(near.wakes + far.wakes + idle.wakes, 0);
    source.publish(110);
    EXPECT_EQ(near.wakes, 1);
    EXPECT_EQ(far.wakes, 0);
    // Woken once, then disarmed until it arms again.
    source.publish(200);
    EXPECT_EQ(near.wakes, 1);
    source.arm(near, 150);
    EXPECT_EQ(near.wakes, 1);   // arming wakes nobody: the caller reads the count it returns
    EXPECT_EQ(source.count(), 200u);
    source.publish(600);
    EXPECT_EQ(near.wakes, 2);
    EXPECT_EQ(far.wakes, 1);
    EXPECT_EQ(idle.wakes, 0);
    EXPECT_EQ(source.targetCount(), 3u);
    source.forget(near);
    source.forget(far);
    source.forget(idle);
    EXPECT_EQ(source.targetCount(), 0u);
}

TEST(runnerWakeSourceTest, WakeAllReachesEveryRegisteredTargetAndCountsAGeneration)
{
    runnerWakeSource source(0);
    countingTarget armed, disarmed;
    source.arm(armed, 1000);
    source.arm(disarmed, runnerWakeSource::notArmed);
    const uint64_t before = source.generation();
    source.wakeAll();
    EXPECT_EQ(armed.wakes, 1);
    EXPECT_EQ(disarmed.wakes, 1);
    EXPECT_EQ(source.generation(), before + 1);
    // Disarmed by the wake-all: a later write reaching 1000 wakes nobody.
    source.publish(1000);
    EXPECT_EQ(armed.wakes, 1);
    source.forget(armed);
    source.forget(armed);   // absent: no effect
    source.forget(disarmed);
}

} // namespace
