#pragma once
// Helpers of the server-core tests: a logger that records every line, option
// settings undone at the end of a test, local socket pairs and polling.
#include "config/config.h"
#include "core/threadedRunner.h"
#include "platform/logger.h"
#include "platform/socketOps.h"
#include "tests/platform/socketPairs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace coretest {

// Runs a logger thread whose only sink records "<kind letter> <text>". Make
// it before any runner and destroy it after the last one, since g_logger
// changes here.
class logCapture {
public:
    logCapture()
    {
        m_logger.addElement(new sink(*this));
        m_logger.start();
        g_logger = &m_logger;
    }
    ~logCapture()
    {
        Qel_logger::post(Qel_logger::stopMessage());
        m_logger.join();
        g_logger = nullptr;
    }

    // Every line posted before the call, once the logger thread wrote it.
    std::vector<std::string> lines()
    {
        const std::string marker = "-- mark " + std::to_string(++m_marks) + " --";
        Qel_logger::postInfo(marker);
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait_for(hold, std::chrono::seconds(10), [&] {
            return std::find(m_lines.begin(), m_lines.end(), "I " + marker) != m_lines.end();
        });
        std::vector<std::string> out;
        for (const std::string &line : m_lines)
            if (line.rfind("I -- mark ", 0) != 0)
                out.push_back(line);
        return out;
    }

    // True once a line equal to the given one was written (waits up to 10 s).
    bool waitFor(const std::string &line)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(10), [&] {
            return std::find(m_lines.begin(), m_lines.end(), line) != m_lines.end();
        });
    }

    // True once a line for which the test holds was written (waits up to 10 s).
    template <class Test>
    bool waitForMatch(Test test)
    {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(10),
                                  [&] { return std::any_of(m_lines.begin(), m_lines.end(), test); });
    }

    size_t count(const std::string &line)
    {
        const auto all = lines();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

private:
    class sink : public Qel_logger::logger_element<Qel_logger::message> {
    public:
        explicit sink(logCapture &owner) : m_owner(owner) {}
        void attach() override {}
        void detach() override {}
        void log(const Qel_logger::message &msg) override
        {
            const auto text = msg.fields().find(uniString::utf8("msg"));
            std::string line(1, static_cast<char>(msg.kind()));
            line += " ";
            if (text != msg.fields().end())
                line += uniString::toStdString(text->second);
            std::lock_guard<std::mutex> hold(m_owner.m_lock);
            m_owner.m_lines.push_back(line);
            m_owner.m_changed.notify_all();
        }

    private:
        logCapture &m_owner;
    };

    Tthread<Qel_logger::logger> m_logger;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;   // guarded by m_lock
    int m_marks = 0;
};

// Sets options for one test and puts every option back at the end.
class optionScope {
public:
    optionScope() = default;
    optionScope(std::initializer_list<std::pair<const char *, const char *>> options)
    {
        for (const auto &[key, value] : options)
            set(key, value);
    }
    ~optionScope() { g_config.clearAllOptions(); }
    void set(const char *key, const char *value) { g_config.setOption(key, value); }
};

// A connected local stream pair; `ours` is non-blocking.
struct socketPair {
    int ours = -1;
    int peer = -1;
    socketPair()
    {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        ours = fds[0];
        peer = fds[1];
        fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
    }
    ~socketPair()
    {
        socketOps::forgetTCPSocket(ours);
        socketOps::forgetTCPSocket(peer);
    }
    void send(const std::string &bytes) const
    {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    // True when the other end has closed (what is left to read is drained).
    bool peerSeesClose(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const
    {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buffer[256];
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t got = ::recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got == 0)
                return true;
            if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return true;
            if (got < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Polls a condition every millisecond for up to 10 s.
inline bool eventually(const std::function<bool()> &condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Started runners, stopped and joined at the end (or at stopAll).
struct runnerPool {
    std::vector<std::unique_ptr<threadedRunner>> runners;
    explicit runnerPool(int count)
    {
        for (int i = 0; i < count; ++i) {
            runners.push_back(std::make_unique<threadedRunner>());
            runners.back()->start();
        }
    }
    ~runnerPool() { stopAll(); }
    void stopAll()
    {
        for (auto &r : runners) {
            r->stop(true);
            r->join();
        }
        runners.clear();
    }
};

using testSockets::thrownText;

} // namespace coretest
