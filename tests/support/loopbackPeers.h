#pragma once
// Raw peers for admission tests: connections from a chosen loopback address
// (the server counts and caps per address), and the descriptors a test with
// thousands of them needs.
#include <cstddef>

namespace testSupport {

// A blocking TCP connection from fromAddress (127.x.y.z) to 127.0.0.1:port;
// -1 when it cannot be made.
int connectFrom(const char *fromAddress, int port);

// True once the server has closed the connection (end of stream or reset);
// does not wait.
bool closedByServer(int fd);

// Raises this process's soft descriptor limit to at least `wanted` (up to
// the hard limit); the limit now in force. The server started afterwards
// inherits it.
size_t raiseDescriptorLimit(size_t wanted);

} // namespace testSupport
