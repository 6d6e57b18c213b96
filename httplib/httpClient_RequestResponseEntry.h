#pragma once
// One result of a client request: a progress text, a final error, or the
// response itself.
#include "httplib/refCount.h"

#include <map>
#include <string>

class httpClient_RequestResponseEntry : public refCountBaseMT {
public:
    static constexpr int STATUS = 0;
    static constexpr int ERROR = 1;
    static constexpr int RESPONSE = 2;

    int type = STATUS;
    std::string text;       // status or error text; the reason phrase of a response
    std::string protocol;   // first word of the status line ("HTTP/1.1")
    int statusCode = 0;
    std::map<std::string, std::string> headers;   // header fields and trailers, names as received
    std::string body;
};
