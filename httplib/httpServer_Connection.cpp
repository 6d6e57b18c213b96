/*
 * Runs one server connection as a state machine: each state handles one slice, then returns a
 * trigger naming what to wait for, whether to run again at once and whether it is finished. ENTER
 * messages reset a state's data; RUN messages do its work inside guarded, which turns exceptions
 * into the error state. Received bytes collect in m_inBuffer, and m_parsePos marks how far they
 * were consumed, so a half-received request resumes where it stopped. The parsed parts go into
 * m_request, whose response is finally sent from sentBytes up to m_sendLength.
 */
#include "httplib/httpServer_Connection.h"

#include "httplib/httpLibText.h"
#include "httplib/httpServer_SocketListener.h"
#include "platform/stringUtil.h"
#include "platform/urlComponents.h"

#include <cerrno>
#include <stdexcept>
#include <sys/socket.h>

namespace {

// The name must be a string literal, because the text is built by joining adjacent literals at
// compile time.
#define STATE_TEXT(name) "trigger httpServer_Connection::" name "(const httpServer_Connection::message_t&)"

const char *const badRequest = "Badly formed http request";
const char *const prematureEnd = "Premature end of stream";

// Call this only below a guarded body: guarded catches the exception and moves the connection to
// errorState. A throw outside it would leave the state function itself.
[[noreturn]] void failWith(const std::string &text)
{
    throw std::runtime_error(text);
}

// These errno values mean that nothing moved this time, not that the connection broke. Callers go
// back to waiting, still subject to the idle limit.
bool inProgress(int err)
{
    return socketOps::wouldBlock(err) || err == EINPROGRESS || err == EINTR;
}

// The status code of a response text ("HTTP/1.1 204 ..."), 0 when it has none.
int statusOf(const std::string &response)
{
    const size_t space = response.find(' ');
    return space == std::string::npos ? 0 : toInt(response.c_str() + space + 1);
}

// How much of the response goes out: all of it, or only its head when the
// request or the status allows no body.
size_t sendLength(const std::string &response, const std::string &method)
{
    if (httpLib::responseHasBody(method, statusOf(response)))
        return response.size();
    // The blank line belongs to the head, hence the 4 bytes added: a head whose "\r\n\r\n" starts
    // at index 50 sends 54 bytes. A response without that separator goes out whole.
    const size_t headEnd = response.find("\r\n\r\n");
    return headEnd == std::string::npos ? response.size() : headEnd + 4;
}

// With true, a caught "Idle timeout" is stored behind the state text and " - "; with false, as for
// bodyStyle, the stored text is just "Idle timeout".
const httpServer_Connection::errorStyle requestLineStyle{STATE_TEXT("readRequestLineState"), true, "Unknown exception"};
const httpServer_Connection::errorStyle headerLineStyle{STATE_TEXT("readHeaderLineState"), true, "Unknown exception"};
const httpServer_Connection::errorStyle bodyStyle{STATE_TEXT("readBodyState"), false, " - Unknown exception"};
const httpServer_Connection::errorStyle chunkSizeStyle{STATE_TEXT("readBodyChunkedSizeState"), false,
                                                       " - Unknown exception."};
const httpServer_Connection::errorStyle chunkContentStyle{STATE_TEXT("readBodyChunkedContentState"), false,
                                                          " - Unknown exception."};
const httpServer_Connection::errorStyle trailersStyle{STATE_TEXT("readBodyChunkedTrailersState"), true,
                                                      "Unknown exception"};
const httpServer_Connection::errorStyle sendResponseStyle{STATE_TEXT("sendResponseState"), true, "Unknown exception"};

} // namespace

// The idle clock starts here, so a peer that connects and sends nothing is timed from
// construction.
httpServer_Connection::httpServer_Connection(socketOps::tSOCKET socket, httpServer_SocketListener &listener)
    : m_socket(socket), m_listener(listener), m_lastActivityMs(httpLib::msClock())
{
    if (m_socket == socketOps::invalidSocket)
        throw std::logic_error("httpServer_Connection::httpServer_Connection(socketOps::tSOCKET, "
                               "httpServer_SocketListener&) - Attempt to set nonblocking on invalid socket");
    socketOps::setNonblockTHROW(m_socket, true);
}

httpServer_Connection::~httpServer_Connection()
{
    closeSocket();
}

