/*
 * Assembles each response as one string, with Content-Length counted in bytes from the very text
 * appended after it.
 */
#include "httplib/httpServer_responses.h"

#include "httplib/httpLibText.h"

std::string httpServer_notFoundResponse()
{
    const std::string page = httpServer_notFoundBody;
    return std::string(httpServer_notFoundStatus) + "Content-Type:text/html\r\nContent-Length:"
           + std::to_string(page.size()) + "\r\n\r\n" + page;
}

std::string httpServer_okResponse(const std::string &contentType, const std::string &body)
{
    // A CR or LF here would end the header early and start another.
    httpLib::refuseLineBreaks("Content type", contentType);
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" + std::to_string(body.size())
           + "\r\n\r\n" + body;
}
