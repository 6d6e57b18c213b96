#pragma once
// One accepted server connection: reads a request (request line, header
// lines, a body by length or in chunks with trailers) into a fresh request
// entry, has it answered by its listener's handler, sends the response and
// then waits for the next request or closes (the keep-alive rule). Every
// failure ends the connection with nothing sent. Runs on the thread of the
// runner that holds its listener.
//
// States: initialState -> readRequestLineState -> readHeaderLineState ->
// readBodyState | readBodyChunkedState -> readBodyChunkedSizeState <->
// readBodyChunkedContentState, -> readBodyChunkedTrailersState ->
// requestCompleteState -> sendResponseState -> readRequestLineState |
// closeState; any failure -> errorState -> closeState (finished).
#include "httplib/fsm.h"
#include "httplib/httpServer_Handler.h"
#include "httplib/httpServer_RequestEntry.h"
#include "platform/socketOps.h"

#include <cstdint>
#include <string>

class httpServer_SocketListener;

class httpServer_Connection {
public:
    using message_t = fsmMessage;
    using state_t = trigger (httpServer_Connection::*)(const message_t &);

    // How a state words the failures it catches.
    struct errorStyle {
        const char *stateText;
        bool withStateText;        // state text, " - ", what(); else what() alone
        const char *unknownSuffix; // after state text and " - "
    };

    // Takes the socket and makes it non-blocking; an invalid one throws
    // std::logic_error.
    httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener &listener);
    ~httpServer_Connection();
    httpServer_Connection(const httpServer_Connection &) = delete;
    httpServer_Connection &operator=(const httpServer_Connection &) = delete;

    void closeSocket() noexcept;
    // The listener is closing: end once back at the start of a request.
    void setClosing() noexcept { m_closing = true; }

    socketOps::tSOCKET socketFd() const noexcept { return m_socket; }
    // Bytes received and still held (parsed or not).
    size_t bufferedBytes() const noexcept { return m_inBuffer.size(); }
    const std::string &errorText() const noexcept { return m_errorText; }

protected:
    trigger initialState(const message_t &message);
    trigger readRequestLineState(const message_t &message);
    trigger readHeaderLineState(const message_t &message);
    trigger readBodyState(const message_t &message);
    trigger readBodyChunkedState(const message_t &message);
    trigger readBodyChunkedSizeState(const message_t &message);
    trigger readBodyChunkedContentState(const message_t &message);
    trigger readBodyChunkedTrailersState(const message_t &message);
    trigger requestCompleteState(const message_t &message);
    trigger sendResponseState(const message_t &message);
    trigger errorState(const message_t &message);
    trigger closeState(const message_t &message);

private:
    struct receiveResult {
        bool error = false;
        int errorCode = 0;
        bool closed = false;
    };

    void changeState(state_t next) { setStateOf(this, next); }
    template <class Body>
    trigger guarded(trigger result, const errorStyle &style, Body body);
    void fail(trigger &result, const std::string &text);

    // One receive of at most 32 KiB into inBuffer.
    receiveResult pvt_receive();
    // The index of the "\r" that ends the next line, or npos; a receive
    // error or a close before a whole line throws.
    size_t pvt_readLine(const receiveResult &received);
    // The next whole line: from what is buffered, else after one receive
    // (at most one per slice: received tells whether it happened). Nothing
    // is read ahead while a line is buffered, so a peer that pipelines
    // requests cannot make the buffer grow.
    size_t nextLine(bool &received);
    // Ends the connection when the peer has been silent for too long;
    // otherwise bounds the wait so the time-out is noticed.
    void checkIdle(trigger &result);
    size_t unparsed() const noexcept { return m_inBuffer.size() - m_parsePos; }
    // Counts chunk framing against its limit ("Request too large" beyond).
    void addFraming(size_t bytes);

    void parseRequestLine(size_t lineEnd);
    // Header or trailer lines up to the empty line; true when it was reached.
    bool readFieldLines(bool trailers);
    void startBody();
    void dispatchQueued(trigger &result);
    void answerFromFile();
    bool keepAlive() const;

    socketOps::tSOCKET m_socket;
    std::string m_errorText;
    std::string m_inBuffer;
    size_t m_parsePos = 0;
    httpServer_RequestPtr m_request;
    httpServer_Handler m_handler;
    httpServer_SocketListener &m_listener;
    bool m_closing = false;
    size_t m_fieldStart = 0;       // where the current header or trailer block began
    int64_t m_framingBytes = 0;    // chunk framing read for the current body
    size_t m_sendLength = 0;       // how much of the response goes out (a HEAD answer stops after the head)
    uint32_t m_lastActivityMs;
};

template <class Body>
inline trigger httpServer_Connection::guarded(trigger result, const errorStyle &style, Body body)
{
    try {
        body(result);
    } catch (const std::exception &e) {
        fail(result, style.withStateText ? std::string(style.stateText) + " - " + e.what() : std::string(e.what()));
    } catch (...) {
        fail(result, std::string(style.stateText) + " - " + style.unknownSuffix);
    }
    return result;
}

using httpServer_ConnectionMachine = refCountedTimeSlicer<httpServer_Connection, trigger>;
using httpServer_ConnectionPtr = refPtr<httpServer_ConnectionMachine>;
