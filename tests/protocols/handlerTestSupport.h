#pragma once
// Driving a protocol handler from a test the way its runner would.
#include "core/runnable.h"
#include "tests/core/coreTestSupport.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace handlertest {

// The longest time-out a runner is waited out for in drive: a listener at
// the live edge holds back a few bytes for up to this long to send them in
// one batch.
constexpr int64_t shortWaitMicroseconds = 500000;

// Calls slices the way a runner would while the peer is quick: until the
// task ends, or has asked three times in a row to wait. A wait with a short
// time-out and nothing to write is waited out first, as its runner would.
inline timeSliceResult drive(runnable &task)
{
    timeSliceResult result;
    for (int calm = 0, i = 0; calm < 3 && i < 100000; ++i) {
        result = task.timeSlice();
        if (result.m_done)
            break;
        calm = result.m_runAgain ? 0 : calm + 1;
        const int64_t wait = timeoutMicroseconds(result);
        if (!result.m_runAgain && result.m_writeSet.empty() && wait > 0 && wait <= shortWaitMicroseconds)
            std::this_thread::sleep_for(std::chrono::microseconds(wait));
    }
    return result;
}

// Reads what the peer end receives, waiting up to waitMs each time for more.
inline std::string readAvailable(int peer, int waitMs)
{
    std::string got;
    char buffer[65536];
    pollfd watched{peer, POLLIN, 0};
    while (poll(&watched, 1, waitMs) == 1) {
        const ssize_t n = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Drives the task until a slice fails (up to 10 s); the failure's text.
inline std::string eventualFailure(runnable &task)
{
    std::string text;
    coretest::eventually([&] {
        try {
            drive(task);
        } catch (const std::exception &e) {
            text = e.what();
            return true;
        }
        return false;
    });
    return text;
}

// The player's side of the ICY listener protocol: strips the metadata
// blocks every interval bytes, keeping the audio and the block texts ("" for
// the single 0).
struct icyReader {
    explicit icyReader(size_t metaint) : interval(metaint) {}

    size_t interval;
    std::string audio;
    std::vector<std::string> blocks;
    std::string pending;
    size_t sinceBlock = 0;

    void feed(const std::string &bytes)
    {
        pending += bytes;
        for (;;) {
            if (sinceBlock < interval) {
                const size_t take = std::min(interval - sinceBlock, pending.size());
                if (take == 0)
                    return;
                audio += pending.substr(0, take);
                pending.erase(0, take);
                sinceBlock += take;
                continue;
            }
            if (pending.empty())
                return;
            const size_t length = 16 * static_cast<unsigned char>(pending[0]);
            if (pending.size() < 1 + length)
                return;
            std::string text = pending.substr(1, length);
            text.erase(text.find_last_not_of('\0') + 1);
            blocks.push_back(text);
            pending.erase(0, 1 + length);
            sinceBlock = 0;
        }
    }
};

} // namespace handlertest
