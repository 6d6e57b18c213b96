/*
 * Turns the settings of one HTTP request into the text that is sent, and hands its results back to
 * a waiting caller. The constructors split the target into url parts and put in default headers;
 * the fields stay public, so serialize() checks them again before joining them. Results come the
 * other way: pushEntry() adds to a list under m_entriesLock and sets m_entryEvent, while
 * waitForResponse() sleeps on that event and takes entries until a final one.
 */
#include "httplib/httpClient_Request.h"

#include "httplib/httpClient_Connection.h"
#include "httplib/httpLibText.h"
#include "platform/stackLock.h"
#include "platform/stringUtil.h"
#include "platform/waitForObjects.h"

#include <stdexcept>

namespace {

// Our own Content-Length line is the only one sent, so the caller's cannot
// contradict it.
bool isContentLength(const std::string &name)
{
    // HTTP header names ignore case but the map's keys do not, so "CONTENT-LENGTH" has to match as
    // well.
    return toLower(name) == "content-length";
}

// The path up to a "?"; the rest becomes the query pairs.
urlComponents urlOf(const std::string &host, int port, const std::string &pathAndQuery)
{
    httpLib::refuseLineBreaks("Request host", host);
    httpLib::refuseLineBreaks("Request path", pathAndQuery);
    const size_t question = pathAndQuery.find('?');
    // Without a "?", question is npos and substr takes the whole text. "/a?b=1" gives the path
    // "/a" and the query text "b=1".
    urlComponents url(host, std::to_string(port), pathAndQuery.substr(0, question));
    if (question != std::string::npos)
        parseQueryString(pathAndQuery.substr(question + 1), url.m_query);
    return url;
}

} // namespace

httpClient_Request::httpClient_Request(const std::string &host, const std::string &path)
    : httpClient_Request(host, 80, "GET", path)
{
}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &path)
    : httpClient_Request(host, port, "GET", path)
{
}

httpClient_Request::httpClient_Request(const std::string &host, int port, const std::string &methodText,
                                       const std::string &path)
    : url(urlOf(host, port, path)), method(methodText)
{
    httpLib::refuseLineBreaks("Request method", method);
    setDefaults(host);
}

httpClient_Request::httpClient_Request(const urlComponents &where, const std::string &methodText)
    : url(where), method(methodText)
{
    checkText();
    setDefaults(uniString::toStdString(where.m_authority.m_host));
}

void httpClient_Request::setDefaults(const std::string &hostText)
{
    headers["Accept"] = "*/*";
    headers["Host"] = hostText;
}

std::string httpClient_Request::host() const
{
    return uniString::toStdString(url.m_authority.m_host);
}

int httpClient_Request::port() const
{
    return toInt(url.m_authority.m_port.c_str());
}

// The body is not checked: its length is sent ahead of it, so line breaks in it cannot end the
// message early.
void httpClient_Request::checkText() const
{
    httpLib::refuseLineBreaks("Request method", method);
    httpLib::refuseLineBreaks("Request host", host());
    httpLib::refuseLineBreaks("Request path", uniString::toStdString(url.m_path));
    for (const auto &[name, value] : url.m_query) {
        httpLib::refuseLineBreaks("Request query", uniString::toStdString(name));
        httpLib::refuseLineBreaks("Request query", uniString::toStdString(value));
    }
    for (const auto &[name, value] : headers) {
        httpLib::refuseLineBreaks("Request header name", name);
        httpLib::refuseLineBreaks("Request header value", value);
    }
}

std::string httpClient_Request::serialize() const
{
    checkText();
    std::string text = method + " " + url.encodedPathAndQuery() + " HTTP/1.1\r\n";
    for (const auto &[name, value] : headers)
        if (!isContentLength(name))
            text += name + ": " + value + "\r\n";
    text += "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

void httpClient_Request::pushEntry(const refPtr<httpClient_RequestResponseEntry> &entry)
{
    stackLock hold(m_entriesLock);
    m_entries.push_back(entry);
    // Set after the entry is in the list, so a woken waiter finds it there.
    m_entryEvent.setEvent();
}

bool httpClient_Request::entriesEmpty()
{
    stackLock hold(m_entriesLock);
    return m_entries.empty();
}

refPtr<httpClient_RequestResponseEntry> httpClient_Request::popEntry()
{
    stackLock hold(m_entriesLock);
    refPtr<httpClient_RequestResponseEntry> front;
    if (!m_entries.empty()) {
        front = m_entries.front();
        m_entries.pop_front();
    }
    return front;
}

void httpClient_Request::waitForResponse(refPtr<httpClient_RequestResponseEntry> &response,
                                         httpClient_Connection &connection)
{
    connection.queueRequest(refPtr<httpClient_Request>(this));
    for (;;) {
        waitForSingleObject(m_entryEvent, -1);
        // The test and the pop lock separately, so only one thread may take entries: a second
        // could empty the list in between and leave response null.
        while (!entriesEmpty()) {
            response = popEntry();
            // Progress entries match neither test and are replaced by the next entry: STATUS,
            // STATUS, RESPONSE returns the third. On ERROR, response still holds the error entry
            // when the exception leaves.
            if (response->type == httpClient_RequestResponseEntry::ERROR)
                throw std::runtime_error(response->text);
            if (response->type == httpClient_RequestResponseEntry::RESPONSE)
                return;
        }
    }
}
