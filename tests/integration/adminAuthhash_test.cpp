// Authhash management on the real binary against a stand-in for the
// directory's authhash service on loopback: the browser's post goes on to
// the service, the polls answer 666 until it answered, then the outcome, and
// a created or removed authhash lands in the configuration file.
#include "platform/socketOps.h"
#include "tests/support/icyTestClient.h"
#include "tests/support/testSupport.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// Answers each POST with the XML document set for its path, once the test
// lets it; records what it was sent.
class fakeAuthhashService {
public:
    // Binds with port 0, so the kernel picks a free port, and getsockname writes the chosen one
    // back into the same address. The port is thus known as soon as the object exists, which the
    // fixture needs when it fills in the configuration.
    fakeAuthhashService()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listener, 8) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            throw std::runtime_error("fake directory: no listening socket");
        m_port = ntohs(address.sin_port);
        // Started in the body, when the members declared after m_thread (the lock, the condition
        // variable and the maps) are already constructed; serve() uses them from the new thread.
        m_thread = std::thread([this] { serve(); });
    }
    // The order matters: m_stop is set before release() wakes a handler held in handle(), the join
    // waits until serve() has seen the flag, and the listener is closed only when no thread polls
    // it any longer.
    ~fakeAuthhashService()
    {
        m_stop = true;
        release();
        m_thread.join();
        ::close(m_listener);
    }

    int port() const noexcept { return m_port; }
    // Sets or replaces the document for a path. A path without one is answered with an empty
    // document, since handle() looks it up with operator[].
    void answer(const std::string &path, const std::string &document)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_answers[path] = document;
    }
    // Requests are held until released, so that a poll can come first.
    void hold() { std::lock_guard<std::mutex> lock(m_lock); m_held = true; }
    // Ends a hold and wakes the handler waiting in handle(). The destructor calls it too, so a
    // test that fails between hold() and release() does not hang in the join.
    void release()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_held = false;
        m_changed.notify_all();
    }
    // The request seen for the path ("" while none came).
    std::string requestFor(const std::string &path)
    {
        // A request still held in handle() counts as not come yet, because it is recorded only
        // after the wait has ended.
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests[path];
    }

private:
    // Takes one connection at a time on the one service thread. While a request is held, further
    // connections wait in the listen backlog.
    void serve()
    {
        while (!m_stop) {
            pollfd watched{m_listener, POLLIN, 0};
            // The 50 ms timeout bounds how long a set m_stop goes unnoticed when no client
            // connects.
            if (::poll(&watched, 1, 50) != 1)
                continue;
            const int client = ::accept(m_listener, nullptr, nullptr);
            if (client >= 0) {
                handle(client);
                ::close(client);
            }
        }
    }

    // Collects bytes until the head and the body that Content-Length announces are there. With the
    // blank line found at 100 and a length of 20, it returns once 124 bytes have come: 100, the 4
    // of the separator, and 20.
    static std::string readRequest(int client)
    {
        std::string text;
        char chunk[4096];
        // Counts rounds, those that bring data included. A silent client uses 50 ms a round, so it
        // is given up after about 10 seconds (200 times 50 ms).
        for (int waits = 0; waits < 200; ++waits) {
            const size_t head = text.find("\r\n\r\n");
            if (head != std::string::npos) {
                // Header names are case-insensitive, so the search runs on a lower-cased copy. The
                // copy has the same length, which keeps its positions valid in text.
                std::string lower = text.substr(0, head);
                for (char &c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                const size_t field = lower.find("content-length:");
                // 15 is the length of "content-length:", and stoul skips blanks before the digits.
                // Without the field the body counts as empty.
                const size_t length = field == std::string::npos ? 0 : std::stoul(text.substr(field + 15));
                if (text.size() >= head + 4 + length)
                    return text;
            }
            pollfd watched{client, POLLIN, 0};
            if (::poll(&watched, 1, 50) != 1)
                continue;
            const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
            // The client closed or the read failed; what came so far is returned, possibly a
            // partial request or an empty string.
            if (n <= 0)
                return text;
            text.append(chunk, static_cast<size_t>(n));
        }
        return text;
    }

    // Answers one request. The path is what stands between the first two spaces: in "POST
    // /createauthhash HTTP/1.1" it starts at 5 and the next space is at 20, which gives 15
    // characters.
    void handle(int client)
    {
        const std::string request = readRequest(client);
        const size_t pathStart = request.find(' ') + 1;
        const std::string path = request.substr(pathStart, request.find(' ', pathStart) - pathStart);
        std::string document;
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // The request has been read in full by now, but the client gets nothing until the hold
            // ends. m_stop is part of the condition so that shutting down also ends the wait.
            m_changed.wait(lock, [this] { return !m_held || m_stop; });
            // Recorded before the reply goes out, so a test that has seen the outcome through a
            // poll finds the request in requestFor().
            m_requests[path] = request;
            document = m_answers[path];
        }
        // The HTTP status is 200 whatever the document says; a refusal is expressed by the
        // statusCode inside the document.
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\nContent-Length:" +
                                  std::to_string(document.size()) + "\r\nConnection:close\r\n\r\n" + document;
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int m_listener = -1;
    int m_port = 0;
    // Atomic because serve() reads it in its loop without holding m_lock.
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_held = false;                              // guarded by m_lock
    std::map<std::string, std::string> m_answers;    // guarded by m_lock
    std::map<std::string, std::string> m_requests;   // guarded by m_lock
};

