// Load generator for the ICY road: one encoder feeding stream 1 at
// 128 kbit/s in writes of a chosen size (--write-size: 4096 bytes, or 417
// for one MP3 frame a write, as many encoders do) and N players on loopback,
// all driven with epoll. The audio is a run of 16-byte records ("TWLG", a
// sequence number, the monotonic time of the write that carried its first
// byte), so every player can tell whether it kept up and how long a record
// took from the encoder's write to the arrival of its first byte.
//
// It measures a running server (started by bench/run_icy_load.sh) over a
// window and prints one "RESULT key=value ..." line: players kept up, the
// server's CPU seconds per delivered GB, its send calls per listener and
// second, its runners' waits and wake-up writes per second (counted by perf
// on the syscall tracepoints when perf may attach), its context switches
// per second (from /proc), its descriptors per listener, its memory and the
// delay quantiles.

#include "tests/support/icyTestClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <dirent.h>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A record is 4 bytes of mark, 4 bytes of sequence number and 8 bytes of time stamp, both numbers
// low byte first. The encoder's run() writes this layout and the worker's takeRecord() reads it,
// so a change here must be made in both.
constexpr size_t recordSize = 16;
constexpr char recordMagic[4] = {'T', 'W', 'L', 'G'};
constexpr uint64_t bytesPerSecond = 16000;            // 128 kbit/s
// 16000 / 16 = 1000 records a second, which summarise() multiplies by the window's length to get
// the number a player should have received.
constexpr uint64_t recordsPerSecond = bytesPerSecond / recordSize;
constexpr uint64_t caughtUpNs = 1000000000ull;        // a player whose newest record is younger counts as live

// The encoder's stamps, the players' arrival times and the deadlines all come from this one
// monotonic clock. That is what makes a delay a plain subtraction across threads, and a change of
// the wall clock cannot disturb it.
uint64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000ull + uint64_t(t.tv_nsec);
}

// Writes the lowest byte first and drops whatever does not fit: 0x0102 in 4 bytes becomes 02 01 00
// 00. More than 8 bytes would shift past the width of the value.
void putLE(uint8_t *at, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The reverse of putLE: starting at the last byte, each step moves the value up by 8 bits and adds
// the next lower byte.
uint64_t getLE(const uint8_t *at, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = (value << 8) | at[i];
    return value;
}

// Filled once by parse() and constant from then on. The workers keep a reference to it, so it has
// to outlive them.
struct options {
    int port = 0;
    int sourcePort = 0;
    std::string password = "sourcesecret";
    std::string path = "/stream/1/";
    int listeners = 100;
    int seconds = 30;
    int settleSeconds = 60;
    int threads = 4;
    // New players per second, all threads together. The server's accept
    // queue is short: much faster arrivals lose SYNs and wait for the
    // clients' retransmissions.
    int connectRate = 250;
    int connectLimitSeconds = 0; // 0: 60 s + 1 s per 25 players
    bool metadata = true;
    size_t writeSize = 4096;
    std::string perf = "perf";
    pid_t serverPid = 0;
};

// Writes to stderr, which keeps stdout free for the RESULT line, and ends with status 2, where a
// failed run ends with 1.
[[noreturn]] void usage(const char *why)
{
    std::fprintf(stderr,
                 "%s\nusage: tw_icy_loadgen --port P [--source-port P+1] --pid SERVERPID [--listeners N]\n"
                 "       [--seconds S] [--settle S] [--threads T] [--connect-rate R] [--connect-limit S]\n"
                 "       [--metadata 0|1] [--write-size BYTES] [--perf PATH|none]\n"
                 "       [--password TEXT] [--path /stream/1/]\n"
                 "       tw_icy_loadgen --free-port-pair\n",
                 why);
    std::exit(2);
}

// ---- Small blocking helpers with deadlines, on poll

int connectLoopback(int port, bool nonBlocking)
{
    // Close-on-exec matters because perf is started by fork and exec while thousands of sockets
    // are open; without it perf would inherit them and hold the connections open after a player
    // had closed its own.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A non-blocking connect usually answers EINPROGRESS, which counts as success here. The caller
    // gets a socket that may not be connected yet and must wait until it is writable before using
    // it.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 || errno == EINPROGRESS)
        return fd;
    ::close(fd);
    return -1;
}

// True means that poll reported something, which may also be an error or a hang-up; the caller's
// next send or recv finds out which. An interrupted poll starts again with the time that is left.
bool waitFor(int fd, short events, uint64_t deadlineNs)
{
    for (;;) {
        const uint64_t now = nowNs();
        if (now >= deadlineNs)
            return false;
        pollfd p{fd, events, 0};
        // poll takes whole milliseconds, so the rest is rounded up: 0.4 ms becomes 1 and 2.5 ms
        // becomes 3. Without the + 1 the last fraction of a millisecond would be a zero time-out
        // and the loop would spin.
        const int n = ::poll(&p, 1, static_cast<int>((deadlineNs - now) / 1000000 + 1));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

// The deadline counts only while the socket is full. After false a part of the data may already be
// on its way, so the connection cannot be used for a fresh message.
bool sendAll(int fd, const char *data, size_t length, uint64_t deadlineNs)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE sent
        // otherwise would end the whole program.
        const ssize_t sent = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            length -= static_cast<size_t>(sent);
        } else if (sent < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(fd, POLLOUT, deadlineNs))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Reads until the text holds the needle, the peer closes or the deadline.
std::string readUntil(int fd, const std::string &needle, uint64_t deadlineNs)
{
    // The result may be cut short by a close or the deadline, and it may hold bytes beyond the
    // needle, so callers have to examine the text itself.
    std::string text;
    while (text.find(needle) == std::string::npos && waitFor(fd, POLLIN, deadlineNs)) {
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            break;
    }
    return text;
}

// Two free neighbouring ports below the kernel's ephemeral range (which
// starts at 32768 by default), so that the thousands of client ports of a
// load running next to this one cannot take them between this test and the
// server's bind.
int freePortPair()
{
    // Mixing the process number into the seed lets two runs started in the same second try
    // different ports.
    std::srand(static_cast<unsigned>(::getpid() ^ ::time(nullptr)));
    for (int attempt = 0; attempt < 200; ++attempt) {
        // The first port lies between 20000 and 31999, so its neighbour is at most 32000.
        const int port = 20000 + std::rand() % 12000;
        int fds[2] = {-1, -1};
        bool bound = true;
        for (int i = 0; i < 2 && bound; ++i) {
            fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port + i));
            // Both sockets stay bound until the pair has been tried, and both are closed below
            // whatever the outcome. If the first port is taken, the loop ends without trying the
            // second.
            bound = fds[i] >= 0 && ::bind(fds[i], reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        }
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
        if (bound)
            return port;
    }
    // Reached after 200 pairs of which at least one port was taken each time.
    return -1;
}

// Shared by the probe in streamIsUp() and the players, so the probe asks for the stream in the
// same way as the load that follows.
std::string request(const options &o)
{
    return "GET " + o.path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: tw_loadgen\r\n" +
           (o.metadata ? "Icy-MetaData: 1\r\n" : "") + "\r\n";
}

// One blocking player that only looks at the head: "ICY 200" once the
// source's stream exists.
bool streamIsUp(const options &o)
{
    // Each probe is a connection of its own with two seconds for everything: connecting, sending
    // the request and reading the head. The comparison with position 0 demands that the answer
    // begins with the status line.
    const int fd = connectLoopback(o.port, true);
    if (fd < 0)
        return false;
    const uint64_t deadline = nowNs() + 2000000000ull;
    bool up = false;
    if (waitFor(fd, POLLOUT, deadline)) {
        const std::string text = request(o);
        if (sendAll(fd, text.data(), text.size(), deadline))
            up = readUntil(fd, "\r\n\r\n", deadline).rfind("ICY 200 OK\r\n", 0) == 0;
    }
    ::close(fd);
    return up;
}

// ---- Server figures from /proc

double processCpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold blanks or a closing parenthesis.
    // Counting fields is reliable only behind the last one, and skipping two characters lands on
    // the state field.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start with the state (field 3); utime and stime are fields 14 and 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (index == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    // The kernel counts in clock ticks, user and system time apart: with 100 ticks a second, 200 +
    // 50 ticks are 2.5 s.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The colon is part of the comparison, so a name that is merely the beginning of a longer one does
// not match. strtol skips the blanks before the number and stops at the unit; -1 means the field
// or the process was not found.
long statusKiB(pid_t pid, const std::string &name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    return -1;
}

// Counts the entries of the process's fd directory without "." and "..". If the directory cannot
// be opened the answer is -1, which differs from a process with no descriptors.
long openDescriptors(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    long count = 0;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++count;
        ::closedir(d);
        return count;
    }
    return -1;
}

