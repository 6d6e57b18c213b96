#pragma once
// What the ICY and the framed listener do alike with their connection: the
// closing steps, the checks at the start of a slice, the timed sends, the
// wait at the live edge and the pace of the intro and backup files. The
// handlers keep their own states, texts, ring and W3C details.
//
// Sending. A listener behind the live edge (the burst after it joined, a
// slow player) sends as much as its socket takes, one send of at most
// maxSendBytes per slice. At the live edge it sends when liveBatchBytes have
// gathered, or maxBatchDelay after its previous send, whichever comes first:
// so its cost follows the audio rate, not the size of the encoder's writes.
// One send carries several buffers (ring, file, metadata block) at once.
// Ring bytes go out straight from the ring while the writer is far from
// them, else from a copy in the runner thread's scratch buffer that is known
// to be whole (see streamRing.h); a send straight from the ring is checked
// the same way afterwards.
//
// Waiting. A listener owns one descriptor, its socket. At the live edge it
// hands its runner a data wait on the stream's ring (the runner is woken by
// the ring, once for all its readers) and keeps its socket in the read set,
// so that a player that leaves is noticed while nothing is sent. Until its
// batch delay is over it waits for a whole batch, whether or not it holds
// bytes already: a source write wakes a runner only when some listener's
// batch is complete, else the runner wakes at the due time on the shared
// grid. Only past the delay, with nothing to send (the source fell silent),
// does it wait for the first new byte, which then goes out at once.
//
// A relayed stream whose relay reconnects keeps its listeners: without a
// backup file they send nothing meanwhile, and the send time-out (the
// stream's auto-dump time) does not run until the relay is back or gives up.
//
// Threads: the handler's runner thread; the kick (clientProtocol) comes from
// any thread and wakes the handler through its runner.
#include "core/runnable.h"
#include "core/streamData.h"
#include "platform/logger.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"
#include "protocols/listener/httpRequestInfo.h"

#include <cstddef>
#include <sys/uio.h>
#include <cstdint>
#include <ctime>
#include <exception>
#include <string>

class listenerConnection : public runnable, public clientProtocol {
public:
    // A listener's socket is its own from construction to destruction.
    bool keepsDescriptors() const noexcept override { return true; }
    // Listeners at the live edge fall due together on the batch grid: many
    // on one runner cost that runner one wake-up per grid step.
    bool packsWithOthers() const noexcept override { return true; }

    // At the live edge: what gathers before one send, and the longest a
    // listener holds back bytes it could send (the due times lie on a grid,
    // so the hold is between the two).
    static constexpr uint32_t liveBatchBytes = 16384;
    // Half a second keeps the players' delay well under a second while each
    // send carries enough audio that the kernel's per-send cost stays small.
    static constexpr int64_t maxBatchDelayMicroseconds = 500000;
    static constexpr int64_t batchGridMicroseconds = 100000;
    // The most one slice sends (and the size of a runner's scratch buffer,
    // made when a listener of it first has to copy).
    static constexpr size_t maxSendBytes = 65536;
    // Intro and backup go out at the stream's rate after this much audio at
    // once (a quarter of the ring at the most, as for live audio).
    static constexpr int fileBurstSeconds = 1;
    // The rate of a file when the stream gives none.
    static constexpr int fallbackBitsPerSecond = 128000;

    // Tests only: called as a listener parks, before it looks at its
    // stream's relay, to hold the other side of that race (null: none). Set
    // while no runner runs listeners.
    static void setParkHook(void (*hook)()) noexcept { s_parkHook = hook; }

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
    // listener was kicked, or its stream died. A stream whose relay came
    // back restarts the send time-out from that return (see parked).
    bool sliceEnds(uint32_t timeStreamId);

    // A relay's return restarts the send time-out (see parked).
    void catchUpWithRelay(const streamData::relayView &relay);
    // The stream's auto-dump source time: the send time-out.
    int streamTimeout();
    timeSliceResult writeWait(int seconds) const;
    uniString::utf8 agent() const;

    // Points the output at the text (kept in m_outputText).
    void pointOutputAt(const std::string &text);
    // Sends what it can of the bytes: ioComplete, or the seconds to wait for
    // writability (socketIO's results). sent tells how much went out.
    int sendBytes(const uint8_t *data, size_t length, size_t &sent);
    // One piece of intro, ring or backup; sent tells how much went out.
    timeSliceResult sendTimedPiece(const uint8_t *data, size_t length, size_t &sent);

