// The states of a client connection that read the response: status line,
// header lines, an identity or chunked body, and the trailers after a
// chunked body. Each RUN receives once (at most 32 KiB) and then parses all
// that is complete; a state that lacks bytes waits for readability.
#include "httplib/httpClient_Connection.h"

#include "httplib/httpLibText.h"
#include "platform/stringUtil.h"

#include <stdexcept>

namespace {

const char *const statusLineUnknown =
    "trigger httpClient_Connection::readStatusLineState(const httpClient_Connection::message_t&) - Unknown exception";
const char *const headerLineUnknown =
    "trigger httpClient_Connection::readHeaderLineState(const httpClient_Connection::message_t&) - Unknown exception";
const char *const bodyUnknown =
    "trigger httpClient_Connection::readBodyState(const httpClient_Connection::message_t&) - Unknown exception";
const char *const chunkedUnknown =
    "trigger httpClient_Connection::readBodyChunkedState(const httpClient_Connection::message_t&) - Unknown "
    "exception.";
const char *const trailersUnknown =
    "trigger httpClient_Connection::entityTrailersState(const httpClient_Connection::message_t&) - Unknown exception";

const char *const badResponse = "Badly formed server response";
const char *const prematureEnd = "Premature end of stream";

// To be called only below a guarded body, which catches the exception, stores the text and moves
// to errorState.
[[noreturn]] void failWith(const char *text)
{
    throw std::runtime_error(text);
}

using headerMap = std::map<std::string, std::string>;

// The first field whose name equals key ignoring ASCII case, in map order.
headerMap::const_iterator findHeaderNoCase(const headerMap &headers, const std::string &key)
{
    const std::string wanted = toLower(key);
    // The map is ordered by exact spelling, so a plain find for "Content-Length" would miss
    // "content-length"; hence the walk over the fields.
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (toLower(it->first) == wanted)
            return it;
    return headers.end();
}

// The subtraction is unsigned, so parsePos must never pass the end of recvBuffer. The parsers keep
// to this by moving only past bytes they have found in the buffer.
size_t unparsed(const httpClient_Connection::httpClient_RequestState &state)
{
    return state.recvBuffer.size() - state.parsePos;
}

// The text before the next " " on the line that ends at lineEnd; parsePos
// moves past the space.
std::string takeWord(httpClient_Connection::httpClient_RequestState &state, size_t lineEnd)
{
    // The search runs over the whole buffer, so it can hit a space in a later line; the test
    // against lineEnd refuses that one.
    const size_t space = state.recvBuffer.find(' ', state.parsePos);
    if (space == std::string::npos || space > lineEnd)
        failWith(badResponse);
    std::string word = state.recvBuffer.substr(state.parsePos, space - state.parsePos);
    state.parsePos = space + 1;
    return word;
}

// The line scan position moves with the bytes dropped.
void discardParsed(httpClient_Connection::httpClient_RequestState &state)
{
    const size_t dropped = httpLib::discardParsed(state.recvBuffer, state.parsePos);
    // With scanPos 50 and 40 bytes dropped, the new position is 10. With scanPos 30 it becomes 0,
    // where a plain unsigned subtraction would wrap.
    state.scanPos = state.scanPos > dropped ? state.scanPos - dropped : 0;
}

} // namespace

// Called once per RUN by each reading state, inside its guarded body, before it parses. The user's
// stop and the time-out come first, so they also take effect while the server keeps sending.
httpClient_Connection::receiveResult httpClient_Connection::readPrologue(const requestStatePtr &state)
{
    applyContinueTest(state);
    if (timeoutExpired(state->startMs, state->timeoutMs))
        failWith("Timeout");
    receiveResult received;
    const size_t before = state->recvBuffer.size();
    receiveSome(m_sock, state->recvBuffer, received);
    // Counted apart from the buffer's size because parsed chunks are dropped from the buffer. The
    // limit thus covers status line, headers, chunk framing and interim responses too, and only a
    // new attempt resets the count.
    state->receivedBytes += static_cast<int64_t>(state->recvBuffer.size() - before);
    if (state->receivedBytes > state->maxResponseBytes)
        failWith("Response too large");
    // An error or the end of the stream is returned, not thrown, because bytes received earlier
    // may still complete the response; each state decides what the end means for it.
    return received;
}