// The server's context switches so far: voluntary (a thread slept and was
// woken: the wake-ups) and involuntary, summed over its threads.
struct switchCounts {
    long long voluntary = 0;
    long long involuntary = 0;
};

// Sums over the threads that exist at the moment of the call. The figures run from each thread's
// start, so main() takes the difference of two calls.
switchCounts contextSwitches(pid_t pid)
{
    switchCounts counts;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return counts;
    while (dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/status");
        for (std::string line; std::getline(in, line);) {
            // 24 and 27 are the lengths of the two labels with their colons. Both comparisons are
            // tied to the start of the line, so the "nonvoluntary" line is not taken for the first
            // one.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                counts.voluntary += std::strtoll(line.c_str() + 24, nullptr, 10);
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                counts.involuntary += std::strtoll(line.c_str() + 27, nullptr, 10);
        }
    }
    ::closedir(d);
    return counts;
}

// The server's system calls over the window, counted by perf on the syscall
// tracepoints (perf needs the right to attach: root, or a low
// perf_event_paranoid): its sends, its runners' waits (epoll) and its plain
// writes (in the window nearly all of them wake-up signals to an eventfd).
// -1 for a figure perf could not count.
class syscallCounter {
public:
    struct counts {
        long long sends = -1;
        long long waits = -1;
        long long writes = -1;
    };

