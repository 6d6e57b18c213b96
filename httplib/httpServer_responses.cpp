#include "httplib/httpServer_responses.h"

#include "httplib/httpLibText.h"

const std::string httpServer_notFoundStatus = "HTTP/1.0 404 Resource Not Found\r\n";
const std::string httpServer_notFoundBody =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Quiblo)</BODY></HTML>";

std::string httpServer_notFoundResponse()
{
    return httpServer_notFoundStatus + "Content-Type:text/html\r\nContent-Length:"
           + std::to_string(httpServer_notFoundBody.size()) + "\r\n\r\n" + httpServer_notFoundBody;
}

std::string httpServer_okResponse(const std::string &contentType, const std::string &body)
{
    httpLib::refuseLineBreaks("Content type", contentType);
    return "HTTP/1.1 200 OK\r\nContent-Type:" + contentType + "\r\nContent-Length:" + std::to_string(body.size())
           + "\r\n\r\n" + body;
}
