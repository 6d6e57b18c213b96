#pragma once
// What one server listener accepts from its peers. A request beyond a size
// limit, or a peer silent for longer than the idle time while a request is
// read or its response sent, ends its connection with nothing sent.
#include <cstddef>
#include <cstdint>

struct httpServer_Limits {
    size_t maxRequestLine = 8192;          // bytes of the request line (and of a chunk-size line)
    size_t maxHeaderBytes = 65536;         // bytes of the header block, and again of the trailers
    int64_t maxBodyBytes = int64_t(16) << 20;
    // Bytes of chunk framing (size lines with their extensions, chunk ends)
    // in one body on top of its data: without it a body within its limit
    // could be carried by gigabytes of framing.
    int64_t maxFramingBytes = int64_t(1) << 20;
    unsigned idleTimeoutMs = 60000;        // 0: none
    size_t maxConnections = 1024;          // further peers are closed at once
    size_t maxQueuedRequests = 1024;       // waiting for the application
};
