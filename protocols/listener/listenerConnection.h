#pragma once
// What the ICY and the framed listener do alike with their connection: the
// closing steps, the checks at the start of a slice, the timed sends and the
// wait at the live edge. The handlers keep their own states, texts, ring and
// W3C details.
#include "core/runnable.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>

class listenerConnection : public runnable, public clientProtocol {
protected:
    listenerConnection(socketOps::tSOCKET socket, const std::string &clientHost, const std::string &clientAddress,
                       int clientPort, const httpRequestInfo &request);

    // Each closing step runs whatever the previous ones did: a failure to log
    // must not keep the stream reference or the statistics entry alive.
    template <typename Step>
    void closingStep(const char *what, Step step) noexcept
    {
        try {
            step();
        } catch (const std::exception &e) {
            Qel_logger::postError(m_logPrefix + " Closing (" + what + ") failed: " + e.what());
        } catch (...) {
            Qel_logger::postError(m_logPrefix + " Closing (" + what + ") failed with an unknown exception");
        }
    }

    // True when the slice must end the connection before its state runs:
    // the listener time (from the settings of timeStreamId) is over, the
    // listener was kicked, or its stream died.
    bool sliceEnds(uint32_t timeStreamId) const;

    // The stream's auto-dump source time: the send time-out.
    int streamTimeout() const;
    timeSliceResult writeWait(int seconds) const;
    uniString::utf8 agent() const;

    // Points the output at the text (kept in m_outputText).
    void pointOutputAt(const std::string &text);
    // One piece of intro, ring or backup; sent tells how much went out.
    timeSliceResult sendTimedPiece(const uint8_t *data, size_t length, size_t &sent);

    // At the live edge: sleep on the wake-up signal until the source writes.
    // The send time-out still runs, so a silent source ends its listeners.
    // registerWait registers the signal and then looks for data, so a write
    // in between is not missed.
    template <typename Register>
    timeSliceResult waitAtLiveEdge(Register registerWait)
    {
        timeSliceResult result = liveEdgeWait();
        registerWait();
        return result;
    }

    streamData::signal m_signal;
    socketOps::tSOCKET m_socket;
    std::string m_clientHost;
    std::string m_clientAddress;
    int m_clientPort;
    uniString::utf8 m_logPrefix;

    const uint8_t *m_outputPointer = nullptr;
    size_t m_outputRemaining = 0;
    std::string m_outputText;   // the headers or a refusal while it is sent

    time_t m_lastActivity;
    const time_t m_connectTime;
    const httpRequestInfo m_request;

    int m_streamId = 1;
    uint32_t m_readPosition = 0;
    streamData *m_stream = nullptr;   // held from the attach state on

private:
    timeSliceResult liveEdgeWait();
};

namespace listenerData {

timeSliceResult runAgain();
size_t bytesLeft(const streamData::sharedBytes &file, size_t position);

} // namespace listenerData
