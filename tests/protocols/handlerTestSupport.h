#pragma once
// Driving a protocol handler from a test the way its runner would.
#include "core/runnable.h"
#include "tests/core/coreTestSupport.h"

#include <exception>
#include <string>

namespace handlertest {

// Calls slices the way a runner would while the peer is quick: until the
// task ends, or has asked three times in a row to wait.
inline timeSliceResult drive(runnable &task)
{
    timeSliceResult result;
    for (int calm = 0, i = 0; calm < 3 && i < 100000; ++i) {
        result = task.timeSlice();
        if (result.m_done)
            break;
        calm = result.m_runAgain ? 0 : calm + 1;
    }
    return result;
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

} // namespace handlertest
