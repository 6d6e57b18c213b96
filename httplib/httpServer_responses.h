#pragma once
// The server's fixed responses: the Not Found page and the 200 response.
#include <string>

// Constant-initialised, so even static objects of other files may use them.
inline constexpr char httpServer_notFoundStatus[] = "HTTP/1.0 404 Resource Not Found\r\n";
inline constexpr char httpServer_notFoundBody[] =
    "<HTML><HEAD><title>Not Found</title></HEAD><BODY>Resource Not Found (Quiblo)</BODY></HTML>";

// The 404 status line, Content-Type text/html, the page's length and the page.
std::string httpServer_notFoundResponse();
// "HTTP/1.1 200 OK", Content-Type and Content-Length (no space after the
// colons), the empty line and the body. A content type with CR, LF or NUL
// throws std::invalid_argument.
std::string httpServer_okResponse(const std::string &contentType, const std::string &body);