    // perf runs "sleep" for the given number of seconds and stops counting when it ends, so nobody
    // has to signal it. start() returns at once; finish() collects the outcome.
    void start(const options &o, int seconds)
    {
        if (o.perf == "none")
            return;
        char name[] = "/tmp/tw_loadgen_perf_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            return;
        ::close(fd);
        m_file = name;
        // These strings are built before the fork because the encoder and the workers are already
        // running. In the child of a process with several threads another thread may have held the
        // heap's lock, so it should not build strings there.
        const std::string pid = std::to_string(o.serverPid), duration = std::to_string(seconds);
        m_child = ::fork();
        if (m_child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp(o.perf.c_str(), o.perf.c_str(), "stat", "-x", ",", "-o", m_file.c_str(), "-e",
                     "syscalls:sys_enter_sendto,syscalls:sys_enter_sendmsg,syscalls:sys_enter_writev,"
                     "syscalls:sys_enter_epoll_wait,syscalls:sys_enter_epoll_pwait2,syscalls:sys_enter_write",
                     "-p", pid.c_str(), "--", "sleep", duration.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    // Waits for perf and returns what it counted.
    counts finish()
    {
        counts c;
        // No child was started, because perf was switched off, the temporary file could not be
        // made or the fork failed: each figure stays at -1.
        if (m_child <= 0)
            return c;
        int status = 0;
        ::waitpid(m_child, &status, 0);
        std::ifstream in(m_file);
        // Status 127 from the child, which means perf could not be executed, ends up here as well
        // as perf's own errors.
        bool failed = !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#' || line.find("syscalls:") == std::string::npos)
                continue;
            char *end = nullptr;
            const long long n = std::strtoll(line.c_str(), &end, 10);
            if (end == line.c_str()) {
                failed = true;   // "<not counted>" or "<not supported>"
                continue;
            }
            // Picks the figure an event line belongs to. The comma in "sys_enter_write," keeps
            // "sys_enter_writev," from matching, so writev counts as a send together with sendto
            // and sendmsg.
            long long &into = line.find("epoll") != std::string::npos ? c.waits
                              : line.find("sys_enter_write,") != std::string::npos ? c.writes
                                                                                     : c.sends;
            // The first line of a group replaces the -1 by its count and later ones add to it: 500
            // sendto and 20 sendmsg give -1, 500, 520.
            into = (into < 0 ? 0 : into) + n;
        }
        ::unlink(m_file.c_str());
        // One event that was not counted makes its group's sum too small, so a single failure
        // discards all three figures.
        return failed ? counts() : c;
    }

private:
    pid_t m_child = -1;
    std::string m_file;
};

// ---- Delay histogram: 10 µs steps up to 100 ms, then 1 ms steps up to 20 s.

class histogram {
public:
    // 10000 steps of 10 µs reach 100 ms and 19900 steps of 1 ms reach 20 s. The vector has one
    // more bucket at the end for everything longer, so memory stays fixed however many samples
    // arrive.
    static constexpr size_t fineBuckets = 10000, coarseBuckets = 19900;
    histogram() : m_counts(fineBuckets + coarseBuckets + 1, 0) {}
    void add(uint64_t ns)
    {
        const uint64_t us = ns / 1000;
        // 250 µs goes to bucket 25, and 150300 µs to 10000 + 50 = 10050. The minimum holds a
        // longer delay in the last bucket, 29900, instead of indexing past the end.
        size_t bucket = us < 100000 ? us / 10 : fineBuckets + std::min<uint64_t>((us - 100000) / 1000, coarseBuckets);
        ++m_counts[bucket];
        ++m_total;
    }
    // Every histogram has the same buckets, so adding them one by one gives the same result as if
    // one histogram had seen all samples.
    void merge(const histogram &other)
    {
        for (size_t i = 0; i < m_counts.size(); ++i)
            m_counts[i] += other.m_counts[i];
        m_total += other.m_total;
    }
    uint64_t total() const { return m_total; }
    // The middle of the bucket that holds the fraction q of all samples, in ms.
    double quantileMs(double q) const
    {
        if (m_total == 0)
            return -1;
        // The rank counts samples from 1: with 200 samples the median is number 100. The lower
        // bound of 1 keeps a very small fraction from stopping at the first bucket even when that
        // is empty.
        const uint64_t rank = std::max<uint64_t>(1, uint64_t(q * double(m_total) + 0.5));
        uint64_t seen = 0;
        for (size_t i = 0; i < m_counts.size(); ++i) {
            seen += m_counts[i];
            // Bucket 25 gives 0.255 ms and bucket 10050 gives 150.5 ms, so a result is off by at
            // most half a step within the covered range.
            if (seen >= rank)
                return i < fineBuckets ? (double(i) * 10 + 5) / 1000.0 : 100.0 + double(i - fineBuckets) + 0.5;
        }
        return 20100.0;
    }
    void clear()
    {
        std::fill(m_counts.begin(), m_counts.end(), 0);
        m_total = 0;
    }

private:
    std::vector<uint64_t> m_counts;
    uint64_t m_total = 0;
};

// ---- The encoder

class encoder {
public:
    // Logs in and sends the header lines; false with a reason otherwise.
    bool start(const options &o, std::string &why)
    {
        m_writeSize = o.writeSize;
        // The login has a fixed order: password, the server's reply, header lines, and then audio
        // from a thread of its own. One deadline of five seconds covers all steps before the
        // thread.
        m_fd = connectLoopback(o.sourcePort, true);
        const uint64_t deadline = nowNs() + 5000000000ull;
        if (m_fd < 0 || !waitFor(m_fd, POLLOUT, deadline)) {
            why = "cannot connect to the source port";
            return false;
        }
        const std::string password = o.password + "\r\n";
        // The result is not tested here: if the password did not get out, the expected reply does
        // not come and the comparison below reports it.
        sendAll(m_fd, password.data(), password.size(), deadline);
        const std::string reply = readUntil(m_fd, "\r\n\r\n", deadline);
        if (reply != "OK2\r\nicy-caps:11\r\n\r\n") {
            why = "source login refused: '" + reply + "'";
            // The socket stays open on this path and is closed by stop(), which the destructor
            // calls.
            return false;
        }
        const std::string headers = "icy-name:tw_loadgen\r\nicy-genre:Load\r\nicy-url:http://loadgen.invalid/\r\n"
                                    "content-type:audio/mpeg\r\nicy-pub:0\r\nicy-br:128\r\n\r\n";
        if (!sendAll(m_fd, headers.data(), headers.size(), deadline)) {
            why = "cannot send the source headers";
            return false;
        }
        // Started last, so the thread finds the write size and the socket set and the headers sent
        // before the first audio byte.
        m_thread = std::thread([this] { run(); });
        return true;
    }
    // The join comes before the close, as run() may still be sending on the socket. A second call
    // does nothing: the thread is no longer joinable and the descriptor is -1, so main() may stop
    // the encoder before the destructor does.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    ~encoder() { stop(); }
    bool failed() const { return m_failed; }
    uint64_t recordsSent() const { return m_sequence; }

private:
    // Writes of the chosen size on an absolute schedule at 16000 bytes a
    // second: a late wake-up is made good by the next write, so the rate
    // stays 128 kbit/s on average. A record is stamped by the write that
    // carries its first byte; it may end in the next one.
    void run()
    {
        // The time one write is worth: 4096 bytes last 256 ms and 417 bytes last 26.0625 ms.
        const uint64_t intervalNs = uint64_t(m_writeSize) * 1000000000ull / bytesPerSecond;
        uint64_t next = nowNs();
        std::vector<uint8_t> pending;
        std::vector<uint8_t> write(m_writeSize);
        while (!m_stop) {
            next += intervalNs;
            const timespec at{static_cast<time_t>(next / 1000000000ull), static_cast<long>(next % 1000000000ull)};
            // An interrupted sleep is simply repeated: the target is an absolute time, so nothing
            // has to be worked out again.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
            }
            // Taken after the sleep, so an encoder thread that wakes up late does not add its own
            // lateness to the delay measured for the server.
            const uint64_t stamp = nowNs();
            // Whole records are made until one write is covered, and the surplus waits for the
            // next one. With 417 bytes the first write makes 27 records (432 bytes) and leaves 15;
            // the second adds 26 and leaves 14. With 4096 bytes exactly 256 records fit.
            while (pending.size() < m_writeSize) {
                uint8_t record[recordSize];
                std::memcpy(record, recordMagic, 4);
                // Only the low 32 bits travel. At 1000 records a second they wrap after about 49
                // days, and takeRecord() compares in 32 bits too, so the step from the largest
                // number to 0 is no gap.
                putLE(record + 4, m_sequence++, 4);
                putLE(record + 8, stamp, 8);
                pending.insert(pending.end(), record, record + recordSize);
            }
            std::copy_n(pending.begin(), m_writeSize, write.begin());
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(m_writeSize));
            // If the server takes none of the data for so long that two seconds have passed since
            // the stamp, the encoder ends for good. The run still prints its figures, with a
            // failing exit status.
            if (!sendAll(m_fd, reinterpret_cast<const char *>(write.data()), write.size(), stamp + 2000000000ull)) {
                m_failed = true;
                return;
            }
        }
    }