// Marking the socket invalid makes repeated calls harmless: closeState closes it and the
// destructor calls this again. Without the mark the second call could close an unrelated
// descriptor that had been given the same number.
void httpServer_Connection::closeSocket() noexcept
{
    if (m_socket == socketOps::invalidSocket)
        return;
    socketOps::setNonblock(m_socket, false);
    socketOps::closeTCPSocket(m_socket);
    m_socket = socketOps::invalidSocket;
}

void httpServer_Connection::fail(trigger &result, const std::string &text)
{
    // Starting from a fresh trigger drops the descriptors and wait bound the failed state had
    // gathered, so errorState runs at once instead of waiting for a socket that may stay silent.
    result = trigger();
    result.runAgain = true;
    m_errorText = text;
    changeState(&httpServer_Connection::errorState);
}

// Reports one of three outcomes: bytes appended, peer closed, or an error. When the socket merely
// has nothing to give, both flags stay false and the caller sees an unchanged buffer.
httpServer_Connection::receiveResult httpServer_Connection::pvt_receive()
{
    receiveResult result;
    char chunk[32768];
    const ssize_t count = recv(m_socket, chunk, sizeof(chunk), 0);
    if (count > 0) {
        m_inBuffer.append(chunk, static_cast<size_t>(count));
        m_lastActivityMs = httpLib::msClock();
    } else if (count == 0) {
        result.closed = true;
    } else {
        // errno is copied before any other call can overwrite it.
        result.errorCode = errno;
        result.error = !inProgress(result.errorCode);
    }
    return result;
}

// An error is thrown before the buffer is searched, but a close counts only when no whole line is
// left, so a complete last line is still returned.
size_t httpServer_Connection::pvt_readLine(const receiveResult &received)
{
    if (received.error)
        failWith(socketOps::errMsg(received.errorCode));
    const size_t lineEnd = unparsed() ? m_inBuffer.find("\r\n", m_parsePos) : std::string::npos;
    if (lineEnd == std::string::npos && received.closed)
        failWith(prematureEnd);
    return lineEnd;
}

// Once received is true, npos means that this slice has done its one receive and the caller should
// wait. Loops such as readFieldLines share one flag across all their calls for that reason.
size_t httpServer_Connection::nextLine(bool &received)
{
    const size_t buffered = unparsed() ? m_inBuffer.find("\r\n", m_parsePos) : std::string::npos;
    if (buffered != std::string::npos || received)
        return buffered;
    received = true;
    return pvt_readLine(pvt_receive());
}

// Throws at the limit, so it belongs inside a guarded body. With a limit of 30000 ms and 29000 ms
// of silence, the wait is bounded to 1000 ms. A limit of 0 turns the check off.
void httpServer_Connection::checkIdle(trigger &result)
{
    const unsigned limit = m_listener.limits().idleTimeoutMs;
    if (limit == 0)
        return;
    const uint32_t idle = httpLib::msSince(m_lastActivityMs, httpLib::msClock());
    if (idle >= limit)
        failWith("Idle timeout");
    result.boundWait(static_cast<int>(limit - idle));
}

// The body limit counts only chunk contents. A chunk of one byte, "1\r\nx\r\n", brings 5 bytes of
// framing with it, so framing needs its own running total.
void httpServer_Connection::addFraming(size_t bytes)
{
    m_framingBytes += static_cast<int64_t>(bytes);
    if (m_framingBytes > m_listener.limits().maxFramingBytes)
        failWith("Request too large");
}

// ENTER only asks for another slice; the first RUN moves on to reading.
trigger httpServer_Connection::initialState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::RUN)
        changeState(&httpServer_Connection::readRequestLineState);
    return result;
}

