// The wake source alone: who is woken by a write, and when.
#include "core/runnerWakeSource.h"

#include <gtest/gtest.h>

#include <vector>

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

// A runner awake already may see a wake-all's new generation, run its
// readers, park them again and arm before the wake-all has woken it. That
// arm must outlast the wake-all: the runner holds it armed and does not arm
// again, so a lost one means the write that reaches it wakes nobody.
TEST(runnerWakeSourceTest, AnArmMadeWhileAWakeAllIsUnderWayOutlastsIt)
{
    using step = runnerWakeSource::wakeAllStep;
    runnerWakeSource source(1000);
    countingTarget runner, other;
    runnerWakeSource::slot &slot = source.join(runner);
    source.arm(slot, 1010);
    source.arm(other, 1010);
    const uint64_t before = source.generation();
    std::vector<step> seen;
    source.setWakeAllHook([&](step at) {
        seen.push_back(at);
        if (at != step::raised)
            return;
        EXPECT_EQ(source.generation(), before + 1);
        EXPECT_EQ(runner.wakes, 0);   // not woken yet: it saw the generation by itself
        EXPECT_EQ(source.arm(slot, 1020), 1000u);
    });
    source.wakeAll();
    source.setWakeAllHook(nullptr);
    EXPECT_EQ(seen, (std::vector<step>{step::disarmed, step::raised}));
    EXPECT_EQ(runner.wakes, 1);
    EXPECT_EQ(other.wakes, 1);
    source.publish(1015);   // the old thresholds: disarmed by the wake-all
    EXPECT_EQ(other.wakes, 1);
    EXPECT_EQ(runner.wakes, 1);
    source.publish(1020);
    EXPECT_EQ(runner.wakes, 2) << "the arm made during the wake-all was lost";
    source.forget(slot);
    source.forget(other);
}

// More runners than fit in one block of slots, some leaving and others
// taking their slots: each is woken once by the write that reaches it, and a
// target that left is not woken at all.
TEST(runnerWakeSourceTest, ManyTargetsAcrossBlocksAndReusedSlotsAreEachWokenOnce)
{
    runnerWakeSource source(0);
    std::vector<countingTarget> targets(40);
    for (size_t i = 0; i < targets.size(); ++i)
        source.arm(targets[i], 10 + i);
    for (size_t i = 0; i < targets.size(); i += 3)
        source.forget(targets[i]);
    countingTarget late;
    runnerWakeSource::slot &lateSlot = source.join(late);
    EXPECT_EQ(&source.join(late), &lateSlot);   // joined once
    EXPECT_EQ(source.arm(lateSlot, 25), 0u);
    EXPECT_EQ(source.targetCount(), targets.size() - 14 + 1);

    source.publish(29);
    source.publish(100);
    for (size_t i = 0; i < targets.size(); ++i)
        EXPECT_EQ(targets[i].wakes, i % 3 == 0 ? 0 : 1) << i;
    EXPECT_EQ(late.wakes, 1);
    for (size_t i = 0; i < targets.size(); ++i)
        source.forget(targets[i]);
    source.forget(lateSlot);
    EXPECT_EQ(source.targetCount(), 0u);
}

} // namespace