    size_t m_writeSize = 4096;
    int m_fd = -1;
    std::thread m_thread;
    // These three are shared between the encoder's thread and the main thread without a lock,
    // hence atomic.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<uint64_t> m_sequence{0};
};

// ---- Players

struct player {
    // The usual way is waiting, connecting, head, streaming. A failure before the head is complete
    // leads back to waiting while attempts remain; a refusal, a broken stream or a close while
    // streaming leads to failed, which is final.
    enum class phase { waiting, connecting, head, streaming, failed };
    int fd = -1;
    phase state = phase::waiting;
    int attempts = 0;
    uint64_t retryAt = 0; // while waiting after a failed attempt
    std::string head;
    // Empty until the head has arrived, because the parser needs the metadata interval that the
    // head announces.
    std::optional<testSupport::icyMetadataParser> parser;
    // Collects one record across reads; recordFill says how many of its bytes are there.
    uint8_t record[recordSize];
    size_t recordFill = 0;
    uint64_t recordArrived = 0; // when the record's first byte came
    // False until a record mark has been found, and again after a record without one. While it is
    // false, audio is searched and not cut into records.
    bool synced = false;
    bool haveSequence = false;
    uint32_t lastSequence = 0;
    uint64_t lastStamp = 0;
    // Within the measuring window, for players that were live at its start:
    bool measured = false, gap = false, corrupt = false;
    uint64_t records = 0;
    uint64_t windowBytes = 0;   // bytes received, metadata blocks included
};

// Moves from before to measuring to after. The main thread sets it, and each worker takes it on
// between two batches of events, so no batch is split between two states.
enum class window { before, measuring, after };

// Written by the worker's own thread without a lock; main() reads it after stop() has joined that
// thread.
struct workerResult {
    int streaming = 0, keptUp = 0, lagging = 0;
    uint64_t delivered = 0;   // bytes the measured players received in the window
    int connectErrors = 0, closedBeforeHead = 0, refused = 0, closedWhileStreaming = 0, corrupt = 0, gaveUp = 0;
    std::string firstRefusal, firstConnectError;
};

