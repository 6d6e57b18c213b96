/*
 * Answers header look-ups on a received request and hands the finished response back: respondOK
 * builds the text, and complete signals it through doneEvent and the pipe.
 */
#include "httplib/httpServer_RequestEntry.h"

#include "httplib/httpServer_responses.h"

#include <stdexcept>

bool httpServer_RequestEntry::hasHeader(const std::string &lowerCaseName) const
{
    return headers.count(lowerCaseName) != 0;
}

const std::string &httpServer_RequestEntry::header(const std::string &lowerCaseName) const
{
    // Static because the result is a reference, which must outlive the call when the name is
    // missing.
    static const std::string none;
    const auto found = headers.find(lowerCaseName);
    return found == headers.end() ? none : found->second;
}

void httpServer_RequestEntry::respondOK(const void *data, unsigned length, const std::string &contentType)
{
    response = httpServer_okResponse(contentType, std::string(static_cast<const char *>(data), length));
    complete();
}

void httpServer_RequestEntry::complete()
{
    doneEvent.setEvent();
    m_responsePipe.writeByte();
}

void httpServer_RequestEntry::openResponsePipe()
{
    // An entry whose pipe is open keeps it.
    if (!m_responsePipe.isOpen() && !m_responsePipe.open())
        throw std::runtime_error("httpServer_RequestEntry error creating response pipe");
}
