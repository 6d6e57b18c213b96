#pragma once
// Base of the two directory clients: a task that sends queued HTTP/1.1
// requests to the directory one at a time. Until the sending engine is part
// of the build the client queues nothing and idles on its runner.
#include "core/runnable.h"
#include "platform/utf8.h"

class webClient : public runnable {
public:
    // logPrefix: "[YP1] " or "[YP2] ".
    explicit webClient(const char *logPrefix) : m_logPrefix(logPrefix) {}

    // Idle: nothing to send, so nothing to wait on. The runner deletes the
    // client when it stops.
    timeSliceResult timeSlice() override { return timeSliceResult(); }

    // Queued requests, the one in progress included.
    int requestQueueSize() const noexcept { return 0; }

protected:
    const uniString::utf8 m_logPrefix;
};