class worker {
public:
    // The players are all created here and the vector never grows. References to a player, such as
    // the one its parser's callback holds, and the index computed from its address depend on that.
    worker(const options &o, int count) : m_options(o), m_players(static_cast<size_t>(count)), m_request(request(o))
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    }
    ~worker()
    {
        // The thread must have ended before its sockets and the epoll descriptor are closed.
        stop();
        for (player &p : m_players)
            if (p.fd >= 0)
                ::close(p.fd);
        ::close(m_epoll);
    }
    void start(const std::atomic<window> *phase) { m_thread = std::thread([this, phase] { run(phase); }); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Players that stream or have given up.
    int settled() const { return m_settled.load(); }
    // Streaming players whose newest record is younger than a second.
    int live() const { return m_live.load(); }
    int streaming() const { return m_streaming.load(); }
    // The window state the worker has taken on; the main thread waits for it.
    window seen() const { return m_seen.load(); }
    // Like result(), to be read after stop(), since the histogram has no protection against the
    // running thread.
    const histogram &delays() const { return m_delays; }
    const workerResult &result() const { return m_result; }

private:
    static constexpr int maxAttempts = 5;
    static constexpr uint64_t retryDelayNs = 1000000000ull;

    void run(const std::atomic<window> *phase)
    {
        size_t nextToConnect = 0;
        // This worker's share of the arrival rate: 250 a second over 4 threads is 0.0625 per
        // millisecond, one player every 16 ms.
        const double perMs = double(m_options.connectRate) / double(m_options.threads) / 1000.0;
        const uint64_t begin = nowNs();
        epoll_event events[256];
        char buffer[65536];
        while (!m_stop) {
            m_now = nowNs();
            // Paced connection set-up, as players arrive one after another;
            // a failed attempt is tried again a second later, as a player would.
            const double allowed = double(m_now - begin) / 1e6 * perMs + 1;
            // The + 1 lets the first player go at once. After 160 ms at 0.0625 per millisecond the
            // limit is 11, so players 0 to 10 have been opened; a late round opens all that are
            // due.
            for (; nextToConnect < m_players.size() && double(nextToConnect) < allowed; ++nextToConnect)
                open(nextToConnect);
            // Each entry was given the same delay when it was appended, so the front is due first
            // and looking at it is enough.
            while (!m_retries.empty() && m_players[m_retries.front()].retryAt <= m_now) {
                // Opening may fail at once and append the same player again. That goes to the
                // back, so removing the first entry afterwards still takes out the old one.
                open(m_retries.front());
                m_retries.erase(m_retries.begin());
            }
            // The 10 ms limit keeps the pacing, the retries, the stop flag and the window state
            // moving when no socket has anything to report.
            const int n = ::epoll_wait(m_epoll, events, 256, 10);
            // Read again after the wait, because this is the arrival time given to all data of the
            // batch.
            m_now = nowNs();
            // A player's socket is closed while its own event is handled, and new ones are opened
            // outside this loop. No event in the batch can therefore belong to a different socket
            // than the one it was reported for.
            for (int i = 0; i < n; ++i)
                handle(m_players[events[i].data.u64], events[i].events, buffer, sizeof buffer);
            observe(phase->load());
        }
    }

    void open(size_t index)
    {
        player &p = m_players[index];
        ++p.attempts;
        p.head.clear();
        p.fd = connectLoopback(m_options.port, true);
        if (p.fd < 0) {
            connectFailed(p, errno);
            return;
        }
        p.state = player::phase::connecting;
        epoll_event e{};
        // A socket that is connecting becomes writable when the attempt has ended, in success or
        // in failure; handle() then asks which.
        e.events = EPOLLOUT;
        e.data.u64 = index;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, p.fd, &e);
    }

    // May be called more than once, as retry() and giveUp() can follow each other. The -1 also
    // ends the read loop in handle() when the player was closed in the middle of it.
    void closeSocket(player &p)
    {
        if (p.fd < 0)
            return;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, p.fd, nullptr);
        ::close(p.fd);
        p.fd = -1;
    }

    // An attempt that did not reach the head: again later, or give up.
    void retry(player &p)
    {
        closeSocket(p);
        // The attempt was counted in open(), so the fifth failure is the last.
        if (p.attempts >= maxAttempts) {
            giveUp(p);
            return;
        }
        p.state = player::phase::waiting;
        p.retryAt = m_now + retryDelayNs;
        m_retries.push_back(static_cast<size_t>(&p - m_players.data()));
    }

    void giveUp(player &p)
    {
        closeSocket(p);
        // Has to look at the state before it is overwritten: this figure is for players that never
        // streamed, while a stream that ends later is counted by the caller.
        if (p.state != player::phase::streaming)
            ++m_result.gaveUp;
        p.state = player::phase::failed;
        ++m_settledLocal;
    }

    void connectFailed(player &p, int error)
    {
        ++m_result.connectErrors;
        if (m_result.firstConnectError.empty())
            m_result.firstConnectError = std::strerror(error);
        retry(p);
    }

    void handle(player &p, uint32_t events, char *buffer, size_t size)
    {
        if (p.state == player::phase::connecting) {
            // For a non-blocking connect the outcome is kept in SO_ERROR; being writable alone
            // does not mean connected.
            int error = 0;
            socklen_t length = sizeof error;
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                connectFailed(p, error);
                return;
            }
            // The request is a few dozen bytes: it fits an empty socket buffer.
            if (::send(p.fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(m_request.size())) {
                connectFailed(p, errno);
                return;
            }
            p.state = player::phase::head;
            // From now on the player waits for data alone. An idle socket is nearly always
            // writable, so leaving EPOLLOUT set would make every epoll_wait return at once and
            // burn CPU time.
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = static_cast<uint64_t>(&p - m_players.data());
            ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, p.fd, &e);
            return;
        }
        if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            return;
        // A few reads per wake-up: enough to drain a burst, fair to the others.
        for (int reads = 0; reads < 4 && p.fd >= 0; ++reads) {
            const ssize_t got = ::recv(p.fd, buffer, size, MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            if (got <= 0) {
                // A stream that ends is a finding about the server and is not tried again; a close
                // before the head is complete counts as a failed attempt.
                if (p.state == player::phase::streaming) {
                    ++m_result.closedWhileStreaming;
                    giveUp(p);
                } else {
                    ++m_result.closedBeforeHead;
                    retry(p);
                }
                return;
            }
            take(p, std::string_view(buffer, static_cast<size_t>(got)));
            // A read that did not fill the buffer has most likely emptied the socket, which saves
            // a call that would find nothing. Epoll reports level-triggered here, so anything left
            // comes up again.
            if (static_cast<size_t>(got) < size)
                return;
        }
    }

    void take(player &p, std::string_view bytes)
    {
        if (p.state == player::phase::head) {
            // The head may come in several pieces, so it is gathered until the blank line. Beyond
            // 8192 bytes without one the answer is treated as a refusal.
            p.head.append(bytes);
            const size_t end = p.head.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (p.head.size() > 8192)
                    refuse(p);
                return;
            }
            // The read that completes the head often carries the first audio too. It is copied out
            // before the head is cut and goes to the parser below.
            const std::string rest = p.head.substr(end + 4);
            p.head.resize(end + 4);
            const std::string metaint = testSupport::responseField(p.head, "icy-metaint");
            // A player that asked for metadata but was not told the interval could not separate it
            // from the audio, so it refuses the answer as it does a wrong status line.
            if (p.head.rfind("ICY 200 OK\r\n", 0) != 0 || (m_options.metadata && metaint.empty())) {
                refuse(p);
                return;
            }
            const size_t interval = metaint.empty() ? 0 : std::stoul(metaint);
            p.parser.emplace(
                interval, [this, &p](std::string_view audio) { takeAudio(p, audio); }, nullptr);
            // Set before the first bytes are parsed, so that data broken from the start is booked
            // as a corrupt stream and not as a player that never got one.
            p.state = player::phase::streaming;
            ++m_settledLocal;
            if (!rest.empty() && !p.parser->feed(rest))
                markCorrupt(p);
            return;
        }
        if (p.state != player::phase::streaming)
            return;
        // Counted ahead of the parser, which passes on audio alone: the traffic the server had to
        // deliver includes the metadata blocks.
        if (m_window == window::measuring && p.measured)
            p.windowBytes += bytes.size();
        if (!p.parser->feed(bytes))
            markCorrupt(p);
    }

    // The server has answered, so there is no second attempt. The first line of the first such
    // answer is kept for the report.
    void refuse(player &p)
    {
        ++m_result.refused;
        if (m_result.firstRefusal.empty())
            m_result.firstRefusal = p.head.substr(0, p.head.find("\r\n"));
        giveUp(p);
    }

    // For a stream the parser cannot follow: the player is closed, so it is counted once. A bad
    // record found in takeRecord() merely sets the player's flag, and the connection goes on.
    void markCorrupt(player &p)
    {
        p.corrupt = true;
        ++m_result.corrupt;
        giveUp(p);
    }

    void takeAudio(player &p, std::string_view audio)
    {
        while (!audio.empty()) {
            if (!p.synced) {
                // The stream starts on a write of the server's, not on a
                // record: look for the first record mark.
                const size_t at = audio.find(std::string_view(recordMagic, 4));
                // No whole mark in this piece: it is dropped. A mark cut in two by the end of a
                // piece is passed over as well, and the search takes a later record.
                if (at == std::string_view::npos)
                    return;
                audio.remove_prefix(at);
                p.synced = true;
                p.recordFill = 0;
            }
            // Takes what the record still lacks or what is there, whichever is less: with 6 bytes
            // collected and 100 at hand it copies 10, and the other 90 go round the loop again.
            const size_t n = std::min(recordSize - p.recordFill, audio.size());
            if (p.recordFill == 0)
                p.recordArrived = m_now;
            std::memcpy(p.record + p.recordFill, audio.data(), n);
            p.recordFill += n;
            audio.remove_prefix(n);
            if (p.recordFill == recordSize) {
                p.recordFill = 0;
                takeRecord(p);
            }
        }
    }

    void takeRecord(player &p)
    {
        // The position within the records is lost. Leaving synced false makes takeAudio() search
        // the remaining bytes for the next mark, while the flag keeps the player out of those that
        // kept up.
        if (std::memcmp(p.record, recordMagic, 4) != 0) {
            p.corrupt = true;
            p.synced = false;
            return;
        }
        const uint32_t sequence = static_cast<uint32_t>(getLE(p.record + 4, 4));
        const uint64_t stamp = getLE(p.record + 8, 8);
        // After number 41 only 42 is in order; 45 marks a gap. The first record has nothing to be
        // compared with, as a player joins at whatever number the server sends.
        if (p.haveSequence && sequence != p.lastSequence + 1)
            p.gap = true; // repositioned: the player fell a whole buffer behind
        p.haveSequence = true;
        p.lastSequence = sequence;
        p.lastStamp = stamp;
        if (m_window == window::measuring && p.measured) {
            ++p.records;
            // The clock is read once for a batch, so the encoder may have stamped a record a
            // moment later than that; such a delay counts as 0 instead of wrapping round to a huge
            // number.
            m_delays.add(p.recordArrived > stamp ? p.recordArrived - stamp : 0);
        }
    }

    // Takes on the window state the main thread set, and publishes counts.
    void observe(window wanted)
    {
        if (wanted != m_window) {
            if (wanted == window::measuring) {
                // A player still catching up would count its backlog as delay.
                for (player &p : m_players) {
                    p.measured = p.state == player::phase::streaming && isCurrent(p);
                    // What happened during connecting and catching up is wiped, so the window
                    // judges a player by its own time alone.
                    p.gap = p.corrupt = false;
                    p.records = 0;
                    p.windowBytes = 0;
                }
                m_delays.clear();
            } else if (wanted == window::after) {
                // Done before the new state is published below, so the results are complete by the
                // time the main thread sees that this worker has arrived.
                summarise();
            }
            m_window = wanted;
            m_seen = wanted;
        }
        m_settled = m_settledLocal;
        int live = 0, streaming = 0;
        for (const player &p : m_players)
            if (p.state == player::phase::streaming) {
                ++streaming;
                live += isCurrent(p);
            }
        m_live = live;
        m_streaming = streaming;
    }

    // The newest record arrived less than a second after its write (the
    // encoder may stamp a record after this worker read its clock).
    bool isCurrent(const player &p) const
    {
        // A stamp of 0 means no record yet. The comparison in front of the subtraction is needed
        // because the numbers are unsigned: a stamp slightly ahead of the clock would give an
        // enormous age.
        return p.lastStamp != 0 && (m_now <= p.lastStamp || m_now - p.lastStamp < caughtUpNs);
    }

    void summarise()
    {
        const uint64_t expected = uint64_t(m_options.seconds) * recordsPerSecond;
        for (const player &p : m_players) {
            // Comes before the test of the state, so bytes sent to a player that was lost during
            // the window still count as work the server did.
            m_result.delivered += p.windowBytes;
            if (p.state != player::phase::streaming)
                continue;
            ++m_result.streaming;
            // Nine tenths of the expected records are enough, as data comes in bursts that the
            // window's edges may cut. For 30 s that is 27000 of 30000, compared in whole numbers
            // by multiplying both sides.
            if (p.measured && !p.gap && !p.corrupt && isCurrent(p) && p.records * 10 >= expected * 9)
                ++m_result.keptUp;
            else
                ++m_result.lagging;
        }
    }

    const options &m_options;
    std::vector<player> m_players;
    const std::string m_request;
    int m_epoll = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    uint64_t m_now = 0;
    std::vector<size_t> m_retries; // in the order of their retry times
    // The state this worker works by, used by its own thread alone; m_seen is the copy the main
    // thread reads.
    window m_window = window::before;
    std::atomic<window> m_seen{window::before};
    int m_settledLocal = 0;
    std::atomic<int> m_settled{0};
    std::atomic<int> m_live{0};
    std::atomic<int> m_streaming{0};
    histogram m_delays;
    workerResult m_result;
};

