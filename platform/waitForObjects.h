#pragma once
// Waits on synchronisation objects. Neither function throws: any exception
// from an object becomes -1.
#include "platform/Win32SyncObject.h"

// 1 when the object was obtained or signalled within ms, 0 when not, -1 on
// an error.
int waitForSingleObject(Win32SyncObject &object, int ms) noexcept;

// Passes over the objects (timedWait(0), which consumes an auto-reset event)
// until one is found or ms milliseconds have passed; -1 for no limit, and
// ms <= 0 otherwise returns 0 at once. Between passes it sleeps until an
// event is set (or the time is up) when every object announces its signals,
// else for 1 ms: the main loop waits on events for ever, and a 1 ms poll
// would cost it CPU time every millisecond of the server's life. Without waitAll: the 1-based index of
// the first signalled object in array order. With waitAll: 1 once every
// object has been found. 0 on time-out, -1 on an error.
int waitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int ms) noexcept;

// Called by an object that announcesSignals() each time it becomes
// signalled: wakes every waitForMultipleObjects sleeping between passes.
void announceSignal() noexcept;
