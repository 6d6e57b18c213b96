#pragma once
// Moving bytes between a non-blocking socket and a caller's buffer as far as
// the socket allows now, with a time-out measured from the caller's
// last-activity time. All state is the caller's (the task's own fields), so a
// call that would block resumes where it stopped at the task's next slice;
// the functions keep none.
//
// Results: ioComplete when the transfer is finished. Otherwise the transfer
// would block: the seconds left before the time-out (always above 0), or
// ioWaitForever when the time-out is off (0 or less). The caller waits on its
// socket with that many seconds and calls again. Failures throw
// std::runtime_error whose text starts with the caller's log prefix.

#include "platform/socketOps.h"
#include "platform/utf8.h"

#include <cstddef>
#include <sys/uio.h>
#include <ctime>
#include <string>
#include <vector>

constexpr int ioComplete = 0;
constexpr int ioWaitForever = -1;

// "err=" + the system text + "(" + the number + ")".
std::string socketErrorString(int errorNumber);

// Sends from data, advancing it and lowering remaining by what went out.
int sendDataWithTimeout(socketOps::tSOCKET s, const unsigned char *&data, size_t &remaining,
                        time_t &lastActivity, const uniString::utf8 &logPrefix, int timeoutSeconds);
int sendDataWithTimeout(socketOps::tSOCKET s, const char *&data, size_t &remaining,
                        time_t &lastActivity, const uniString::utf8 &logPrefix, int timeoutSeconds);
// Sends count buffers one after the other as one run of bytes, in one
// system call each time (sendmsg), as far as the socket takes them now. The
// buffers are advanced past what went out; sent is its length.
int sendBuffersWithTimeout(socketOps::tSOCKET s, iovec *buffers, size_t count, size_t &sent,
                           time_t &lastActivity, const uniString::utf8 &logPrefix, int timeoutSeconds);

// Appends to line one byte per recv, so nothing after the line feed leaves the
// socket. Complete only once the line feed is in; a part line stays in line
// for the next call. The line keeps its CR LF; the caller trims and empties
// it. A line longer than maxLineBytes (CR LF counted) throws.
int readHeaderLineWithTimeout(socketOps::tSOCKET s, uniString::utf8 &line, time_t &lastActivity,
                              const uniString::utf8 &logPrefix, int timeoutSeconds, size_t maxLineBytes);
int readHeaderLineWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &line, time_t &lastActivity,
                              const uniString::utf8 &logPrefix, int timeoutSeconds, size_t maxLineBytes);

// Receives into buffer + offset, lowering remaining by what arrived; the
// caller advances its offset by the difference in remaining.
int readDataWithTimeout(socketOps::tSOCKET s, void *buffer, size_t offset, size_t &remaining,
                        time_t &lastActivity, const uniString::utf8 &logPrefix, int timeoutSeconds);

// Appends to packet until it holds exactly wantedSize bytes.
int readPacketWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &packet, size_t wantedSize,
                          time_t &lastActivity, const uniString::utf8 &logPrefix, int timeoutSeconds);

// The forms the protocol handlers use: the limits are read from the global
// configuration at every call. Sending waits autodumpsourcetime; receiving
// waits the effective auto-dump time of stream 1; lines are limited to
// maxheaderlinesize.
int sendDataWithTimeout(socketOps::tSOCKET s, const unsigned char *&data, size_t &remaining,
                        time_t &lastActivity, const uniString::utf8 &logPrefix);
int sendDataWithTimeout(socketOps::tSOCKET s, const char *&data, size_t &remaining,
                        time_t &lastActivity, const uniString::utf8 &logPrefix);
int readHeaderLineWithTimeout(socketOps::tSOCKET s, uniString::utf8 &line, time_t &lastActivity,
                              const uniString::utf8 &logPrefix);
int readHeaderLineWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &line, time_t &lastActivity,
                              const uniString::utf8 &logPrefix);
int readDataWithTimeout(socketOps::tSOCKET s, void *buffer, size_t offset, size_t &remaining,
                        time_t &lastActivity, const uniString::utf8 &logPrefix);
int readPacketWithTimeout(socketOps::tSOCKET s, std::vector<unsigned char> &packet, size_t wantedSize,
                          time_t &lastActivity, const uniString::utf8 &logPrefix);