trigger httpServer_Connection::readRequestLineState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_socket);
    // A closing connection ends here only between requests. After a request m_parsePos is still
    // above 0, so ENTER runs first and resets it, and the following RUN finishes. Bytes of a
    // request line not yet parsed do not hold this up. The socket is then closed by the
    // destructor, as closeState is not visited.
    if (m_closing && m_parsePos == 0) {
        result.finished = true;
        return result;
    }
    if (message.value == message_t::ENTER) {
        result.runAgain = true;
        // Each request gets a new entry rather than a cleared one, because the old entry may still
        // be held through a reference by whoever answered it.
        m_request = httpServer_RequestPtr(new httpServer_RequestEntry);
        socketOps::getPeerName(m_socket, m_request->peerAddress, m_request->peerPort);
        // What the peer sent beyond the last request is its next request.
        m_inBuffer.erase(0, m_parsePos);
        // The reset has to follow the erase, which needs the old position. With 120 bytes buffered
        // and 80 consumed, the remaining 40 now start at index 0.
        m_parsePos = 0;
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, requestLineStyle, [this](trigger &t) {
        bool received = false;
        const size_t lineEnd = nextLine(received);
        // An unfinished line is measured by everything buffered after m_parsePos, so a peer that
        // never sends "\r\n" still runs into the limit.
        const size_t lineLength = (lineEnd == std::string::npos ? m_inBuffer.size() : lineEnd) - m_parsePos;
        if (lineLength > m_listener.limits().maxRequestLine)
            failWith("Request line too long");
        if (lineEnd == std::string::npos) {
            checkIdle(t);
            return;
        }
        t.runAgain = true;
        parseRequestLine(lineEnd);
        changeState(&httpServer_Connection::readHeaderLineState);
    });
}

// Splits the line at its first two spaces. For "GET /a HTTP/1.1" starting at 0, the spaces are at
// 3 and 6 and lineEnd is 15: the method is "GET", the uri "/a", the version the 8 characters from
// 7, and m_parsePos ends at 17, past the "\r\n".
void httpServer_Connection::parseRequestLine(size_t lineEnd)
{
    httpServer_RequestEntry &request = *m_request;
    size_t space = m_inBuffer.find(' ', m_parsePos);
    // The search covers the whole buffer, so a space found beyond lineEnd belongs to later data
    // and means that this line has too few parts.
    if (space == std::string::npos || space > lineEnd)
        failWith(badRequest);
    request.method = m_inBuffer.substr(m_parsePos, space - m_parsePos);
    m_parsePos = space + 1;
    space = m_inBuffer.find(' ', m_parsePos);
    if (space == std::string::npos || space > lineEnd)
        failWith(badRequest);
    request.uri = m_inBuffer.substr(m_parsePos, space - m_parsePos);
    m_parsePos = space + 1;
    request.version = m_inBuffer.substr(m_parsePos, lineEnd - m_parsePos);
    m_parsePos = lineEnd + 2;

    const std::string &uri = request.uri;
    if (uri.empty())
        failWith("Badly formed http request. Request URI empty");
    if (uri[0] == '/') {
        request.path = uri;
    } else {
        const size_t scheme = uri.find("://");
        if (scheme == std::string::npos)
            failWith("Badly formed http request. Absolute URI missing protocol specifier.");
        if (scheme + 3 == uri.size())
            failWith("Badly formed http request. URI has no host after protocol specifier");
        const size_t slash = uri.find('/', scheme + 3);
        if (slash == std::string::npos)
            failWith("Badly formed http request. There is no path.");
        request.path = uri.substr(slash);
    }
    request.query.clear();
    // The query is cut off because handlers are looked up by path alone: "/a?x=1" gives the path
    // "/a" and passes "x=1" to the parser. A bare trailing "?" is removed and leaves the query
    // empty.
    const size_t question = request.path.find('?');
    if (question != std::string::npos) {
        if (question + 1 < request.path.size())
            parseQueryString(request.path.substr(question + 1), request.query);
        request.path.erase(question);
    }
}

// Can be called again after a false result: m_parsePos advances only over whole lines, so the next
// slice goes on with the line that was incomplete.
bool httpServer_Connection::readFieldLines(bool trailers)
{
    bool received = false;
    const size_t maxBytes = m_listener.limits().maxHeaderBytes;
    std::map<std::string, std::string> &headers = m_request->headers;
    for (;;) {
        const size_t lineEnd = nextLine(received);
        // The size is taken from m_fieldStart, not from the current line, so the limit covers the
        // whole block, including an unfinished last line.
        if ((lineEnd == std::string::npos ? m_inBuffer.size() : lineEnd) - m_fieldStart > maxBytes)
            failWith("Header block too large");
        if (lineEnd == std::string::npos)
            return false;
        if (lineEnd == m_parsePos) {
            m_parsePos += 2;
            return true;
        }
        std::string name;
        std::string value;
        if (!httpLib::splitHeaderLine(m_inBuffer, m_parsePos, lineEnd, name, value))
            failWith(badRequest);
        // Names are stored in lower case, which is what lookups such as
        // hasHeader("content-length") rely on. A repeated header keeps its last value, a repeated
        // trailer its first.
        name = toLower(name);
        // A trailer never replaces a field the headers already gave.
        if (!trailers)
            headers[name] = value;
        else
            headers.emplace(name, value);
        m_parsePos = lineEnd + 2;
    }
}