void raiseDescriptorLimit(int needed)
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit up to the hard one without special rights. The limit is
    // read again afterwards because the call may have failed, and what counts is the value in
    // force.
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < rlim_t(needed)) {
        std::fprintf(stderr, "the descriptor limit %llu is below the %d needed\n",
                     static_cast<unsigned long long>(limit.rlim_cur), needed);
        std::exit(1);
    }
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        // Acts at once and ends the program, so it takes no value and needs none of the required
        // options. The script that starts the server can read the port from stdout.
        if (key == "--free-port-pair") {
            std::printf("%d\n", freePortPair());
            std::exit(0);
        }
        if (i + 1 >= argc)
            usage(("no value for " + key).c_str());
        const std::string value = argv[++i];
        if (key == "--port")
            o.port = std::atoi(value.c_str());
        else if (key == "--source-port")
            o.sourcePort = std::atoi(value.c_str());
        else if (key == "--pid")
            o.serverPid = static_cast<pid_t>(std::atoi(value.c_str()));
        else if (key == "--listeners")
            o.listeners = std::atoi(value.c_str());
        else if (key == "--seconds")
            o.seconds = std::atoi(value.c_str());
        else if (key == "--settle")
            o.settleSeconds = std::atoi(value.c_str());
        else if (key == "--threads")
            o.threads = std::atoi(value.c_str());
        else if (key == "--connect-limit")
            o.connectLimitSeconds = std::atoi(value.c_str());
        else if (key == "--connect-rate")
            o.connectRate = std::atoi(value.c_str());
        else if (key == "--metadata")
            o.metadata = value != "0";
        else if (key == "--write-size")
            o.writeSize = static_cast<size_t>(std::atol(value.c_str()));
        else if (key == "--perf")
            o.perf = value;
        else if (key == "--password")
            o.password = value;
        else if (key == "--path")
            o.path = value;
        else
            usage(("unknown option " + key).c_str());
    }
    // Decided after the loop, so --port and --source-port may come in either order.
    if (o.sourcePort == 0)
        o.sourcePort = o.port + 1;
    // atoi and atol give 0 for text that is no number, which these checks catch. A negative write
    // size turns into a huge unsigned number and fails the upper limit.
    if (o.port <= 0 || o.serverPid <= 0 || o.listeners < 1 || o.seconds < 1 || o.threads < 1 || o.connectRate < 1 ||
        o.writeSize < 1 || o.writeSize > 1000000)
        usage("--port, --pid, and positive counts are required");
    // With more threads than listeners some workers would have no player at all.
    o.threads = std::min(o.threads, o.listeners);
    // 1000 listeners get 60 + 40 = 100 s.
    if (o.connectLimitSeconds <= 0)
        o.connectLimitSeconds = 60 + o.listeners / 25;
    return o;
}

