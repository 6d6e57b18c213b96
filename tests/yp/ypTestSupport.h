#pragma once
// Shared by the directory-client tests: a fixture with a recording logger,
// a fake directory on loopback that the options point at, and a driver that
// runs a client's time slices the way its runner would.
#include "config/config.h"
#include "core/runnable.h"
#include "tests/core/coreTestSupport.h"
#include "tests/support/fakeDirectory.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace yptest {

using namespace std::chrono_literals;
using testSupport::directoryRequest;
using testSupport::fakeDirectory;
using utf8 = uniString::utf8;

// The op of a YP2 command document ("add", "update", "remove"); empty for
// anything else.
inline std::string commandOf(const directoryRequest &r)
{
    const size_t at = r.body.find("<cmd op=\"");
    return at == std::string::npos ? "" : r.body.substr(at + 9, r.body.find('"', at + 9) - at - 9);
}

// Waits up to ms for what a slice asked to wait on; false when nothing came.
inline bool waitAsAsked(const timeSliceResult &r, int ms)
{
    std::vector<pollfd> fds;
    for (int fd : r.m_readSet)
        fds.push_back({fd, POLLIN, 0});
    for (int fd : r.m_writeSet)
        fds.push_back({fd, POLLOUT, 0});
    return ::poll(fds.data(), fds.size(), ms) != 0;
}

// Runs slices until `done` holds or the time is up; between slices it waits
// on what the slice asked for, at most 20 ms (so that a test's clock moves).
// The last slice's result stays in `last`.
template <class Condition>
bool driveUntil(runnable &task, Condition done, std::chrono::milliseconds timeout = 10s,
                timeSliceResult *last = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        const timeSliceResult r = task.timeSlice();
        if (last)
            *last = r;
        if (!r.m_runAgain)
            waitAsAsked(r, 20);
    }
    return done();
}

// Runs slices until the task asks to wait without any descriptor being
// ready within 200 ms: the client has done all it can for now.
inline void driveUntilQuiet(runnable &task, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const timeSliceResult r = task.timeSlice();
        if (!r.m_runAgain && !waitAsAsked(r, 200))
            return;
    }
}

class directoryTest : public ::testing::Test {
protected:
    coretest::logCapture log;
    coretest::optionScope options;
    fakeDirectory directory{nullptr};

    void SetUp() override
    {
        g_config.clearAllOptions();
        set("ypaddr", "127.0.0.1");
        set("ypport", std::to_string(directory.port()));
    }

    void set(const std::string &key, const std::string &value) { g_config.setOption(key, value); }

    void answer(fakeDirectory::responder responder) { directory.setResponder(std::move(responder)); }

    // The log lines of one kind ('E', 'W', 'I', 'D') that contain the text.
    std::vector<std::string> logged(char kind, const std::string &text)
    {
        std::vector<std::string> found;
        for (const std::string &line : log.lines())
            if (line[0] == kind && line.find(text) != std::string::npos)
                found.push_back(line.substr(2));
        return found;
    }
};

} // namespace yptest
