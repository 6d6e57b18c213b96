#pragma once
// Shared by the fuzz targets: a logger that takes messages without writing
// them (so that millions of runs do not flood standard error), a private
// folder for the inputs that must be files, a socket pair for the
// handlers that read from a connection, and a run of such a task to its end.
#include "config/config.h"
#include "core/runnable.h"
#include "platform/logger.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <string>

namespace fuzzsupport {

// A logger without sinks and without a thread: messages wait in its queue
// until settleLogger drops them on the fuzzing thread. A logger thread would
// cost a wake-up per input, and its frees, racing the end of an input,
// would make the fuzzer run a full leak scan after most inputs. Made once
// per process.
inline void quietLogger()
{
    if (g_logger == nullptr)
        g_logger = new Tthread<Qel_logger::logger>();
}

// At the end of an input: the messages it posted are gone, so that the
// fuzzer's leak check does not take them for a leak.
inline void settleLogger()
{
    if (g_logger != nullptr)
        g_logger->discardQueued();
}

// A folder of this process in memory (/dev/shm) where there is one, else
// under the temporary folder: an input written to a disk file costs more
// than most parsers take to read it. Removed when the process exits.
inline const std::string &scratchFolder()
{
    struct folder {
        std::string path;
        folder()
        {
            path = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/tw_fuzz_XXXXXX" : "/tmp/tw_fuzz_XXXXXX";
            if (::mkdtemp(path.data()) == nullptr)
                std::abort();
        }
        ~folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const folder made;
    return made.path;
}

// The bytes as a file of the scratch folder; its name.
inline std::string asFile(const std::string &name, const uint8_t *data, size_t size)
{
    const std::string path = scratchFolder() + "/" + name;
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size != 0 && std::fwrite(data, 1, size, file) != size)
        std::abort();
    std::fclose(file);
    return path;
}

// A connected pair: the handler's end is non-blocking, as an accepted
// socket is.
struct socketPair {
    int ours = -1;
    int peer = -1;
    socketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            std::abort();
        ours = fds[0];
        peer = fds[1];
        ::fcntl(ours, F_SETFL, ::fcntl(ours, F_GETFL) | O_NONBLOCK);
        ::fcntl(peer, F_SETFL, ::fcntl(peer, F_GETFL) | O_NONBLOCK);
        // Room for a whole input at once.
        int size = 1 << 20;
        ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        ::setsockopt(ours, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~socketPair()
    {
        if (ours >= 0)
            ::close(ours);
        if (peer >= 0)
            ::close(peer);
    }
    // Whatever the handler sent is read and dropped, so it never blocks.
    void drain() const
    {
        char sink[65536];
        while (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
};

// Runs the task as its runner would until it ends (every input ends with
// the peer's close, one of the task's named failures), then deletes it.
// What it sends back is read and dropped.
inline void runToEnd(runnable *task, const socketPair &pair)
{
    try {
        for (int slice = 0; slice < 100000; ++slice) {
            const timeSliceResult result = task->timeSlice();
            pair.drain();
            if (result.m_done)
                break;
        }
    } catch (const std::exception &) {
    }
    delete task;
    settleLogger();
}

} // namespace fuzzsupport