size_t httpClient_Connection::findLineEnd(httpClient_RequestState &state)
{
    // Resumes where the last search gave up, so a line that trickles in is
    // not searched from its start again on every receive.
    const size_t from = std::max(state.parsePos, state.scanPos);
    const size_t end = state.recvBuffer.find("\r\n", from);
    // The last byte is searched again because it may be a "\r" whose "\n" is still to come. After
    // 10 bytes without a line end the next search starts at index 9.
    if (end == std::string::npos && !state.recvBuffer.empty())
        state.scanPos = state.recvBuffer.size() - 1;
    return end;
}

trigger httpClient_Connection::readStatusLineState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_sock);
    if (message.value == message_t::ENTER) {
        // The bytes of an interim (1xx) response that was skipped go.
        const requestStatePtr state = front();
        // On the first entry parsePos is 0 and nothing is erased. After an interim response, bytes
        // of the final one that came in the same receive stay and move to index 0, so both
        // positions restart there.
        state->recvBuffer.erase(0, state->parsePos);
        state->parsePos = 0;
        state->scanPos = 0;
        notifyStatus("Reading response status");
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, statusLineUnknown, [this](trigger &t) {
        const requestStatePtr state = front();
        const receiveResult received = readPrologue(state);
        if (received.error)
            throw std::runtime_error(socketOps::errMsg(received.errorCode));
        const size_t lineEnd = unparsed(*state) ? findLineEnd(*state) : std::string::npos;
        // A partial line stays in the buffer for the next RUN, unless the stream has ended and the
        // rest can no longer come.
        if (lineEnd == std::string::npos) {
            if (received.ended)
                failWith(prematureEnd);
            return;
        }
        httpClient_RequestResponseEntry &response = *state->response;
        // In "HTTP/1.1 404 Not Found" the line ends at index 22. The two words move parsePos to 9
        // and then 13, the text is the 9 characters from there, and parsePos ends at 24, after the
        // "\r\n".
        response.protocol = takeWord(*state, lineEnd);
        response.statusCode = toInt(takeWord(*state, lineEnd).c_str());
        response.text = state->recvBuffer.substr(state->parsePos, lineEnd - state->parsePos);
        state->parsePos = lineEnd + 2;
        // The header lines may already be in recvBuffer, and the socket would not become readable
        // for them; so the next state runs without waiting.
        t.runAgain = true;
        changeState(&httpClient_Connection::readHeaderLineState);
    });
}

// Shared by the headers and the trailers. False means that more bytes are needed: the fields read
// so far are kept and parsePos stands after them, so the next call goes on with the first
// incomplete line.
bool httpClient_Connection::readFieldLines(httpClient_RequestState &state, const receiveResult &received,
                                           bool trailers)
{
    if (received.error)
        throw std::runtime_error(socketOps::errMsg(received.errorCode));
    // If unparsed bytes remain when the stream has ended, they are parsed first, since they may
    // hold all the lines up to the empty one.
    if (!unparsed(state) && received.ended)
        failWith(prematureEnd);
    headerMap &headers = state.response->headers;
    while (unparsed(state)) {
        const size_t lineEnd = findLineEnd(state);
        if (lineEnd == std::string::npos) {
            if (received.ended)
                failWith(prematureEnd);
            return false;
        }
        // A line that ends where it starts is the empty one. Skipping its 2 bytes leaves parsePos
        // at the first byte of the body, or after the trailers at the end of the response.
        if (lineEnd == state.parsePos) {
            state.parsePos += 2;
            return true;
        }
        std::string name;
        std::string value;
        if (!httpLib::splitHeaderLine(state.recvBuffer, state.parsePos, lineEnd, name, value))
            failWith(badResponse);
        // A trailer never replaces a field the headers already gave.
        if (!trailers)
            headers[name] = value;
        else if (findHeaderNoCase(headers, name) == headers.end())
            headers.emplace(name, value);
        state.parsePos = lineEnd + 2;
    }
    return false;
}