    // What one send carries: buffers, one after the other.
    struct outgoing {
        static constexpr size_t mostBuffers = 64;
        iovec buffers[mostBuffers];
        size_t count = 0;
        size_t length = 0;
        size_t copied = 0;   // bytes of the scratch buffer in use
        // Room for one more run of bytes, even one cut at the end of a ring.
        bool hasRoom() const noexcept { return count + 2 <= mostBuffers && length < maxSendBytes; }
        void add(const uint8_t *bytes, size_t n) noexcept
        {
            buffers[count++] = iovec{const_cast<uint8_t *>(bytes), n};
            length += n;
        }
    };
    // Adds n bytes of the ring from position: where they lie, or (copy) a
    // copy of them in the runner thread's scratch buffer.
    static void addRingBytes(outgoing &out, streamRing &ring, uint32_t position, size_t n, bool copy);
    // Sends the buffers as far as the socket takes them (sendBytes' results).
    int sendOutgoing(outgoing &out, size_t &sent);
    // The ring bytes from the listener's position were read straight from the
    // ring: throws when the writer may have reached them meanwhile.
    void checkSentInPlace(streamRing &ring, uint32_t position) const;

    // Places the listener at the start position for a new listener (a
    // quarter of the ring behind the live edge, on a frame start); returns
    // the bytes from there to the live edge.
    virtual uint32_t resetReadPtr() = 0;
    // The bytes from the listener's position in ring up to the live edge.
    // Close to one ring behind, the bytes may be overwritten while they go
    // out: the listener starts again from resetReadPtr instead.
    uint32_t placeInRing(streamRing &ring);
    // At the live edge with `available` bytes at position: true when they
    // are to be sent now (see Sending above).
    bool liveSendDue(uint32_t available) const;
    // When bytes held back since the last send are due.
    int64_t batchDue() const noexcept;
    // Waits at the live edge of ring: for a batch, for the batch delay, for
    // the player to leave, or for the send time-out. The send time-out test
    // runs first (it throws its text when the time is up).
    timeSliceResult waitAtLiveEdge(streamRing &ring, uint32_t position, uint32_t available);

    // The pace of an intro or backup file: a burst, then the stream's rate.
    class filePacer {
    public:
        void start(int64_t now, double bytesPerSecond, uint64_t burstBytes);
        // Bytes the file may send now beyond what it sent.
        uint64_t allowance(int64_t now) const;
        // When the allowance reaches bytes.
        int64_t timeFor(uint64_t bytes) const;
        void sent(size_t bytes) { m_sent += bytes; }

    private:
        int64_t m_start = 0;
        double m_bytesPerMicrosecond = 0;
        uint64_t m_burst = 0;
        uint64_t m_sent = 0;
    };
    // Starts the pace of a file of this stream; ratio: bytes of the file per
    // byte of audio (the framing of a framed copy).
    void startFilePace(double ratio);
    // How much of a file with `remaining` bytes left may go now; 0 when the
    // listener is to wait.
    size_t fileSendable(size_t remaining) const;
    // Waits for the pace of the file (and, while on the backup, for the
    // source's return through ring at the place the listener left it).
    timeSliceResult waitForFilePace(size_t remaining, streamRing *returnRing);
    // After a send of a file piece (wait: sendBytes' result) with `left`
    // bytes of the file after it: what the slice asks of its runner.
    timeSliceResult afterFileSend(int wait, size_t left, streamRing *returnRing);

    // Where the listener left the live audio for the backup: the return goes
    // on from there unless the ring moved on too far meanwhile.
    void leaveForBackup();
    uint32_t returnPosition(streamRing &ring, uint32_t startPosition) const;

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
    // The request line, its query and only the header fields "user-agent"
    // and "icy-metadata" (listenerConnection.cpp, keptOfRequest: add a
    // field there before reading it here).
    const httpRequestInfo m_request;

    int m_streamId = 1;
    uint32_t m_readPosition = 0;
    streamData *m_stream = nullptr;   // held from the attach state on

    filePacer m_pacer;

private:
    // The settings a slice reads, taken again when the configuration
    // changed (a reload) or the listener moved to its stream.
    struct settings {
        uint64_t generation = 0;
        uint32_t timeStreamId = 0;
        int streamId = 0;
        bool valid = false;
        unsigned listenerMinutes = 0;
        int sendTimeout = 0;
    };
    const settings &currentSettings(uint32_t timeStreamId);
    // Reads and drops what the player sent; throws when it has gone.
    void noticePlayerLeaving();
    // The read set with the socket and the earliest of the send time-out and
    // dueAt (monotonic microseconds; 0: none). unexplained: nothing the
    // listener waited for happened since it last parked. While the stream
    // waits for its relay (streamData::relayWait) the send time-out is held:
    // one stream-level flag read here, nothing per listener.
    timeSliceResult parked(bool unexplained, int64_t dueAt);
    static inline void (*s_parkHook)() = nullptr;

    settings m_settings;
    int64_t m_lastSend = 0;     // monotonic microseconds of the last data send
    bool m_parked = false;      // the last slice waited, and nothing was sent since
    static constexpr uint64_t noTotal = ~uint64_t(0);
    uint64_t m_parkedTotal = noTotal;   // the ring's total when the listener last parked at the live edge
    uint32_t m_departure = 0;   // the live position the backup took over at
    bool m_hasDeparture = false;
};

namespace listenerData {

timeSliceResult runAgain();
size_t bytesLeft(const streamData::sharedBytes &file, size_t position);
int64_t nowMicroseconds() noexcept;

} // namespace listenerData
