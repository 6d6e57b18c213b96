#include "protocols/listener/listenerConnection.h"

#include "config/config.h"
#include "core/logPrefix.h"
#include "core/threadedRunner.h"
#include "platform/socketIO.h"
#include "platform/stringUtil.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>

using uniString::utf8;
using listenerData::nowMicroseconds;

namespace {

// What a listener keeps of its request: the request line with its query,
// and the header fields it reads later (the agent for its log and W3C lines,
// the metadata request). The player's other header lines would cost every
// listener memory for as long as it listens.
httpRequestInfo keptOfRequest(const httpRequestInfo &request)
{
    httpRequestInfo kept;
    kept.method = request.method;
    kept.url = request.url;
    kept.protocolVersion = request.protocolVersion;
    kept.protocol = request.protocol;
    kept.version = request.version;
    kept.queryParams = request.queryParams;
    for (const char *name : {"user-agent", "icy-metadata"}) {
        const auto found = request.headers.find(utf8(name));
        if (found != request.headers.end())
            kept.headers.insert(*found);
    }
    return kept;
}

} // namespace

listenerConnection::listenerConnection(socketOps::tSOCKET socket, const std::string &clientHost,
                                       const std::string &clientAddress, int clientPort,
                                       const httpRequestInfo &request)
    : m_socket(socket), m_clientHost(clientHost), m_clientAddress(clientAddress), m_clientPort(clientPort),
      m_logPrefix(dstLogPrefix(utf8(clientHost), clientPort)), m_lastActivity(time(nullptr)),
      m_connectTime(m_lastActivity), m_request(keptOfRequest(request))
{
}

const listenerConnection::settings &listenerConnection::currentSettings(uint32_t timeStreamId)
{
    const uint64_t generation = g_config.valuesGeneration();
    if (m_settings.valid && m_settings.generation == generation && m_settings.timeStreamId == timeStreamId &&
        m_settings.streamId == m_streamId)
        return m_settings;
    // Read under the configuration's lock, so only when something changed.
    m_settings.generation = generation;
    m_settings.timeStreamId = timeStreamId;
    m_settings.streamId = m_streamId;
    m_settings.listenerMinutes = g_config.stream_listenerTime_isSet(timeStreamId)
                                     ? g_config.stream_listenerTime(timeStreamId)
                                     : g_config.listenerTime();
    m_settings.sendTimeout = g_config.getAutoDumpSourceTime(static_cast<uint32_t>(m_streamId));
    m_settings.valid = true;
    return m_settings;
}

bool listenerConnection::sliceEnds(uint32_t timeStreamId)
{
    // From the first slice on a runner, a kick wakes this listener however
    // long it would wait otherwise.
    if (!hasKickWaker())
        if (threadedRunner *runner = threadedRunner::current())
            setKickWaker(runner, this);
    const unsigned minutes = currentSettings(timeStreamId).listenerMinutes;
    if (minutes != 0 && time(nullptr) - m_connectTime > static_cast<time_t>(minutes) * 60) {
        Qel_logger::postInfo(m_logPrefix + " listener time exceeded.");
        return true;
    }
    if (kicked()) {
        Qel_logger::postInfo(m_logPrefix + " kicked");
        return true;
    }
    if (!m_stream)
        return false;
    catchUpWithRelay(m_stream->relay());
    return m_stream->isDead();
}

// A listener that waited for the stream's relay counts its send time-out
// from the relay's return, not from its last send before the loss.
void listenerConnection::catchUpWithRelay(const streamData::relayView &relay)
{
    if (relay.returnedAt > m_lastActivity)
        m_lastActivity = relay.returnedAt;
}

int listenerConnection::streamTimeout()
{
    return currentSettings(m_settings.valid ? m_settings.timeStreamId : 1).sendTimeout;
}

timeSliceResult listenerConnection::writeWait(int seconds) const
{
    return timeSliceResult::socketWait(m_socket, false, seconds);
}

utf8 listenerConnection::agent() const
{
    return mapGetString(m_request.headers, utf8("user-agent"), utf8());
}

void listenerConnection::pointOutputAt(const std::string &text)
{
    m_outputText = text;
    m_outputPointer = reinterpret_cast<const uint8_t *>(m_outputText.data());
    m_outputRemaining = m_outputText.size();
}

namespace {

// One per runner thread, made when one of its listeners first copies: the
// tasks of a runner run one after the other, and nothing stays in it from
// one slice to the next.
uint8_t *scratch()
{
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer)
        buffer = std::make_unique<uint8_t[]>(listenerConnection::maxSendBytes);
    return buffer.get();
}

} // namespace

void listenerConnection::addRingBytes(outgoing &out, streamRing &ring, uint32_t position, size_t n, bool copy)
{
    if (copy) {
        uint8_t *to = scratch() + out.copied;
        ring.copy(position, to, n);
        out.copied += n;
        out.add(to, n);
        return;
    }
    const uint32_t offset = position & (ring.size() - 1);
    const size_t first = std::min<size_t>(n, ring.size() - offset);
    out.add(ring.storage() + offset, first);
    if (first < n)
        out.add(ring.storage(), n - first);
}

