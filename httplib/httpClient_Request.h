#pragma once
// A request of the asynchronous HTTP client. The caller builds it, may change
// the public settings until it is queued, and then leaves it alone: the
// runner thread reads it while it works. Results queued by the default
// callbacks arrive in the request's entry list (popEntry), one entryEvent
// per entry.
#include "httplib/httpClient_RequestResponseEntry.h"
#include "httplib/refCount.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/urlComponents.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

class httpClient_Connection;

class httpClient_Request : public refCountBaseMT {
public:
    // A path with a "?" carries its query: the text after it is sent as the
    // request's query. Host, path and method with CR, LF or NUL throw
    // std::invalid_argument.
    httpClient_Request(const std::string &host, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &path);
    httpClient_Request(const std::string &host, int port, const std::string &method, const std::string &path);
    httpClient_Request(const urlComponents &where, const std::string &method);

    std::string host() const;
    int port() const;

    // The request text: request line, headers in name order, our own
    // Content-Length line, the empty line and the body.
    std::string serialize() const;
    // std::invalid_argument when the method, path, query or a header holds
    // CR, LF or NUL; checked again whenever the request is queued.
    void checkText() const;

    void pushEntry(const refPtr<httpClient_RequestResponseEntry> &entry);
    bool entriesEmpty();
    // The oldest entry, or a null refPtr.
    refPtr<httpClient_RequestResponseEntry> popEntry();

    // Queues this request on the connection and waits for its final result:
    // the response, or std::runtime_error with the final error text.
    void waitForResponse(refPtr<httpClient_RequestResponseEntry> &response, httpClient_Connection &connection);

    urlComponents url;
    std::string method = "GET";
    int maxAttempts = 1;
    int timeoutMs = 30000;                  // 0: no time-out
    std::map<std::string, std::string> headers;
    std::string body;
    // A response larger than this (status line, headers and body) fails.
    int64_t maxResponseBytes = int64_t(16) << 20;

private:
    void setDefaults(const std::string &hostText);

    Qel_namespace::mutex m_entriesLock;
    std::deque<refPtr<httpClient_RequestResponseEntry>> m_entries;   // guarded by m_entriesLock
    event m_entryEvent{false};
};
