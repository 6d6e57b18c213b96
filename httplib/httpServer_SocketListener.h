#pragma once
// A listening socket of the HTTP server and the connections it accepted. It
// admits or refuses each peer by its allow and deny lists of address
// patterns ("*" stands for a whole part), and drives its connections within
// its own time slices on its runner's thread. Each listener carries its
// handler table and the queue of requests that wait for the application;
// both may be used from any thread.
//
// States: initialState -> acceptWaitState <-> errorState; STOP (sent once by
// the runner when it stops) -> closingState, which finishes once its
// connections have ended.
#include "httplib/fsm.h"
#include "httplib/httpServer_Connection.h"
#include "httplib/httpServer_HandlerTable.h"
#include "httplib/httpServer_Limits.h"
#include "httplib/httpServer_RequestEntry.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/socketOps.h"
#include "platform/utf8.h"

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

using httpServer_addressList = std::list<socketOps::endpoint>;

// Whether the peer's address matches the pattern, part by part; ports take
// no part. An address of other than four parts throws std::runtime_error
// ("Bad address format being tested against white or black list." for the
// peer, "Bad address format in white or black list." for the pattern).
bool httpServer_addressMatches(socketOps::endpoint tested, socketOps::endpoint pattern);

class httpServer_SocketListener {
public:
    using message_t = fsmMessage;
    using state_t = trigger (httpServer_SocketListener::*)(const message_t &);
    static constexpr int STOP = 3;

    httpServer_SocketListener(const socketOps::endpoint &where, const httpServer_addressList &allow,
                              const httpServer_addressList &deny, const httpServer_Limits &limits = {});
    httpServer_SocketListener(int port, const std::string &host, const httpServer_addressList &allow,
                              const httpServer_addressList &deny, const httpServer_Limits &limits = {});
    // Closes the listening socket and every connection's socket.
    ~httpServer_SocketListener();
    httpServer_SocketListener(const httpServer_SocketListener &) = delete;
    httpServer_SocketListener &operator=(const httpServer_SocketListener &) = delete;

    // Creates, binds and opens the non-blocking listening socket; closes it
    // again when a step fails. std::logic_error when one exists.
    void createSocket();
    void closeSocket() noexcept;
    void reopenSocket();
    void setNonblock(bool on);
    void getSockName(socketOps::endpoint &local);

    // A peer is refused when it is denied and not allowed.
    bool isAllowed(const socketOps::endpoint &peer);
    bool isDenied(const socketOps::endpoint &peer);

    const socketOps::endpoint &endpoint() const noexcept { return m_endpoint; }
    const httpServer_Limits &limits() const noexcept { return m_limits; }
    httpServer_HandlerTable &handlers() noexcept { return m_handlers; }
    // Runner thread (or while the listener is on no runner).
    const std::string &errorText() const noexcept { return m_errorText; }

    // Handlers, any thread; a path that has one gets the new one. Content
    // types with CR, LF or NUL throw std::invalid_argument.
    void setQueuedHandler(const std::string &path, int value);
    void setPolledHandler(const std::string &path, httpServer_Handler::pollFunction_t function, int value);
    void setFileHandler(const std::string &path, const std::string &contentType, const uniString::utf8 &fileName);
    void setContentHandler(const std::string &path, const std::string &contentType, const std::string &body);
    void setSocketHandler(const std::string &path, httpServer_Handler::socketFunction_t function, int value);
    void removeHandler(const std::string &path);
    void setDefaultQueuedHandler(int value);
    void setDefaultPolledHandler(httpServer_Handler::pollFunction_t function, int value);
    void setDefaultFileHandler(const std::string &contentType, const std::string &fileName);
    void setDefaultContentHandler(const std::string &contentType, const std::string &body);

    // The queue of requests for the application. requestEvent is set once
    // per queued request (auto-reset): after a wake-up, pop until null.
    // queueRequest is false when the queue is full.
    bool queueRequest(const httpServer_RequestPtr &request);
    httpServer_RequestPtr popRequest();
    bool requestQueueEmpty();
    event &requestEvent() noexcept { return m_requestEvent; }

protected:
    trigger initialState(const message_t &message);
    trigger acceptWaitState(const message_t &message);
    trigger errorState(const message_t &message);
    trigger closingState(const message_t &message);

private:
    void changeState(state_t next) { setStateOf(this, next); }
    // STOP moves to closingState: true when the message was STOP.
    bool closeOnStop(const message_t &message);
    // Slices every connection and gathers their waits into result.
    void pvt_runConnections(trigger &result);
    // Accepts what is waiting (a bounded number); true when more may be.
    bool acceptWaiting();
    void admit(socketOps::tSOCKET accepted, const socketOps::endpoint &peer);
    static httpServer_Handler handlerOf(int kind, int value);
    static httpServer_Handler polledHandler(httpServer_Handler::pollFunction_t function, int value);
    // A file or content handler; refuses a content type with CR, LF or NUL.
    static httpServer_Handler typedHandler(int kind, const std::string &contentType, const std::string &data);

    httpServer_HandlerTable m_handlers;
    socketOps::endpoint m_endpoint;
    const httpServer_Limits m_limits;
    socketOps::tSOCKET m_socket = socketOps::invalidSocket;
    std::string m_errorText;
    uint32_t m_retryAtMs = 0;                 // errorState: next attempt to reopen
    bool m_retryPending = false;

    // Fixed at construction, so any thread may read them without a lock.
    const httpServer_addressList m_allowList;
    const httpServer_addressList m_denyList;

    Qel_namespace::mutex m_queueLock;
    std::deque<httpServer_RequestPtr> m_pendingRequests;   // guarded by m_queueLock
    event m_requestEvent{false};

    std::vector<httpServer_ConnectionPtr> m_connections;  // runner thread
};

using httpServer_ListenerMachine = refCountedTimeSlicer<httpServer_SocketListener, trigger>;
using httpServer_ListenerPtr = refPtr<httpServer_ListenerMachine>;
