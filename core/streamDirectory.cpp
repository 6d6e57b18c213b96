/*
 * Gives callers one object through which to reach the directory: streamDirectory::current()
 * returns what a test has set, or else a single forwarder that hands each call, with arguments and
 * result unchanged, to yp1 or yp2. The forwarder keeps no state, so the only thing shared here is
 * the atomic test pointer. A new setting takes effect at the next current(); a reference fetched
 * earlier still names the previous object.
 */
#include "core/streamDirectory.h"

#include <atomic>

namespace {

// Passes every call to the static entry points of the two clients.
class clientDirectory final : public streamDirectory {
public:
    void yp1Addsrv(const streamData *stream, uint32_t sid, int bitrate, int port, unsigned maxListeners,
                   const utf8 &name, const utf8 &genre, const utf8 &contentType, const utf8 &url, const utf8 &irc,
                   const utf8 &rix, const utf8 &zet, const utf8 &relayHost, int relayPort) override
    {
        yp1::addsrv(stream, sid, bitrate, port, maxListeners, name, genre, contentType, url, irc, rix, zet, relayHost,
                    relayPort);
    }
    yp1::serverInfo yp1Tchsrv(const streamData *stream, uint32_t sid, unsigned port, unsigned listeners,
                              int averageTime, unsigned longSessions, unsigned newSessions,
                              const utf8 &title) override
    {
        return yp1::tchsrv(stream, sid, port, listeners, averageTime, longSessions, newSessions, title);
    }
    void yp1Remsrv(const streamData *stream, uint32_t sid, int port) override { yp1::remsrv(stream, sid, port); }
    bool yp1HasServerId(const streamData *stream, uint32_t sid) override { return yp1::hasServerId(stream, sid); }

    // The pair is the key, 0 when no add was made, and whether an add was queued; pvt_yp2Add
    // relies on both.
    std::pair<int, bool> yp2Add(int key, const utf8 &authHash, uint32_t sid, int bitrate,
                                const urlComponents &listenUrl, unsigned maxListeners, const utf8 &contentType,
                                const utf8 &relayUrl, const utf8 &source) override
    {
        return yp2::add(key, authHash, sid, bitrate, listenUrl, maxListeners, contentType, relayUrl, source);
    }
    // The pair is the next report interval and whether the report was sent.
    std::pair<int, bool> yp2Update(int key, const utf8 &authHash, unsigned listeners, int averageTime,
                                   unsigned longSessions, unsigned newSessions, const utf8 &metadata,
                                   const utf8 &source) override
    {
        return yp2::update(key, authHash, listeners, averageTime, longSessions, newSessions, metadata, source);
    }
    void yp2Remove(int key, const utf8 &authHash) override { yp2::remove(key, authHash); }
    // The result is a status that the store judges with yp2::isListed before it uses info.
    int yp2GetStationInfo(int key, yp2::stationInfo &info) override { return yp2::getStationInfo(key, info); }
};

std::atomic<streamDirectory *> g_testDirectory{nullptr};

} // namespace

streamDirectory &streamDirectory::current()
{
    // Made on the first call, and the language makes that initialization happen once even when
    // several threads arrive together.
    static clientDirectory clients;
    // Loaded once into a local, so the test for null and the dereference see the same pointer.
    streamDirectory *test = g_testDirectory.load();
    return test ? *test : clients;
}

// Only the pointer is kept, not ownership: the caller's object must live until another pointer or
// null is set and no call is still using it.
void streamDirectory::setForTests(streamDirectory *directory) noexcept
{
    g_testDirectory = directory;
}
