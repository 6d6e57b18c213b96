#include "platform/waitForObjects.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

int waitForSingleObject(Win32SyncObject &object, int ms) noexcept
{
    try {
        return object.timedWait(ms) ? 1 : 0;
    } catch (...) {
        return -1;
    }
}

namespace {

// One pass over the objects not yet found: the result to return, or 0 to go on.
int pollPass(int count, Win32SyncObject *const *objects, bool waitAll, std::vector<bool> &found,
             int &foundCount)
{
    for (int i = 0; i < count; ++i) {
        if (found[i] || !objects[i]->timedWait(0))
            continue;
        found[i] = true;
        ++foundCount;
        if (!waitAll)
            return i + 1;
        if (foundCount == count)
            return 1;
    }
    return 0;
}

using clock = std::chrono::steady_clock;

// The one process-wide notice of "some announcing object was signalled".
// Sets are rare (signals, stop), so one counter and one condition serve
// every waiter; a waiter reads the counter before its pass, so a set that
// lands between the pass and the sleep is never missed.
struct signalNotice {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t generation = 0;   // guarded by lock
};

signalNotice &theNotice()
{
    static signalNotice notice;
    return notice;
}

uint64_t noticeGeneration()
{
    signalNotice &n = theNotice();
    std::lock_guard<std::mutex> hold(n.lock);
    return n.generation;
}

// False once the deadline has passed without a new signal.
bool sleepUntilSignal(uint64_t seen, const std::optional<clock::time_point> &deadline)
{
    signalNotice &n = theNotice();
    std::unique_lock<std::mutex> hold(n.lock);
    const auto moved = [&] { return n.generation != seen; };
    if (!deadline) {
        n.changed.wait(hold, moved);
        return true;
    }
    return n.changed.wait_until(hold, *deadline, moved);
}

bool allAnnounce(int count, Win32SyncObject *const *objects)
{
    for (int i = 0; i < count; ++i)
        if (!objects[i]->announcesSignals())
            return false;
    return true;
}

int waitForAnnouncingObjects(int count, Win32SyncObject *const *objects, bool waitAll, int ms)
{
    std::vector<bool> found(count > 0 ? count : 0, false);
    int foundCount = 0;
    std::optional<clock::time_point> deadline;
    if (ms != -1)
        deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const uint64_t seen = noticeGeneration();
        if (const int result = pollPass(count, objects, waitAll, found, foundCount))
            return result;
        if (!sleepUntilSignal(seen, deadline))
            return pollPass(count, objects, waitAll, found, foundCount);
    }
}

} // namespace

void announceSignal() noexcept
{
    signalNotice &n = theNotice();
    {
        std::lock_guard<std::mutex> hold(n.lock);
        ++n.generation;
    }
    n.changed.notify_all();
}

int waitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int ms) noexcept
{
    try {
        if (ms <= 0 && ms != -1)
            return 0;
        if (allAnnounce(count, objects))
            return waitForAnnouncingObjects(count, objects, waitAll, ms);
        std::vector<bool> found(count > 0 ? count : 0, false);
        int foundCount = 0;
        for (int passes = 0; ms == -1 || passes < ms; ++passes) {
            if (const int result = pollPass(count, objects, waitAll, found, foundCount))
                return result;
            usleep(1000);
        }
        return 0;
    } catch (...) {
        return -1;
    }
}
