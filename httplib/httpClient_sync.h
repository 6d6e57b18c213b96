#pragma once
// Blocking HTTP client calls. Each makes a connection of its own for the one
// request, waits for the result and removes the connection again; the forms
// without a runner also make and destroy a runner thread for the call. A
// final failure throws std::runtime_error with its text.
#include "httplib/httpClient_Request.h"
#include "httplib/httpClient_RequestResponseEntry.h"
#include "httplib/httpClient_Runner.h"

#include <map>
#include <string>

using httpClient_headers = std::map<std::string, std::string>;

refPtr<httpClient_RequestResponseEntry> httpClient_syncRequestOn(const refPtr<httpClient_Request> &request,
                                                                 httpClient_Runner &runner);
void httpClient_syncRequestOn(const refPtr<httpClient_Request> &request, httpClient_Runner &runner,
                              std::string &protocol, int &statusCode, httpClient_headers &headers, std::string &body);
void httpClient_syncRequestOn(const refPtr<httpClient_Request> &request, httpClient_Runner &runner, int &statusCode,
                              std::string &body);
void httpClient_syncRequestOn(const refPtr<httpClient_Request> &request, httpClient_Runner &runner,
                              std::string &body);

refPtr<httpClient_RequestResponseEntry> httpClient_syncRequest(const refPtr<httpClient_Request> &request);
void httpClient_syncRequest(const refPtr<httpClient_Request> &request, std::string &protocol, int &statusCode,
                            httpClient_headers &headers, std::string &body);
void httpClient_syncRequest(const refPtr<httpClient_Request> &request, int &statusCode, std::string &body);
void httpClient_syncRequest(const refPtr<httpClient_Request> &request, std::string &body);

// A GET of "http://host[:port][/path]": "Not an http url", "Address is blank",
// then the failures of the request.
void httpClient_getUrl(const std::string &url, int &statusCode, std::string &body);
