#include "platform/waitForObjects.h"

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

} // namespace

int waitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int ms) noexcept
{
    try {
        if (ms <= 0 && ms != -1)
            return 0;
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
