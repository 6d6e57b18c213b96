#pragma once
// An application thread that answers the queued requests of a listener the
// way applications are meant to: wait for the request event, then pop until
// the queue is empty.
#include "httplib/httpServer_SocketListener.h"
#include "platform/waitForObjects.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace httplibTest {

class applicationThread {
public:
    // answer gives the text/plain body of the 200 response to a request.
    using answerFunction = std::function<std::string(const httpServer_RequestEntry &)>;

    applicationThread(httpServer_SocketListener &listener, answerFunction answer)
        : m_listener(listener), m_answer(std::move(answer)), m_thread([this] { serve(); })
    {
    }
    ~applicationThread()
    {
        m_stop = true;
        m_listener.requestEvent().setEvent();
        m_thread.join();
    }
    applicationThread(const applicationThread &) = delete;
    applicationThread &operator=(const applicationThread &) = delete;

private:
    void serve()
    {
        while (!m_stop) {
            waitForSingleObject(m_listener.requestEvent(), 1000);
            while (const httpServer_RequestPtr request = m_listener.popRequest()) {
                const std::string text = m_answer(*request);
                request->respondOK(text.data(), static_cast<unsigned>(text.size()), "text/plain");
            }
        }
    }

    httpServer_SocketListener &m_listener;
    answerFunction m_answer;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace httplibTest