trigger httpServer_Connection::readHeaderLineState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_socket);
    if (message.value == message_t::ENTER) {
        result.runAgain = true;
        m_request->headers.clear();
        m_fieldStart = m_parsePos;
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, headerLineStyle, [this](trigger &t) {
        if (!readFieldLines(false)) {
            checkIdle(t);
            return;
        }
        t.runAgain = true;
        startBody();
    });
}

// Chooses how the body is read. Chunked encoding is tested first and returns, so a Content-Length
// sent with it is not used; "identity" falls through to the length rule.
void httpServer_Connection::startBody()
{
    if (m_request->hasHeader("transfer-encoding")) {
        const std::string &encoding = m_request->header("transfer-encoding");
        if (toLower(encoding) == "chunked") {
            changeState(&httpServer_Connection::readBodyChunkedState);
            return;
        }
        if (toLower(encoding) != "identity")
            failWith("Unsupported transfer encoding (" + encoding + ")");
    }
    // Without a length a request has no body.
    m_request->contentLength = 0;
    if (m_request->hasHeader("content-length")
        && !httpLib::parseDecimalLength(m_request->header("content-length"), m_listener.limits().maxBodyBytes,
                                        m_request->contentLength))
        failWith(badRequest);
    changeState(&httpServer_Connection::readBodyState);
}

trigger httpServer_Connection::readBodyState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_socket);
    if (message.value == message_t::ENTER) {
        result.runAgain = true;
        m_request->body.clear();
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, bodyStyle, [this](trigger &t) {
        const size_t length = static_cast<size_t>(m_request->contentLength);
        // Nothing to wait for: do not read ahead into the next request.
        const receiveResult received = unparsed() < length ? pvt_receive() : receiveResult();
        if (unparsed() >= length) {
            m_request->body = m_inBuffer.substr(m_parsePos, length);
            m_parsePos += length;
            t.runAgain = true;
            changeState(&httpServer_Connection::requestCompleteState);
            return;
        }
        if (received.error)
            failWith(socketOps::errMsg(received.errorCode));
        if (received.closed)
            failWith("Premature socket close");
        checkIdle(t);
    });
}

// The body and the framing count are reset here, once per request, because the size state is
// entered again for every chunk and would wipe what earlier chunks added.
trigger httpServer_Connection::readBodyChunkedState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::ENTER) {
        m_request->body.clear();
        m_framingBytes = 0;
    } else if (message.value == message_t::RUN) {
        changeState(&httpServer_Connection::readBodyChunkedSizeState);
    }
    return result;
}

trigger httpServer_Connection::readBodyChunkedSizeState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_socket);
    if (message.value == message_t::ENTER) {
        result.runAgain = true;
        m_request->contentLength = 0;
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, chunkSizeStyle, [this](trigger &t) {
        bool received = false;
        const size_t lineEnd = nextLine(received);
        const size_t lineLength = (lineEnd == std::string::npos ? m_inBuffer.size() : lineEnd) - m_parsePos;
        if (lineLength > m_listener.limits().maxRequestLine)
            failWith("Chunk size line too long");
        if (lineEnd == std::string::npos) {
            checkIdle(t);
            return;
        }
        const std::string sizeText = httpLib::chunkSizeText(m_inBuffer, m_parsePos, lineEnd);
        // The limit applies to the sum of the chunks: with maxBodyBytes at 1000 and 900 bytes
        // already in the body, this chunk is given a limit of 100.
        const int64_t room = m_listener.limits().maxBodyBytes - static_cast<int64_t>(m_request->body.size());
        if (!httpLib::parseHexLength(sizeText, room, m_request->contentLength))
            failWith(badRequest);
        // Counted before m_parsePos moves, since the difference is the length of the size line:
        // "1a\r\n" counts as 4.
        addFraming(lineEnd + 2 - m_parsePos);
        m_parsePos = lineEnd + 2;
        // Consumed bytes are dropped after each step so that a long chunked body is not held
        // twice. No other saved position is upset, as m_fieldStart is set anew on entering the
        // trailers.
        httpLib::discardParsed(m_inBuffer, m_parsePos);
        t.runAgain = true;
        if (m_request->contentLength == 0)
            changeState(&httpServer_Connection::readBodyChunkedTrailersState);
        else
            changeState(&httpServer_Connection::readBodyChunkedContentState);
    });
}

