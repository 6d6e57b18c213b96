#pragma once
// Thin layer over IPv4 TCP sockets. Every function works on a plain
// descriptor and keeps no state. Plain forms return the system call's result
// (-1 on failure, errno set); the *THROW forms raise std::runtime_error.
// Any thread may call any of them.

#include <cstddef>
#include <string>

namespace socketOps {

typedef int tSOCKET;
constexpr tSOCKET invalidSocket = -1;

// An IPv4 address in dotted-decimal text (empty: any local address when
// binding) and a port; only the low 16 bits of the port reach the socket.
struct endpoint {
    std::string address;
    int port = 0;

    endpoint() = default;
    endpoint(const std::string &addressText, int portNumber) : address(addressText), port(portNumber) {}

    bool operator==(const endpoint &other) const = default;
};

std::string endpointText(const endpoint &where);

// Error numbers and their texts.
int errCode() noexcept;
std::string errMsg(int errorNumber);
std::string errMsg();
// The one test for "the call would block": EAGAIN and EWOULDBLOCK.
bool wouldBlock(int errorNumber) noexcept;

tSOCKET createTCPSocket() noexcept;
tSOCKET createTCPSocketTHROW();
int setNonblock(tSOCKET s, bool on) noexcept;
void setNonblockTHROW(tSOCKET s, bool on);
void closeTCPSocket(tSOCKET s) noexcept;
// Closes a held socket and marks the variable empty; a variable that already
// holds -1 (its socket was handed on) is left alone, so nothing closes twice.
void forgetTCPSocket(tSOCKET &s) noexcept;

int bindSocket(tSOCKET s, int port, const std::string &address) noexcept;
int bindSocket(tSOCKET s, const endpoint &where) noexcept;
void bindTHROW(tSOCKET s, int port, const std::string &address);
void bindTHROW(tSOCKET s, const endpoint &where);
void listenTHROW(tSOCKET s, int backlog);

tSOCKET acceptSocket(tSOCKET s, std::string &address, int &port);
tSOCKET acceptSocket(tSOCKET s, endpoint &peer);
// Tolerant: -1 instead of an exception when nothing is pending or the pending
// connection already died (including the network errors Linux passes on).
tSOCKET acceptTHROW(tSOCKET s, std::string &address, int &port, bool tolerant);
tSOCKET acceptTHROW(tSOCKET s, endpoint &peer, bool tolerant);

// The result of connect(); a non-blocking socket normally gives -1 with
// EINPROGRESS, after which checkConnect follows the attempt.
int connectSocket(tSOCKET s, const std::string &address, int port) noexcept;
int connectSocket(tSOCKET s, const endpoint &where) noexcept;
// 0 connected, -1 under way (EINPROGRESS); any other failure throws.
int connectTHROW(tSOCKET s, const std::string &address, int port);
int connectTHROW(tSOCKET s, const endpoint &where);

// Progress of a non-blocking connect; never waits.
enum connectState { connectFailed = 0, connectInProgress = 1, connectDone = 2 };
// connectFailed comes with the reason in errorText (written only then).
int checkConnect(tSOCKET s, std::string &errorText);

int getPeerName(tSOCKET s, std::string &address, int &port);
int getPeerName(tSOCKET s, endpoint &peer);
void getPeerNameTHROW(tSOCKET s, std::string &address, int &port);
void getPeerNameTHROW(tSOCKET s, endpoint &peer);
int getSockName(tSOCKET s, std::string &address, int &port);
int getSockName(tSOCKET s, endpoint &local);
void getSockNameTHROW(tSOCKET s, std::string &address, int &port);
void getSockNameTHROW(tSOCKET s, endpoint &local);

// Name look-ups block while the resolver runs. Port 0 passes no service.
std::string hostNameToAddress(const std::string &host, int port);
std::string hostNameToAddressTHROW(const std::string &host, int port);
// Returns the resolver's result code (0 success); host is untouched when the
// address itself cannot be looked up.
int addressToHostName(const std::string &address, int port, std::string &host);
void addressToHostNameTHROW(const std::string &address, int port, std::string &host);
void addressToHostNameTHROW(const endpoint &where, std::string &host);

// Sends the unsent rest of a buffer; true when all is sent, false when the
// socket would block (sent holds the progress). Throws on close or error.
bool sendBuffer(tSOCKET s, const unsigned char *data, size_t size, size_t &sent);

} // namespace socketOps
