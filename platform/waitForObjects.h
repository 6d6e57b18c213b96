#pragma once
// Waits on synchronisation objects. Neither function throws: any exception
// from an object becomes -1.
#include "platform/Win32SyncObject.h"

// 1 when the object was obtained or signalled within ms, 0 when not, -1 on
// an error.
int waitForSingleObject(Win32SyncObject &object, int ms) noexcept;

// Polls the objects (timedWait(0), which consumes an auto-reset event) with a
// 1 ms sleep between passes; ms is the number of passes, -1 for no limit, and
// ms <= 0 otherwise returns 0 at once. Without waitAll: the 1-based index of
// the first signalled object in array order. With waitAll: 1 once every
// object has been found. 0 on time-out, -1 on an error.
int waitForMultipleObjects(int count, Win32SyncObject *const *objects, bool waitAll, int ms) noexcept;
