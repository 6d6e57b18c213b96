#pragma once
// The HTTP/1.1 client through which the directory clients (yp1, yp2) talk to
// the directory server. A task: any thread queues requests; the task sends
// them one at a time, strictly in queue order, each on a connection to its
// own host and port, reads the response and hands request and response to
// the subclass (gotResponse). A failed attempt is repeated at once on a new
// connection or after a pause (yprestartwait, one minute by default) until the
// request's attempts (ypmaxretries) are used up; then gotFailure is told and
// the request is dropped.
//
// Threads: only the task's runner thread runs the states, the hooks and the
// destructor and touches the connection, the buffers and the response. Any
// thread may call queueRequest and requestQueueSize. m_queueLock guards the
// queue (and the retryCount of queued requests); it is never held while a
// hook runs, so a subclass may hold its own lock while it queues, never the
// reverse.
#include "core/runnable.h"
#include "platform/mutex.h"
#include "platform/nullLock.h"
#include "platform/pipeDrivenSignal.h"
#include "platform/socketOps.h"
#include "platform/stringUtil.h"
#include "platform/utf8.h"
#include "yp/webClientResponseReader.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class webClient : public runnable {
public:
    using utf8 = uniString::utf8;

    enum { methodGet = 0, methodPost = 1 };

    struct request {
        int method = methodGet;
        utf8 host;
        int port = 80;
        utf8 path = "/";
        textMap variables;           // the GET query or the POST form; key order
        std::vector<uint8_t> body;   // a POST's body; empty: the form encoding of variables
        utf8 contentType;            // for a body that is not the form encoding
        int retryCount = 0;          // failed attempts so far
        bool keepAlive = false;
        int key = 0;                 // the owner's key
        int cmd = 0;                 // the owner's command number
        // A periodic report that a later one makes stale: while the queue is
        // full these go first, oldest first; other requests are never dropped.
        bool droppable = false;

        // Replaces out with the request's bytes.
        void toRequest(std::vector<uint8_t> &out) const;
        // name[=value] pairs joined by "&", percent-encoded; an empty value
        // gives the name alone.
        std::string queryString() const;
    };

    using response = webClientResponse;

    // Thrown by a state or by gotResponse to have the front request tried
    // again at once on a new connection.
    class immediate_retry_exception : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Queued requests beyond which stale reports are dropped.
    static constexpr size_t maxQueuedRequests = 256;

    // logPrefix: "[YP1] " or "[YP2] ". Throws when the wake-up pipe cannot be made.
    explicit webClient(const char *logPrefix);
    ~webClient() override;

    timeSliceResult timeSlice() override;

    // Any thread.
    void queueRequest(const request &r);
    // Queued requests, the one in progress included.
    int requestQueueSize() const;

    // "http://host:port/path", for messages.
    static utf8 requestUrl(const request &r);
    // Replaces host, port and path of r with those of an absolute http://
    // URL; throws std::runtime_error (text starting with prefix) for anything
    // else, other schemes included: this client speaks plain HTTP only, and
    // an authhash must not leave for a place it cannot reach as asked.
    static void parseUrl(const utf8 &location, request &r, const utf8 &prefix);
    // The debug forms of a response.
    static utf8 headersText(const response &resp);
    static utf8 responseText(const response &resp);

protected:
    // A complete response to the front request (status 200).
    virtual void gotResponse(const request &r, const response &resp);
    // Just before each attempt serialises the queued request itself.
    virtual void prepareRequest(request &) {}
    // The request's attempts are used up; it is dropped after this.
    virtual void gotFailure(const request &) {}

    const utf8 m_logPrefix;

private:
    using state_t = timeSliceResult (webClient::*)();

    timeSliceResult state_Idle();
    timeSliceResult state_NextRequest();
    timeSliceResult state_Resolve();
    timeSliceResult state_CreateSocket();
    timeSliceResult state_Connect();
    timeSliceResult state_ConnectWait();
    timeSliceResult state_Send();
    timeSliceResult state_Receive();
    timeSliceResult state_ResponseComplete();
    timeSliceResult state_Wait();

    void startSending(request &front);
    // A failed attempt: a redirect it followed is forgotten. True when there
    // was one, so that the next attempt starts at the request's own place.
    bool forgetRedirect();
    // The response head or the whole response has been read.
    timeSliceResult responseRead();
    timeSliceResult followRedirect();
    timeSliceResult readFailed();
    // Seconds the response may still take (-1: no limit); deadline: the
    // response's overall deadline is the nearer limit.
    int receiveSecondsLeft(time_t now, bool &deadline) const;
    void countFailedAttempt();
    void pvt_selectConnection(const request &r);
    void pvt_rememberConnection();
    void pvt_closeSocket();
    void pvt_cleanup();
    utf8 connectionKey() const;

    std::map<utf8, socketOps::tSOCKET> m_connections;   // open connections by "host:port"
    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
    utf8 m_currentHost;
    std::string m_currentAddress;                        // the current host resolved
    int m_currentPort = 0;
    std::vector<uint8_t> m_outgoing;
    size_t m_sendPosition = 0;
    size_t m_sendRemaining = 0;
    webClientResponseReader m_reader;
    std::vector<uint8_t> m_receiveBuffer;
    time_t m_waitStart = 0;                              // also the time of the last activity
    int m_waitLength = 0;
    state_t m_state;
    state_t m_nextState;
    int m_redirectCount = 0;
    // Where a redirect sent the front request, for its current attempt only;
    // the queued request keeps its own host, port and path.
    std::optional<request> m_redirect;
    time_t m_responseStart = 0;                          // when the request was out; the response's deadline counts from it
    bool m_dropWarned = false;                           // guarded by m_queueLock

    mutable Qel_namespace::mutex m_queueLock;
    std::list<request> m_queue;                          // guarded by m_queueLock
    pipeDrivenSignal<nullLock> m_wakeUp;                 // set and cleared under m_queueLock
};

// A debug text with the values of authhash fields and access keys (XML
// elements and form or query fields) replaced by asterisks.
uniString::utf8 maskDirectorySecrets(const uniString::utf8 &text);