template <typename Condition>
bool waitUntil(Condition condition, uint64_t deadlineNs)
{
    // The condition is tested before the deadline, so it is looked at once even when no time is
    // left. The wait can overrun by one pause and by the time the condition itself takes.
    while (!condition()) {
        if (nowNs() >= deadlineNs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const options o = parse(argc, argv);
    // One descriptor per player, and 64 for everything else: the encoder, the epoll instances, the
    // probes and the files read from /proc.
    raiseDescriptorLimit(o.listeners + 64);

    encoder source;
    std::string why;
    if (!source.start(o, why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    // The players start when the stream answers; connecting earlier would use up their attempts on
    // a stream that is not there yet.
    if (!waitUntil([&o] { return streamIsUp(o); }, nowNs() + 10000000000ull)) {
        std::fprintf(stderr, "stream %s never answered ICY 200\n", o.path.c_str());
        return 1;
    }

    // Declared before the workers, so it is destroyed after them; their threads read it until they
    // are joined.
    std::atomic<window> phase{window::before};
    std::vector<std::unique_ptr<worker>> workers;
    // The remainder goes to the first workers, one player each: 10 listeners over 4 threads give
    // 3, 3, 2 and 2.
    for (int t = 0; t < o.threads; ++t)
        workers.push_back(std::make_unique<worker>(o, o.listeners / o.threads + (t < o.listeners % o.threads)));
    for (auto &w : workers)
        w->start(&phase);
    // Used while the workers run, so what it asks of them has to be one of their atomic figures.
    const auto sum = [&workers](auto what) {
        int total = 0;
        for (auto &w : workers)
            total += what(*w);
        return total;
    };

    const uint64_t connectStart = nowNs();
    const uint64_t connectLimit = connectStart + uint64_t(o.connectLimitSeconds) * 1000000000ull;
    // Running out of time does not end the test: the run goes on with the players it has, and the
    // report says that not all came in time.
    const bool allSettled =
        waitUntil([&] { return sum([](worker &w) { return w.settled(); }) >= o.listeners; }, connectLimit);
    const double connectSeconds = double(nowNs() - connectStart) / 1e9;
    // Players start behind the live edge; wait until they have caught up.
    const uint64_t settleStart = nowNs();
    // The number of streams is asked anew each time, because players may drop out during the wait.
    // The outcome is not tested: whoever is still behind is left out of the measured players by
    // observe().
    waitUntil([&] { return sum([](worker &w) { return w.live(); }) >= sum([](worker &w) { return w.streaming(); }); },
              settleStart + uint64_t(o.settleSeconds) * 1000000000ull);
    const double settleSeconds = double(nowNs() - settleStart) / 1e9;

    // Waits until every worker has taken on the state, for at most ten seconds. Without the wait
    // the server's figures could be read while some workers still counted by the old state.
    const auto setPhase = [&](window wanted) {
        phase = wanted;
        waitUntil([&] { return sum([wanted](worker &w) { return w.seen() == wanted ? 1 : 0; }) == o.threads; },
                  nowNs() + 10000000000ull);
    };
    setPhase(window::measuring);
    const uint64_t windowStart = nowNs();
    const double cpuStart = processCpuSeconds(o.serverPid);
    const switchCounts switchesStart = contextSwitches(o.serverPid);
    syscallCounter calls;
    calls.start(o, o.seconds);
    // The descriptors are counted half-way through the window, away from the connecting before it
    // and the closing after it.
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds) / 2);
    const long descriptors = openDescriptors(o.serverPid);
    // Sleeps until an absolute time, so the time spent reading /proc does not lengthen the window.
    // This relies on steady_clock and nowNs() sharing the monotonic clock, as they do on Linux.
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(windowStart)) +
                                  std::chrono::seconds(o.seconds));
    const double cpuEnd = processCpuSeconds(o.serverPid);
    const switchCounts switchesEnd = contextSwitches(o.serverPid);
    // The rates are divided by the time that really passed, not by the seconds asked for.
    const double windowSeconds = double(nowNs() - windowStart) / 1e9;
    const long rss = statusKiB(o.serverPid, "VmRSS");
    const long hwm = statusKiB(o.serverPid, "VmHWM");
    const long anon = statusKiB(o.serverPid, "RssAnon");
    setPhase(window::after);

    histogram delays;
    workerResult total;
    for (auto &w : workers) {
        // The join has to come first: the histogram and the result are plain data of the worker's
        // thread.
        w->stop();
        delays.merge(w->delays());
        const workerResult &r = w->result();
        total.streaming += r.streaming;
        total.delivered += r.delivered;
        total.keptUp += r.keptUp;
        total.lagging += r.lagging;
        total.connectErrors += r.connectErrors;
        total.closedBeforeHead += r.closedBeforeHead;
        total.refused += r.refused;
        total.closedWhileStreaming += r.closedWhileStreaming;
        total.corrupt += r.corrupt;
        total.gaveUp += r.gaveUp;
        if (total.firstRefusal.empty())
            total.firstRefusal = r.firstRefusal;
        if (total.firstConnectError.empty())
            total.firstConnectError = r.firstConnectError;
    }
    // Stopped after the workers, so that no player sees its stream end because of the test itself.
    source.stop();
    const syscallCounter::counts counted = calls.finish();
    const long long sendCalls = counted.sends;
    // A negative number means not counted and stays -1, so the report cannot show it as a small
    // rate.
    const auto perSecond = [windowSeconds](long long n) { return n >= 0 ? double(n) / windowSeconds : -1.0; };

    const double cpuSeconds = cpuEnd - cpuStart;
    // 1000 players at 16000 bytes a second receive 0.48 GB of audio in 30 s; 3 s of CPU time for
    // that are 6.25 s per GB. Without any delivery the figure is -1.
    const double cpuPerGB = total.delivered > 0 ? cpuSeconds / (double(total.delivered) / 1e9) : -1;
    const double sendsPerListenerSecond =
        sendCalls >= 0 && total.streaming > 0 ? double(sendCalls) / total.streaming / windowSeconds : -1;
    const double descriptorsPerListener = total.streaming > 0 ? double(descriptors) / total.streaming : -1;
    const double cpuPerListenerMinute =
        total.streaming > 0 ? (cpuEnd - cpuStart) / total.streaming / (windowSeconds / 60.0) : -1;
    std::printf("connect %.1f s%s, settle %.1f s, window %.1f s, server CPU %.2f s, encoder %s\n", connectSeconds,
                allSettled ? "" : " (not all in time)", settleSeconds, windowSeconds, cpuEnd - cpuStart,
                source.failed() ? "FAILED" : "ok");
    std::printf("attempts that failed: %d connect errors%s%s%s, %d closed before the head; %d players gave up\n",
                total.connectErrors, total.firstConnectError.empty() ? "" : " (first: ",
                total.firstConnectError.c_str(), total.firstConnectError.empty() ? "" : ")", total.closedBeforeHead,
                total.gaveUp);
    if (!total.firstRefusal.empty())
        std::printf("first refusal: %s\n", total.firstRefusal.c_str());
    std::printf("RESULT listeners=%d write_size=%zu streaming=%d kept_up=%d lagging=%d refused=%d closed=%d "
                "corrupt=%d gave_up=%d connect_s=%.1f cpu_s=%.2f delivered_bytes=%" PRIu64 " cpu_s_per_gb=%.3f "
                "sends_per_listener_s=%.3f fds=%ld fds_per_listener=%.3f cpu_s_per_listener_min=%.5f rss_kib=%ld "
                "hwm_kib=%ld anon_kib=%ld delay_p50_ms=%.3f delay_p99_ms=%.3f samples=%" PRIu64 " "
                "ctx_per_s=%.1f voluntary_ctx_per_s=%.1f waits_per_s=%.1f wake_writes_per_s=%.1f\n",
                o.listeners, o.writeSize, total.streaming, total.keptUp, total.lagging, total.refused,
                total.closedWhileStreaming, total.corrupt, total.gaveUp, connectSeconds, cpuSeconds, total.delivered,
                cpuPerGB, sendsPerListenerSecond, descriptors, descriptorsPerListener, cpuPerListenerMinute, rss, hwm, anon,
                delays.quantileMs(0.5), delays.quantileMs(0.99), delays.total(),
                perSecond(switchesEnd.voluntary + switchesEnd.involuntary - switchesStart.voluntary -
                          switchesStart.involuntary),
                perSecond(switchesEnd.voluntary - switchesStart.voluntary), perSecond(counted.waits),
                perSecond(counted.writes));
    // Lagging, refused or lost players do not change the exit status; whoever runs the test has to
    // read them from the RESULT line.
    return source.failed() ? 1 : 0;
}
