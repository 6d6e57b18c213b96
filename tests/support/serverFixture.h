#pragma once
// A test fixture around one run of the real binary: a private directory, a
// generated configuration, and the server, which must stop cleanly when the
// test ends.
#include "tests/support/testSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>

namespace testSupport {

class serverTest : public ::testing::Test {
protected:
    serverTest() : config(dir.path()) { config.set("screenlog", "0"); }

    void TearDown() override
    {
        if (!server)
            return;
        const auto status = server->stop(SIGTERM, std::chrono::seconds(20));
        EXPECT_TRUE(status && status->exitedWith(0)) << "the server did not stop cleanly\n" << server->stderrText();
    }

    // Starts the server and waits until both ports listen (a fatal failure
    // otherwise).
    void start()
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        ASSERT_TRUE(waitForListening(port(), std::chrono::seconds(10)) &&
                    waitForListening(sourcePort(), std::chrono::seconds(5)))
            << log();
    }

    int port() const { return config.portBase(); }
    int sourcePort() const { return config.portBase() + 1; }
    std::string log() const { return readFile(config.logFile()); }
    bool waitForLog(const std::string &text, milliseconds timeout = milliseconds(5000)) const
    {
        return waitForFileText(config.logFile(), text, timeout);
    }

    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;
};

} // namespace testSupport