// Builds the service's document. Text and data go in as they are, so callers pass text already
// escaped for XML, and data may hold elements of its own.
std::string serviceAnswer(int code, const std::string &text, const std::string &data)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><statusCode>" + std::to_string(code) +
           "</statusCode><statusText>" + text + "</statusText><data>" + data + "</data></response>";
}

// The replies to a poll are compared as whole strings, so header order, spacing and the absence of
// a body are part of what the tests check.
const std::string emptyOk = "HTTP/1.1 200 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";
const std::string pending = "HTTP/1.1 666 OK\r\nContent-Length:0\r\nConnection:close\r\n\r\n";

std::string plain(const std::string &status, const std::string &text)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type:text/plain\r\nContent-Length:" + std::to_string(text.size()) +
           "\r\nConnection:close\r\n\r\n" + text;
}

class AdminAuthhash : public ::testing::Test {
protected:
    AdminAuthhash() : config(dir.path())
    {
        // Points the server's directory address at the fake service on loopback. service.port() is
        // valid here because service is declared before config and is constructed first.
        config.set("screenlog", "0").set("streamid_1", "1").set("ypaddr", "127.0.0.1")
            .set("ypport", std::to_string(service.port()));
    }

    // Stops the server while the fake service still exists, and demands a clean exit from each
    // test. The pointer is null when a test failed before the server was created.
    void TearDown() override
    {
        if (server) {
            const auto status = server->stop(SIGTERM, 20s);
            EXPECT_TRUE(status && status->exitedWith(0)) << server->stderrText();
        }
    }

    // Brings up the server with a live source on stream 1. The asserts in here leave only this
    // function, so the tests wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
    void startWithSource()
    {
        server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        ASSERT_TRUE(waitForListening(config.portBase(), 10s) && waitForListening(config.portBase() + 1, 5s));
        ASSERT_EQ(source.login(config.portBase() + 1, "sourcesecret"), "OK2\r\nicy-caps:11\r\n\r\n");
        ASSERT_TRUE(source.sendHeaders({{"icy-name", "Hash Station"}, {"icy-genre", "Rock"}, {"icy-pub", "0"}}));
        // The login is answered before the stream necessarily shows as up, so the statistics are
        // polled until they report it.
        ASSERT_TRUE(eventually([&] { return admin("mode=viewxml&sid=1&page=1").find("<STREAMSTATUS>1<") != std::string::npos; }));
    }