// Runs inside the guarded body of readHeaderLineState, so what it throws becomes a failed attempt.
// The order of the tests matters, as each one rules out a case that the later ones would misread.
void httpClient_Connection::startBody(httpClient_RequestState &state)
{
    httpClient_RequestResponseEntry &response = *state.response;
    const int status = response.statusCode;
    // 101 is left out because no further HTTP response follows it; it goes to the next test with
    // the final responses.
    if (status >= 100 && status < 200 && status != 101) {
        // An interim response: the final one follows on the same connection.
        response.headers.clear();
        changeState(&httpClient_Connection::readStatusLineState);
        return;
    }
    // Must come before the length headers are looked at: a response to HEAD may announce a
    // Content-Length although no body follows, and waiting for one would run into the time-out.
    if (!httpLib::responseHasBody(state.request->method, status)) {
        response.body.clear();
        if (status == 101)
            resetSocket();   // the connection now speaks another protocol
        changeState(&httpClient_Connection::requestCompleteState);
        return;
    }
    const auto encoding = findHeaderNoCase(response.headers, "Transfer-Encoding");
    // Looked at before Content-Length, so a response that carries both is read as chunked. The
    // whole value must match: "gzip, chunked" ends in the error below.
    if (encoding != response.headers.end() && toLower(encoding->second) == "chunked") {
        changeState(&httpClient_Connection::readBodyChunkedState);
        return;
    }
    if (encoding != response.headers.end() && toLower(encoding->second) != "identity")
        throw std::runtime_error("Unsupported transfer encoding (" + encoding->second + ")");
    const auto length = findHeaderNoCase(response.headers, "Content-Length");
    // Set in both cases, so no value from an earlier attempt remains. Without a length,
    // readBodyState reads until the stream ends.
    state.lengthKnown = length != response.headers.end();
    if (state.lengthKnown && !httpLib::parseDecimalLength(length->second, state.maxResponseBytes, state.length))
        failWith(badResponse);
    changeState(&httpClient_Connection::readBodyState);
}

trigger httpClient_Connection::readHeaderLineState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_sock);
    if (message.value == message_t::ENTER) {
        // The same response entry serves all attempts of a request, so fields left by a failed
        // attempt are removed here.
        front()->response->headers.clear();
        notifyStatus("Reading response headers");
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, headerLineUnknown, [this](trigger &t) {
        const requestStatePtr state = front();
        const receiveResult received = readPrologue(state);
        if (!readFieldLines(*state, received, false))
            return;
        // Part or all of the body may have arrived with the headers, so the state chosen by
        // startBody must run even if the socket stays quiet.
        t.runAgain = true;
        startBody(*state);
    });
}

trigger httpClient_Connection::readBodyState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_sock);
    if (message.value == message_t::ENTER) {
        front()->response->body.clear();
        notifyStatus("Reading response body (identity encoding)");
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, bodyUnknown, [this](trigger &t) {
        const requestStatePtr state = front();
        const receiveResult received = readPrologue(state);
        // Counts what is buffered, not what this receive brought: with a length of 10, 4 bytes
        // that came with the headers and 6 later ones complete the body. A length of 0 is complete
        // at once.
        const size_t available = unparsed(*state);
        if (state->lengthKnown && available >= static_cast<uint64_t>(state->length)) {
            state->response->body = state->recvBuffer.substr(state->parsePos, static_cast<size_t>(state->length));
            // Bytes beyond the announced length belong to no response: the
            // connection is out of step and is not used again.
            if (available > static_cast<uint64_t>(state->length))
                resetSocket();
        } else if (state->lengthKnown && received.error) {
            throw std::runtime_error(socketOps::errMsg(received.errorCode));
        } else if (state->lengthKnown && received.ended) {
            // Fewer bytes than announced is a cut-off response, not a short one.
            failWith(prematureEnd);
        } else if (received.error || received.ended) {
            // Without an announced length the end of the stream marks the end of the body, so all
            // that follows the headers belongs to it. The ended connection is replaced before the
            // next request.
            state->response->body = state->recvBuffer.substr(state->parsePos);
            resetSocket();
        } else {
            return;
        }
        t.runAgain = true;
        changeState(&httpClient_Connection::requestCompleteState);
    });
}

