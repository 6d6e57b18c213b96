// requestCompleteState: a whole request is in the entry; the handler of its
// path (looked up once, on entering) produces the response.
#include "httplib/httpServer_Connection.h"

#include "httplib/httpServer_SocketListener.h"
#include "httplib/httpServer_responses.h"
#include "platform/fileUtil.h"
#include "platform/waitForObjects.h"

#include <stdexcept>

namespace {

const httpServer_Connection::errorStyle requestCompleteStyle{
    "trigger httpServer_Connection::requestCompleteState(const httpServer_Connection::message_t&)", true,
    "Unknown exception"};

} // namespace

// Picks the handler on ENTER and produces the response on RUN. Failures in a handler are caught by
// guarded and end the connection without a response.
trigger httpServer_Connection::requestCompleteState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::ENTER) {
        m_request->response.clear();
        m_request->sentBytes = 0;
        // The handler is a copy, so a change to the table while this request is being answered
        // takes effect only for later requests.
        m_handler = m_listener.handlers().lookup(m_request->path);
        m_request->handlerValue = m_handler.value;
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, requestCompleteStyle, [this](trigger &t) {
        switch (m_handler.kind) {
        case httpServer_Handler::HANDLER_QUEUED:
            dispatchQueued(t);
            return;
        case httpServer_Handler::HANDLER_POLLED:
            // While the function returns false, runAgain stays true and the next slice calls it
            // again without waiting on a descriptor.
            if (m_handler.pollFunction(m_request))
                changeState(&httpServer_Connection::sendResponseState);
            return;
        case httpServer_Handler::HANDLER_FILE:
            answerFromFile();
            break;
        case httpServer_Handler::HANDLER_SOCKET:
            m_handler.socketFunction(m_request, m_socket);
            // The function owns the socket now; the connection just ends.
            m_socket = socketOps::invalidSocket;
            changeState(&httpServer_Connection::closeState);
            return;
        default:
            m_request->response = httpServer_okResponse(m_handler.contentType, m_handler.data);
            break;
        }
        changeState(&httpServer_Connection::sendResponseState);
    });
}

// Runs at least twice per request: the first call queues it, later calls check whether it was
// answered. Between them the connection sleeps on the response pipe.
void httpServer_Connection::dispatchQueued(trigger &result)
{
    result.runAgain = false;
    httpServer_RequestEntry &request = *m_request;
    if (!request.queued) {
        // The pipe must exist before the request is queued, because another thread may answer it
        // at once.
        request.openResponsePipe();
        request.queued = true;
        result.readFds.push_back(request.responsePipeReadFd());
        if (!m_listener.queueRequest(m_request))
            throw std::runtime_error("Request queue is full");
        return;
    }
    // The event decides whether the answer is ready, and the pipe only wakes this thread. The
    // timeout of 0 keeps the runner from blocking; a wake without the event goes back to waiting.
    switch (waitForSingleObject(request.doneEvent, 0)) {
    case 1:
        request.readResponseByte();
        result.runAgain = true;
        changeState(&httpServer_Connection::sendResponseState);
        break;
    case 0:
        result.readFds.push_back(request.responsePipeReadFd());
        break;
    default:
        throw std::runtime_error("Event object abandonded");
    }
}

void httpServer_Connection::answerFromFile()
{
    // A missing, empty or unreadable file is Not Found; the body carries only
    // bytes that were read.
    std::string content;
    // Exceptions are swallowed here so that an unreadable file gives a Not Found response;
    // reaching guarded, they would close the connection instead.
    try {
        if (fileExists(m_handler.data))
            content = readWholeFile(m_handler.data);
    } catch (...) {
        content.clear();
    }
    m_request->response = content.empty() ? httpServer_notFoundResponse()
                                          : httpServer_okResponse(m_handler.contentType, content);
}
