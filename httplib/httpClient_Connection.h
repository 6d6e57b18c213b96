#pragma once
// One client connection: a machine that keeps a TCP connection to one server
// and works through its queue of requests one at a time, reusing the
// connection while the server keeps it open. Any thread may queue requests;
// the states run on the thread of the runner that holds the machine, and so
// do the callbacks.
//
// States: initialState -> waitForRequestState -> establishConnectionState
// (-> waitingForConnectionState) -> sendRequestState -> readStatusLineState
// -> readHeaderLineState -> readBodyState | readBodyChunkedState
// (-> entityTrailersState) -> requestCompleteState -> waitForRequestState.
// A failure on the way leads to errorState, which retries the request or
// ends it, and then back to waitForRequestState. No state ever finishes.
#include "httplib/fsm.h"
#include "httplib/httpClient_Request.h"
#include "httplib/httpClient_RequestResponseEntry.h"
#include "httplib/resolvedAddress.h"
#include "platform/lockedQueue.h"
#include "platform/socketOps.h"

#include <cstdint>
#include <string>

class httpClient_Connection {
public:
    using message_t = fsmMessage;
    using state_t = trigger (httpClient_Connection::*)(const message_t &);

    using responseCallback = void (*)(refPtr<httpClient_Request>, refPtr<httpClient_RequestResponseEntry>, void *);
    using textCallback = void (*)(refPtr<httpClient_Request>, const std::string &, void *);
    using continueTest = bool (*)(refPtr<httpClient_Request>, void *);

    // The connection's record of one queued request. Its fields belong to
    // the runner thread once it is queued.
    class httpClient_RequestState : public refCountBaseMT {
    public:
        int timeoutMs = 0;
        uint32_t startMs = 0;         // start of the current time-out period
        int attempts = 0;             // failed attempts so far
        int maxAttempts = 1;
        std::string lastError;
        std::string sendBuffer;
        size_t sendPos = 0;
        std::string recvBuffer;       // bytes received for this response (parsed chunk framing dropped)
        int64_t receivedBytes = 0;    // all bytes received for this response, against maxResponseBytes
        size_t parsePos = 0;          // recvBuffer is parsed up to here
        size_t scanPos = 0;           // no line end before here (parsePos aside)
        refPtr<httpClient_RequestResponseEntry> response;
        refPtr<httpClient_Request> request;
        bool lengthKnown = false;     // identity body: Content-Length given; chunked: a size was read
        int64_t length = 0;
        int64_t maxResponseBytes = 0;
        textCallback onError = nullptr;
        textCallback onStatus = nullptr;
        responseCallback onResponse = nullptr;
        continueTest keepGoing = nullptr;
        void *userData = nullptr;
    };
    using requestStatePtr = refPtr<httpClient_RequestState>;

    // Requests waiting beyond this are refused by queueRequest.
    static constexpr size_t maxQueuedRequests = 1024;

    // Makes the (non-blocking, unconnected) socket; failures pass on.
    explicit httpClient_Connection(const resolvedAddress &where);
    ~httpClient_Connection();
    httpClient_Connection(const httpClient_Connection &) = delete;
    httpClient_Connection &operator=(const httpClient_Connection &) = delete;

    // Any thread. A request for another host text or port than this
    // connection's throws std::runtime_error ("... - IP host in request does
    // not match connection object", "... - IP port ..."); request text with
    // CR, LF or NUL throws std::invalid_argument; a full queue throws
    // std::runtime_error. Nothing is queued then.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, responseCallback onResponse,
                                            textCallback onError, textCallback onStatus, continueTest keepGoing,
                                            void *userData);
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request, responseCallback onResponse,
                                            textCallback onError, textCallback onStatus, void *userData);
    // Results arrive in the request's entries.
    refPtr<httpClient_Request> queueRequest(refPtr<httpClient_Request> request);
    // A request for this connection's host and port.
    refPtr<httpClient_Request> newRequest(const std::string &method, const std::string &path);

    // Runner thread (or before the machine is added to a runner).
    void createSocket();      // std::logic_error when a socket exists
    void setNonblock(bool on);
    void closeSocket() noexcept;
    // A fresh unconnected socket; failures leave none, and the next connect
    // attempt reports them.
    void resetSocket() noexcept;
    // Takes a socket that is already connected to the server (one made
    // elsewhere, or one end of a socket pair) in place of its own; the next
    // request is sent on it without connecting.
    void adoptConnectedSocket(socketOps::tSOCKET connected);

    const resolvedAddress &address() const noexcept { return m_addr; }
    socketOps::tSOCKET socketFd() const noexcept { return m_sock; }
    bool isConnected() const noexcept { return m_connected; }
    const std::string &errorText() const noexcept { return m_errorText; }
    // Runner thread: bytes the front request holds of its response.
    size_t bufferedResponseBytes();

protected:
    trigger initialState(const message_t &message);
    trigger waitForRequestState(const message_t &message);
    trigger establishConnectionState(const message_t &message);
    trigger waitingForConnectionState(const message_t &message);
    trigger sendRequestState(const message_t &message);
    trigger readStatusLineState(const message_t &message);
    trigger readHeaderLineState(const message_t &message);
    trigger readBodyState(const message_t &message);
    trigger readBodyChunkedState(const message_t &message);
    trigger entityTrailersState(const message_t &message);
    trigger requestCompleteState(const message_t &message);
    trigger errorState(const message_t &message);

private:
    struct receiveResult {
        bool error = false;
        int errorCode = 0;
        bool ended = false;
    };

    void changeState(state_t next) { setStateOf(this, next); }
    requestStatePtr front();
    void notifyStatus(const std::string &text);
    refPtr<httpClient_Request> enqueue(const char *signature, refPtr<httpClient_Request> request,
                                       const requestStatePtr &state);

    // Runs body inside the state's guarded region: a failure stores its text
    // and moves to errorState. unknownText names exceptions of other types.
    template <class Body>
    trigger guarded(trigger result, const char *unknownText, Body body);
    void fail(trigger &result, const std::string &text);

    // "User abort" when the continue test says stop.
    static void applyContinueTest(const requestStatePtr &state);
    static bool timeoutExpired(uint32_t &startMs, int timeoutMs);
    static void receiveSome(socketOps::tSOCKET sock, std::string &buffer, receiveResult &result);

    // The reading states' common start: continue test, time-out, one receive.
    receiveResult readPrologue(const requestStatePtr &state);
    // The index of the next "\r\n" at or after parsePos, or npos.
    static size_t findLineEnd(httpClient_RequestState &state);
    // After the empty line that ends the headers: where the body comes from.
    void startBody(httpClient_RequestState &state);
    // Header or trailer lines up to the empty line; true when it was reached.
    bool readFieldLines(httpClient_RequestState &state, const receiveResult &received, bool trailers);
    void readChunks(httpClient_RequestState &state, const receiveResult &received, trigger &result);

    resolvedAddress m_addr;
    socketOps::tSOCKET m_sock = socketOps::invalidSocket;
    bool m_connected = false;
    std::string m_errorText;
    // The front one is the request being worked on.
    lockedQueue<requestStatePtr> m_requestQueue;
};

template <class Body>
inline trigger httpClient_Connection::guarded(trigger result, const char *unknownText, Body body)
{
    try {
        body(result);
    } catch (const std::exception &e) {
        fail(result, e.what());
    } catch (...) {
        fail(result, unknownText);
    }
    return result;
}

using httpClient_Machine = refCountedTimeSlicer<httpClient_Connection, trigger>;
using httpClient_ConnectionPtr = refPtr<httpClient_Machine>;