// Alternates between a size line and a chunk's data, with lengthKnown telling which comes next.
// For "5\r\nhello\r\n0\r\n\r\n" it reads size 5, appends "hello", reads size 0 and leaves the last
// "\r\n" to entityTrailersState.
void httpClient_Connection::readChunks(httpClient_RequestState &state, const receiveResult &received,
                                       trigger &result)
{
    // The end of the stream is not fatal while complete chunks are still buffered; the loop takes
    // those and fails only at a piece that is cut off.
    const bool failed = received.error || received.ended;
    if (!unparsed(state) && failed)
        failWith(prematureEnd);
    std::string &body = state.response->body;
    while (unparsed(state)) {
        if (state.lengthKnown) {
            // The data is taken only together with the "\r\n" behind it, so a chunk of 5 bytes
            // waits for 7.
            const uint64_t needed = static_cast<uint64_t>(state.length) + 2;
            if (unparsed(state) < needed) {
                if (failed)
                    failWith(prematureEnd);
                return;
            }
            const size_t dataEnd = state.parsePos + static_cast<size_t>(state.length);
            // If the line end is not exactly here, the size and the data disagree, and what
            // follows could not be read as a size line.
            if (state.recvBuffer.compare(dataEnd, 2, "\r\n") != 0)
                failWith(badResponse);
            body.append(state.recvBuffer, state.parsePos, static_cast<size_t>(state.length));
            state.parsePos = dataEnd + 2;
            state.lengthKnown = false;
            // Dropping what is parsed keeps recvBuffer small over a long body. It can shift the
            // positions, so offsets such as dataEnd must not be used after it.
            discardParsed(state);
            continue;
        }
        const size_t lineEnd = findLineEnd(state);
        if (lineEnd == std::string::npos) {
            if (failed)
                failWith(prematureEnd);
            return;
        }
        const std::string sizeText = httpLib::chunkSizeText(state.recvBuffer, state.parsePos, lineEnd);
        if (!httpLib::parseHexLength(sizeText, state.maxResponseBytes, state.length))
            failWith(badResponse);
        state.lengthKnown = true;
        state.parsePos = lineEnd + 2;
        discardParsed(state);
        // The chunk of size 0 ends the body and has no data of its own; the next bytes are trailer
        // lines or the empty line.
        if (state.length == 0) {
            result.runAgain = true;
            changeState(&httpClient_Connection::entityTrailersState);
            return;
        }
    }
}

trigger httpClient_Connection::readBodyChunkedState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_sock);
    if (message.value == message_t::ENTER) {
        const requestStatePtr state = front();
        state->response->body.clear();
        // A failed attempt can leave the flag set, and the first size line would then be taken for
        // chunk data.
        state->lengthKnown = false;
        notifyStatus("Reading response body (chunked encoding)");
        return result;
    }
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, chunkedUnknown, [this](trigger &t) {
        const requestStatePtr state = front();
        const receiveResult received = readPrologue(state);
        readChunks(*state, received, t);
    });
}

// Has no work on ENTER: the headers gathered earlier must stay, as trailers are added to them.
// Without trailers, the empty line alone completes the response.
trigger httpClient_Connection::entityTrailersState(const message_t &message)
{
    trigger result;
    result.readFds.push_back(m_sock);
    if (message.value != message_t::RUN)
        return result;
    return guarded(result, trailersUnknown, [this](trigger &t) {
        const requestStatePtr state = front();
        const receiveResult received = readPrologue(state);
        if (!readFieldLines(*state, received, true))
            return;
        t.runAgain = true;
        changeState(&httpClient_Connection::requestCompleteState);
    });
}