trigger httpServer_Connection::readBodyChunkedContentState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_socket);
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, chunkContentStyle, [this](trigger &t) {
        const size_t length = static_cast<size_t>(m_request->contentLength);
        // Bytes already here count before a close is believed.
        const receiveResult received = unparsed() < length + 2 ? pvt_receive() : receiveResult();
        // The 2 extra bytes are the "\r\n" that closes the chunk. Waiting for them too lets the
        // comparison below look at complete data.
        if (unparsed() < length + 2) {
            if (received.closed)
                failWith(prematureEnd);
            if (received.error)
                failWith(socketOps::errMsg(received.errorCode));
            checkIdle(t);
            return;
        }
        if (m_inBuffer.compare(m_parsePos + length, 2, "\r\n") != 0)
            failWith(badRequest);
        m_request->body.append(m_inBuffer, m_parsePos, length);
        addFraming(2);
        m_parsePos += length + 2;
        httpLib::discardParsed(m_inBuffer, m_parsePos);
        t.runAgain = true;
        changeState(&httpServer_Connection::readBodyChunkedSizeState);
    });
}

trigger httpServer_Connection::readBodyChunkedTrailersState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_socket);
    if (message.value == message_t::ENTER) {
        m_fieldStart = m_parsePos;
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, trailersStyle, [this](trigger &t) {
        if (!readFieldLines(true)) {
            checkIdle(t);
            return;
        }
        t.runAgain = true;
        changeState(&httpServer_Connection::requestCompleteState);
    });
}

// The Connection value must match as a whole, ignoring case. An explicit "keep-alive" wins even
// for HTTP/1.0; otherwise 1.0 closes, and other versions stay open unless told "close".
bool httpServer_Connection::keepAlive() const
{
    const bool saysConnection = m_request->hasHeader("connection");
    const std::string connection = toLower(m_request->header("connection"));
    if (saysConnection && connection == "keep-alive")
        return true;
    if (m_request->version == "HTTP/1.0")
        return false;
    return !(saysConnection && connection == "close");
}

trigger httpServer_Connection::sendResponseState(const message_t &message)
{
    trigger result;
    result.writeFds.push_back(m_socket);
    if (message.value == message_t::ENTER) {
        result.runAgain = true;
        m_request->sentBytes = 0;
        // Fixed on entry, when the response is complete; a response changed later would no longer
        // fit this length.
        m_sendLength = sendLength(m_request->response, m_request->method);
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, sendResponseStyle, [this](trigger &t) {
        httpServer_RequestEntry &request = *m_request;
        if (request.sentBytes < m_sendLength) {
            const size_t rest = m_sendLength - request.sentBytes;
            // MSG_NOSIGNAL makes a send to a peer that has gone return an error instead of raising
            // SIGPIPE, which by default ends the process.
            const ssize_t sent = send(m_socket, request.response.data() + request.sentBytes, rest, MSG_NOSIGNAL);
            if (sent == -1) {
                const int err = errno;
                if (!inProgress(err))
                    failWith(socketOps::errMsg(err));
                checkIdle(t);
                return;
            }
            if (static_cast<size_t>(sent) > rest)
                failWith("Impossible socket send() error");
            // A partial send is normal: of 1000 bytes, 600 may go now and the other 400 once the
            // socket is writable again. The state is left in a later slice, when nothing remains.
            request.sentBytes += static_cast<size_t>(sent);
            m_lastActivityMs = httpLib::msClock();
            return;
        }
        t.runAgain = true;
        if (keepAlive())
            changeState(&httpServer_Connection::readRequestLineState);
        else
            changeState(&httpServer_Connection::closeState);
    });
}

// m_errorText is already set by fail, and no reply is written; this step only leads on to closing.
trigger httpServer_Connection::errorState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::RUN)
        changeState(&httpServer_Connection::closeState);
    return result;
}

trigger httpServer_Connection::closeState(const message_t &message)
{
    trigger result;
    result.runAgain = true;
    if (message.value == message_t::RUN) {
        // Does nothing when a socket handler has taken the socket over, because m_socket is
        // invalid by then.
        closeSocket();
        result.runAgain = false;
        result.finished = true;
    }
    return result;
}
