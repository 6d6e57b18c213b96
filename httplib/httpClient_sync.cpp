/*
 * Makes blocking calls out of the asynchronous client. Every form ends in the first
 * httpClient_syncRequestOn, which gives the request a new connection on a runner, waits for the
 * final entry and takes the connection off again. The other forms copy fields out of that entry,
 * and those without a runner keep a local one for the length of the call.
 */
#include "httplib/httpClient_sync.h"

#include "platform/stringUtil.h"

#include <stdexcept>

// Must not be called on the runner's own thread, for instance from a callback: that thread would
// be waiting for results that only it can deliver.
refPtr<httpClient_RequestResponseEntry> httpClient_syncRequestOn(const refPtr<httpClient_Request> &request,
                                                                 httpClient_Runner &runner)
{
    const resolvedAddress where(request->host(), request->port());
    const httpClient_ConnectionPtr connection = runner.newConnection(where);
    refPtr<httpClient_RequestResponseEntry> response;
    try {
        request->waitForResponse(response, *connection);
    } catch (...) {
        // A failed request must give up its connection too, so it is removed before the error
        // passes on.
        runner.removeConnection(connection);
        throw;
    }
    runner.removeConnection(connection);
    return response;
}

void httpClient_syncRequestOn(const refPtr<httpClient_Request> &request, httpClient_Runner &runner,
                              std::string &protocol, int &statusCode, httpClient_headers &headers, std::string &body)
{
    const refPtr<httpClient_RequestResponseEntry> response = httpClient_syncRequestOn(request, runner);
    // Written only once the request has succeeded; after an exception the caller's variables are
    // unchanged.
    protocol = response->protocol;
    statusCode = response->statusCode;
    headers = response->headers;
    body = response->body;
}

void httpClient_syncRequestOn(const refPtr<httpClient_Request> &request, httpClient_Runner &runner, int &statusCode,
                              std::string &body)
{
    const refPtr<httpClient_RequestResponseEntry> response = httpClient_syncRequestOn(request, runner);
    statusCode = response->statusCode;
    body = response->body;
}

void httpClient_syncRequestOn(const refPtr<httpClient_Request> &request, httpClient_Runner &runner,
                              std::string &body)
{
    body = httpClient_syncRequestOn(request, runner)->body;
}

refPtr<httpClient_RequestResponseEntry> httpClient_syncRequest(const refPtr<httpClient_Request> &request)
{
    // Its destructor joins the thread on return and on an exception alike. The returned entry is
    // counted, so it outlives the runner.
    httpClient_Runner runner;
    return httpClient_syncRequestOn(request, runner);
}

void httpClient_syncRequest(const refPtr<httpClient_Request> &request, std::string &protocol, int &statusCode,
                            httpClient_headers &headers, std::string &body)
{
    httpClient_Runner runner;
    httpClient_syncRequestOn(request, runner, protocol, statusCode, headers, body);
}

void httpClient_syncRequest(const refPtr<httpClient_Request> &request, int &statusCode, std::string &body)
{
    httpClient_Runner runner;
    httpClient_syncRequestOn(request, runner, statusCode, body);
}

void httpClient_syncRequest(const refPtr<httpClient_Request> &request, std::string &body)
{
    httpClient_Runner runner;
    httpClient_syncRequestOn(request, runner, body);
}

void httpClient_getUrl(const std::string &url, int &statusCode, std::string &body)
{
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0)
        throw std::runtime_error("Not an http url");
    std::string rest = url.substr(scheme.size());
    if (rest.find('/') == std::string::npos)
        rest += "/";
    // "host:8080/a?x=1" gives the host "host", the port 8080 and the path "/a?x=1"; the colon is
    // sought before the slash only.
    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string path = rest.substr(slash);
    int port = 80;
    const size_t colon = host.find(':');
    if (colon != std::string::npos) {
        port = toInt(host.substr(colon + 1).c_str());
        host = host.substr(0, colon);
    }
    if (host.empty())
        throw std::runtime_error("Address is blank");
    httpClient_syncRequest(refPtr<httpClient_Request>(new httpClient_Request(host, port, path)), statusCode, body);
}