int listenerConnection::sendOutgoing(outgoing &out, size_t &sent)
{
    const int wait = sendBuffersWithTimeout(m_socket, out.buffers, out.count, sent, m_lastActivity, m_logPrefix,
                                            streamTimeout());
    if (sent > 0) {
        m_lastSend = nowMicroseconds();
        m_parked = false;
        m_parkedTotal = noTotal;
    }
    return wait;
}

void listenerConnection::checkSentInPlace(streamRing &ring, uint32_t position) const
{
    // The writer had half a ring to write during one send: only a thread
    // stopped for that long gets here, and then the bytes may be damaged.
    if (!ring.intactFrom(position))
        uniString::throwRuntimeError(m_logPrefix + " The source overtook a send from the ring");
}

int listenerConnection::sendBytes(const uint8_t *data, size_t length, size_t &sent)
{
    const uint8_t *next = data;
    size_t remaining = length;
    const int wait = sendDataWithTimeout(m_socket, next, remaining, m_lastActivity, m_logPrefix, streamTimeout());
    sent = length - remaining;
    if (sent > 0) {
        m_lastSend = nowMicroseconds();
        m_parked = false;
        m_parkedTotal = noTotal;
    }
    return wait;
}

timeSliceResult listenerConnection::sendTimedPiece(const uint8_t *data, size_t length, size_t &sent)
{
    const int wait = sendBytes(data, length, sent);
    return writeWait(wait == ioComplete ? streamTimeout() : wait);
}

uint32_t listenerConnection::placeInRing(streamRing &ring)
{
    streamData::ringBuffer d = ring.getDescriptor();
    if (d.hasFallenBehind(m_readPosition)) {
        resetReadPtr();
        d = ring.getDescriptor();
        if (d.hasFallenBehind(m_readPosition))
            m_readPosition = d.total;
    }
    return d.available(m_readPosition);
}

bool listenerConnection::liveSendDue(uint32_t available) const
{
    if (available >= liveBatchBytes)
        return true;
    return available > 0 && nowMicroseconds() >= batchDue();
}

int64_t listenerConnection::batchDue() const noexcept
{
    // On a grid shared by every listener, so that the listeners of a runner
    // fall due together and it wakes once for them all, not once for each.
    const int64_t latest = m_lastSend + maxBatchDelayMicroseconds;
    return latest - latest % batchGridMicroseconds;
}

void listenerConnection::noticePlayerLeaving()
{
    // Players send nothing once they have asked; whatever comes is dropped,
    // a little per slice, and does not count as activity. A closed or failed
    // connection throws the receive texts.
    uint8_t drop[2048];
    size_t remaining = sizeof drop;
    time_t ignored = time(nullptr);
    readDataWithTimeout(m_socket, drop, 0, remaining, ignored, m_logPrefix, 0);
}

timeSliceResult listenerConnection::parked(bool unexplained, int64_t dueAt)
{
    // Woken while parked with nothing to send, and by nothing it waited for:
    // the socket may be what woke it.
    if (m_parked && unexplained)
        noticePlayerLeaving();
    const int timeout = streamTimeout();
    if (s_parkHook)
        s_parkHook();
    // While the stream waits for its relay, having nothing to send is not the
    // player's doing: no send time-out. The wait still wakes after a whole
    // time-out to look again, should the wake-up at the wait's end be missed.
    // Read once here, not taken from the slice's first look: a relay that
    // returned since then ended the wait, and its return time comes with it.
    const streamData::relayView relay = m_stream ? m_stream->relay() : streamData::relayView{};
    const bool waitsForRelay = relay.waiting;
    if (!waitsForRelay) {
        catchUpWithRelay(relay);
        // The shared send helper, given nothing to send, makes only its
        // time-out test (and throws its text when the time is up).
        size_t nothing = 0;
        const uint8_t *none = nullptr;
        sendDataWithTimeout(m_socket, none, nothing, m_lastActivity, m_logPrefix, timeout);
    }
    m_parked = true;

    timeSliceResult result;
    result.m_readSet.insert(m_socket);
    int64_t wait = 0;
    if (timeout > 0) {
        const time_t left = waitsForRelay ? timeout : timeout - (time(nullptr) - m_lastActivity);
        wait = int64_t(std::max<time_t>(1, left)) * 1000000;
    }
    if (dueAt != 0) {
        const int64_t untilDue = std::max<int64_t>(1, dueAt - nowMicroseconds());
        wait = wait == 0 ? untilDue : std::min(wait, untilDue);
    }
    result.m_timeoutSeconds = static_cast<int32_t>(wait / 1000000);
    result.m_timeoutMicroseconds = static_cast<int32_t>(wait % 1000000);
    return result;
}

