#pragma once
// The directory clients as the stream store calls them. In service every
// call goes to the static entry points of yp1 and yp2; a test puts a
// recording fake in their place. The store calls these with a stream's lock
// held, so an implementation must not call back into the store.
#include "platform/urlComponents.h"
#include "platform/utf8.h"
#include "yp/yp1.h"
#include "yp/yp2.h"

#include <cstdint>
#include <utility>

class streamData;

class streamDirectory {
public:
    using utf8 = uniString::utf8;

    virtual ~streamDirectory() = default;

    virtual void yp1Addsrv(const streamData *stream, uint32_t sid, int bitrate, int port, unsigned maxListeners,
                           const utf8 &name, const utf8 &genre, const utf8 &contentType, const utf8 &url,
                           const utf8 &irc, const utf8 &rix, const utf8 &zet, const utf8 &relayHost,
                           int relayPort) = 0;
    virtual yp1::serverInfo yp1Tchsrv(const streamData *stream, uint32_t sid, unsigned port, unsigned listeners,
                                      int averageTime, unsigned longSessions, unsigned newSessions,
                                      const utf8 &title) = 0;
    virtual void yp1Remsrv(const streamData *stream, uint32_t sid, int port) = 0;
    virtual bool yp1HasServerId(const streamData *stream, uint32_t sid) = 0;

    virtual std::pair<int, bool> yp2Add(int key, const utf8 &authHash, uint32_t sid, int bitrate,
                                        const urlComponents &listenUrl, unsigned maxListeners,
                                        const utf8 &contentType, const utf8 &relayUrl, const utf8 &source) = 0;
    virtual std::pair<int, bool> yp2Update(int key, const utf8 &authHash, unsigned listeners, int averageTime,
                                           unsigned longSessions, unsigned newSessions, const utf8 &metadata,
                                           const utf8 &source) = 0;
    virtual void yp2Remove(int key, const utf8 &authHash) = 0;
    virtual int yp2GetStationInfo(int key, yp2::stationInfo &info) = 0;

    // The one in use: the yp1 and yp2 clients unless a test set another.
    static streamDirectory &current();
    // Null puts the clients back. Only while no stream exists.
    static void setForTests(streamDirectory *directory) noexcept;
};