    // Returns what the server sent until it closed. The text for a failed connection equals none
    // of the expected replies, so the comparison fails and shows the cause, even where an empty
    // reply is expected.
    std::string send(const std::string &request) const
    {
        rawClient client;
        if (!client.connect(config.portBase()) || !client.send(request))
            return "(no connection)";
        return client.readToClose(10s).data;
    }
    std::string admin(const std::string &query) const
    {
        return send("GET /admin.cgi?pass=adminsecret&" + query + " HTTP/1.0\r\n\r\n");
    }
    std::string post(const std::string &query, const std::string &body) const
    {
        return send("POST /admin.cgi?pass=adminsecret&" + query + " HTTP/1.0\r\nContent-Type: "
                    "application/x-www-form-urlencoded; charset=UTF-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // The page's temporary ids, as its script follows them.
    static std::pair<std::string, std::string> tempIdsOf(const std::string &page)
    {
        // The searched text is 10 characters long, so the first id starts at +10. It has 8
        // characters and is followed by the 3 of the separator (quote, comma, quote), so the
        // second starts at +21. A page without ids gives two empty strings.
        const size_t at = page.find("tempIds=[\"");
        if (at == std::string::npos)
            return {};
        return {page.substr(at + 10, 8), page.substr(at + 21, 8)};
    }
    std::string poll(const std::string &tempId) const { return admin("sid=1&mode=processing&tempid=" + tempId); }
    // Repeats the poll while the reply is 666. When the time runs out it returns the pending reply
    // itself, and the caller's comparison then fails and shows it.
    std::string pollUntilAnswered(const std::string &tempId) const
    {
        std::string reply = pending;
        eventually([&] { return (reply = poll(tempId)) != pending; });
        return reply;
    }

    // Tests the condition before looking at the clock, so it runs at least once. A condition that
    // is slow itself can overrun the 15 seconds by one run.
    static bool eventually(const std::function<bool()> &condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    // The declaration order is needed: config is built from dir and the service's port.
    // Destruction goes the other way, so the source and the server are gone before the directory
    // and the service.
    fakeAuthhashService service;
    tempDir dir;
    serverConfig config;
    std::unique_ptr<serverProcess> server;
    icySource source;
};

TEST_F(AdminAuthhash, CreateSavesTheAuthhashInTheConfigurationFile)
{
    service.answer("/createauthhash", serviceAnswer(200, "OK", "<authhash>Abc-123_x</authhash>"));
    ASSERT_NO_FATAL_FAILURE(startWithSource());
    const auto [tempId, unused] = tempIdsOf(admin("sid=1&mode=register"));
    ASSERT_EQ(tempId.size(), 8u);
    // Without the hold the service could answer before the first poll, and the pending reply would
    // never be seen.
    service.hold();
    EXPECT_EQ(post("sid=1&mode=createauthhash&tempid=" + tempId, "stationname=My%20Station&genre=Rock&private=1"),
              "")
        << "the post itself is not answered";
    EXPECT_TRUE(eventually([&] { return poll(tempId) == pending; }));
    service.release();
    EXPECT_EQ(pollUntilAnswered(tempId), emptyOk);
    EXPECT_EQ(poll(tempId), emptyOk) << "the answer was handled and forgotten";

    const std::string sent = service.requestFor("/createauthhash");
    EXPECT_NE(sent.find("stationname=My%20Station"), std::string::npos) << sent;
    // velno was not in the posted form; the server adds it to what it passes on.
    EXPECT_NE(sent.find("velno=1"), std::string::npos) << sent;
    // The new authhash has to be in both places: in the file for the next start, and in the
    // running configuration, which page 6 shows.
    EXPECT_NE(readFile(dir.path() / "test.conf").find("streamauthhash_1=Abc-123_x"),
              std::string::npos);
    EXPECT_NE(admin("mode=viewxml&sid=1&page=6").find("<STREAMAUTHHASH>Abc-123_x</STREAMAUTHHASH>"),
              std::string::npos);
}

TEST_F(AdminAuthhash, UpdateShowsTheDirectorysDetailsFirst)
{
    config.set("streamauthhash_1", "Old-hash");
    service.answer("/checkauthhash", serviceAnswer(200, "OK", "<stationname>A &amp; &lt;B&gt;</stationname>"
                                                              "<private>1</private><langid>EN</langid>"));
    service.answer("/updateauthhash", serviceAnswer(200, "OK", ""));
    ASSERT_NO_FATAL_FAILURE(startWithSource());
    // The update page carries two ids: the first follows the lookup of the current details, which
    // the page sets off itself, the second the post made further down.
    const auto [check, update] = tempIdsOf(admin("sid=1&mode=register&register=update"));
    const std::string rows = pollUntilAnswered(check);
    // rfind with position 0 is a starts-with test. The 668 reply carries table rows for the page,
    // with the station name escaped for the attribute.
    EXPECT_EQ(rows.rfind("HTTP/1.1 668\r\nContent-Type:text/plain\r\n", 0), 0u) << rows;
    EXPECT_NE(rows.find("value=\"A &amp; &lt;B&gt;\""), std::string::npos) << rows;
    EXPECT_NE(rows.find("checked=\"true\""), std::string::npos) << rows;
    EXPECT_NE(service.requestFor("/checkauthhash").find("authhash=Old-hash"), std::string::npos);

    EXPECT_EQ(post("sid=1&mode=updateauthhash&tempid=" + update, "stationname=A%20%26%20B&langid=EN"), "");
    EXPECT_EQ(pollUntilAnswered(update), emptyOk);
    // The browser's post did not name the authhash; the server takes it from its configuration.
    EXPECT_NE(service.requestFor("/updateauthhash").find("authhash=Old-hash"), std::string::npos);
}

TEST_F(AdminAuthhash, RemoveOfALineNotInTheFileStillClearsTheRunningAuthhash)
{
    config.set("streamauthhash_1", "Old-hash");
    service.answer("/removeauthhash", serviceAnswer(200, "OK", ""));
    ASSERT_NO_FATAL_FAILURE(startWithSource());
    // The file no longer has the line, while the running configuration does.
    config.remove("streamauthhash_1");
    // The server read its configuration at start-up, so rewriting the file now changes only what
    // the later save finds there.
    config.write();
    // No post follows in this test: opening the remove page is enough to send the request to the
    // service.
    const auto [tempId, unused] = tempIdsOf(admin("sid=1&mode=register&register=remove"));
    // 667 reports that the file could not be changed, although the service did remove the
    // authhash; the running value is cleared regardless.
    EXPECT_EQ(pollUntilAnswered(tempId),
              plain("667", "Error saving configuration file. Check you have write access."));
    EXPECT_NE(admin("mode=viewxml&sid=1&page=6").find("<STREAMAUTHHASH></STREAMAUTHHASH>"), std::string::npos);
}

struct failureCase {
    const char *name;
    std::string document;
    // The whole reply to the poll, head included.
    std::string expected;
};

// GoogleTest finds this by its name and prints the case with it instead of dumping the struct's
// bytes.
void PrintTo(const failureCase &c, std::ostream *out)
{
    *out << c.name;
}

class AdminAuthhashFailures : public AdminAuthhash, public ::testing::WithParamInterface<failureCase> {};

TEST_P(AdminAuthhashFailures, AreShownWithTheirCode)
{
    service.answer("/createauthhash", GetParam().document);
    ASSERT_NO_FATAL_FAILURE(startWithSource());
    const auto [tempId, unused] = tempIdsOf(admin("sid=1&mode=register"));
    // The reply to the post is not looked at here; the outcome comes through the poll.
    post("sid=1&mode=createauthhash&tempid=" + tempId, "stationname=x");
    EXPECT_EQ(pollUntilAnswered(tempId), GetParam().expected);
    // Whatever the failure was, no authhash line may appear in the file.
    EXPECT_EQ(readFile(dir.path() / "test.conf").find("streamauthhash_1"), std::string::npos);
}

// A refusal with an ordinary code keeps that code and its text. Answers that are unusable, or
// whose code has a meaning of its own for the page, turn into 502. The names become part of the
// test names, so they hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, AdminAuthhashFailures,
    ::testing::Values(
        failureCase{"ServiceRefuses", serviceAnswer(400, "Bad station", ""), plain("400", "Bad station")},
        // Delivered with status 200, yet no answer: a failure, its text escaped.
        failureCase{"NotXml", "<html>not <xml",
                    plain("502", "Not an XML answer from the directory: "
                                 "&lt;html&gt;not &lt;xml")},
        failureCase{"StatusTextIsEscaped", serviceAnswer(400, "&lt;img src=x onerror=alert(1)&gt;", ""),
                    plain("400", "&lt;img src=x onerror=alert(1)&gt;")},
        // 666 would keep the page polling, 668 put the text in as rows.
        failureCase{"CodeThePageWouldReadAsPending", serviceAnswer(666, "wait", ""), plain("502", "wait")},
        failureCase{"CodeThePageWouldReadAsRows", serviceAnswer(668, "&lt;tr&gt;", ""), plain("502", "&lt;tr&gt;")},
        failureCase{"AuthhashOfAnotherForm", serviceAnswer(200, "OK", "<authhash>a b;c</authhash>"),
                    plain("502", "The directory's answer holds no valid authhash.")}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