timeSliceResult listenerConnection::waitAtLiveEdge(streamRing &ring, uint32_t position, uint32_t available)
{
    const uint64_t total = ring.total();
    const bool unexplained = total == m_parkedTotal;
    m_parkedTotal = total;
    // Within the batch delay of the last send, held bytes or none: wake for
    // a whole batch, or at the delay with whatever came by then, so that an
    // encoder's small writes wake no runner. Past the delay with nothing
    // there (a silent source): wake for the first byte, which is then due.
    const int64_t due = batchDue();
    const bool waitsForBatch = available > 0 || nowMicroseconds() < due;
    timeSliceResult result = parked(unexplained, waitsForBatch ? due : 0);
    result.m_dataWait = ring.waitFor(position, waitsForBatch ? liveBatchBytes : 1);
    return result;
}

void listenerConnection::filePacer::start(int64_t now, double bytesPerSecond, uint64_t burstBytes)
{
    m_start = now;
    m_bytesPerMicrosecond = bytesPerSecond / 1e6;
    m_burst = burstBytes;
    m_sent = 0;
}

uint64_t listenerConnection::filePacer::allowance(int64_t now) const
{
    const double allowed = double(m_burst) + double(std::max<int64_t>(0, now - m_start)) * m_bytesPerMicrosecond;
    const uint64_t whole = static_cast<uint64_t>(allowed);
    return whole > m_sent ? whole - m_sent : 0;
}

int64_t listenerConnection::filePacer::timeFor(uint64_t bytes) const
{
    const double needed = double(m_sent + bytes) - double(m_burst);
    if (needed <= 0)
        return m_start;
    return m_start + static_cast<int64_t>(std::ceil(needed / m_bytesPerMicrosecond));
}

void listenerConnection::startFilePace(double ratio)
{
    int bitsPerSecond = m_stream->streamAvgBitrate();
    if (bitsPerSecond <= 0)
        bitsPerSecond = fallbackBitsPerSecond;
    const double bytesPerSecond = double(bitsPerSecond) / 8.0 * ratio;
    const uint64_t quarterRing = m_stream->rawRing().size() / 4;
    const uint64_t burst = std::min<uint64_t>(quarterRing, static_cast<uint64_t>(bytesPerSecond * fileBurstSeconds));
    m_pacer.start(nowMicroseconds(), bytesPerSecond, burst);
}

size_t listenerConnection::fileSendable(size_t remaining) const
{
    const int64_t now = nowMicroseconds();
    const uint64_t allowed = std::min<uint64_t>(m_pacer.allowance(now), remaining);
    const bool due = allowed >= std::min<uint64_t>(liveBatchBytes, remaining) ||
                     (allowed > 0 && now >= batchDue());
    return due ? static_cast<size_t>(std::min<uint64_t>(allowed, maxSendBytes)) : 0;
}

timeSliceResult listenerConnection::waitForFilePace(size_t remaining, streamRing *returnRing)
{
    const uint64_t batch = std::min<uint64_t>(liveBatchBytes, std::max<size_t>(1, remaining));
    const int64_t forBatch = m_pacer.timeFor(batch);
    const int64_t forAny = std::max(batchDue(), m_pacer.timeFor(1));
    m_parkedTotal = noTotal;
    timeSliceResult result = parked(true, std::min(forBatch, forAny));
    // The source's first write ends the backup at once.
    if (returnRing && m_hasDeparture)
        result.m_dataWait = returnRing->waitFor(m_departure, 1);
    return result;
}

timeSliceResult listenerConnection::afterFileSend(int wait, size_t left, streamRing *returnRing)
{
    if (wait != ioComplete)
        return writeWait(wait);
    if (left == 0)
        return listenerData::runAgain();   // the state goes on: the backup again, or live audio
    if (fileSendable(left) == 0)
        return waitForFilePace(left, returnRing);
    return writeWait(streamTimeout());      // more is due: at the next pass
}

void listenerConnection::leaveForBackup()
{
    m_departure = m_readPosition;
    m_hasDeparture = true;
}

uint32_t listenerConnection::returnPosition(streamRing &ring, uint32_t startPosition) const
{
    // The backup stood in for everything the ring got since the departure:
    // a new listener's start a quarter of the ring back would play the audio
    // heard before the source left, once more.
    if (!m_hasDeparture || ring.getDescriptor().hasFallenBehind(m_departure))
        return startPosition;
    return static_cast<int32_t>(m_departure - startPosition) > 0 ? m_departure : startPosition;
}

namespace listenerData {

timeSliceResult runAgain()
{
    timeSliceResult result;
    result.m_runAgain = true;
    return result;
}

size_t bytesLeft(const streamData::sharedBytes &file, size_t position)
{
    return file && file->size() > position ? file->size() - position : 0;
}

int64_t nowMicroseconds() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace listenerData
