// The queued HTTP client against a fake directory on loopback: the bytes of
// a request, queue order, retries at once and after the pause, redirects,
// error statuses, dropped requests and the bounded queue.
#include "yp/webClient.h"

#include "core/globals.h"
#include "ypTestSupport.h"

#include <dirent.h>

#include <atomic>
#include <thread>

namespace {

using namespace yptest;

class recordingClient : public webClient {
public:
    recordingClient() : webClient("[YP2] ") {}
    uniString::utf8 name() const override { return "recordingClient"; }

    std::vector<std::string> answered;   // "path code body"
    std::vector<std::string> failed;     // paths
    int prepared = 0;
    bool retryFirstAnswer = false;

protected:
    void gotResponse(const request &r, const response &resp) override
    {
        // The flag is cleared before the throw, so just one answer is refused and the repeat is
        // recorded. The refused answer leaves no entry in answered.
        if (retryFirstAnswer) {
            retryFirstAnswer = false;
            throw immediate_retry_exception("[YP2]  answer not wanted");
        }
        // The path comes from the request handed to the hook, not from the response; the redirect
        // test relies on this to tell the queued request from where it was sent.
        answered.push_back(uniString::toStdString(r.path) + " " + std::to_string(resp.code) + " " +
                           std::string(resp.body.begin(), resp.body.end()));
    }
    // Counts attempts rather than requests: two requests tried twice make 4.
    void prepareRequest(request &) override { ++prepared; }
    void gotFailure(const request &r) override { failed.push_back(uniString::toStdString(r.path)); }
};

webClient::request get(const std::string &path, int port)
{
    webClient::request r;
    r.host = "127.0.0.1";
    r.port = port;
    r.path = path;
    return r;
}

std::string bytesOf(const webClient::request &r)
{
    std::vector<uint8_t> out;
    r.toRequest(out);
    return std::string(out.begin(), out.end());
}

// Counts directory entries, so the result includes the two dot entries and the descriptor that
// opendir itself holds. Just the difference between two calls means something. Gives 0 when the
// folder cannot be opened.
size_t openDescriptors()
{
    size_t n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (::readdir(d))
            ++n;
        ::closedir(d);
    }
    return n;
}

class webClientTest : public directoryTest {
protected:
    recordingClient client;

    void SetUp() override
    {
        directoryTest::SetUp();
        answer([](const directoryRequest &r) { return testSupport::httpOk("for " + r.path(), "text/plain"); });
    }
    webClient::request here(const std::string &path) const { return get(path, directory.port()); }
};

TEST(webClientRequest, BytesFollowTheMethodTheVariablesAndTheBody)
{
    const std::string agent = "User-Agent:" + uniString::toStdString(g_userAgent) + " \r\n";
    webClient::request form = get("/form", 80);
    form.method = webClient::methodPost;
    form.host = "yp.example";
    // Variables go out sorted by name, so a comes first although b was given first, and an empty
    // value drops the equals sign. The encoded text is 9 bytes, the length stated.
    form.variables = {{utf8("b"), utf8("x y")}, {utf8("a"), utf8()}};
    EXPECT_EQ(bytesOf(form), "POST /form HTTP/1.1\r\nHost:yp.example\r\n" + agent +
                                 "Accept:*/*\r\nContent-Type:application/x-www-form-urlencoded\r\n"
                                 "Content-Length:9\r\n\r\na&b=x%20y");

    webClient::request plain = get("/", 80);
    EXPECT_EQ(bytesOf(plain), "GET / HTTP/1.1\r\nHost:127.0.0.1\r\n" + agent + "Accept:*/*\r\nContent-Length:0\r\n\r\n");

    webClient::request query = get("/addsrv", 80);
    // On a GET the variables go into the target instead of the body, so the length is 0. The
    // ampersand inside the value becomes %26, as a bare one would split it into two variables.
    query.variables = {{utf8("t"), utf8("Rock & Roll")}, {utf8("v"), utf8("1")}};
    query.contentType = "text/plain";
    query.keepAlive = true;
    EXPECT_EQ(bytesOf(query), "GET /addsrv?t=Rock%20%26%20Roll&v=1 HTTP/1.1\r\nHost:127.0.0.1\r\n" + agent +
                                  "Connection:Keep-Alive\r\nAccept:*/*\r\nContent-Type:text/plain\r\n"
                                  "Content-Length:0\r\n\r\n");

    webClient::request document = get("/yp2", 80);
    document.method = webClient::methodPost;
    document.contentType = "text/xml; charset=utf-8";
    document.body = {'<', 'x', '/', '>'};
    // A body of its own wins: the variable appears neither in the target nor in the 4 bytes sent.
    document.variables = {{utf8("ignored"), utf8("1")}};
    EXPECT_EQ(bytesOf(document), "POST /yp2 HTTP/1.1\r\nHost:127.0.0.1\r\n" + agent +
                                     "Accept:*/*\r\nContent-Type:text/xml; charset=utf-8\r\nContent-Length:4\r\n\r\n<x/>");
}

TEST(webClientRequest, RedirectLocationsReplaceHostPortAndPathOnly)
{
    struct locationCase {
        const char *location;
        const char *host;
        int port;
        const char *path;
    };
    // Covers the parts a location may leave out: no port gives 80, no path gives a slash. The
    // scheme is matched in either case, and a colon after the first slash belongs to the path, so
    // h/p:9 keeps port 80.
    const locationCase good[] = {
        {"http://other.example/new/path?x=1", "other.example", 80, "/new/path?x=1"},
        {"http://other.example", "other.example", 80, "/"},
        {"http://other.example:8080", "other.example", 8080, "/"},
        {"HTTP://h:81/p", "h", 81, "/p"},
        {"http://h/p:9", "h", 80, "/p:9"},
    };
    for (const locationCase &c : good) {
        SCOPED_TRACE(c.location);
        webClient::request r = get("/old", 1);
        r.variables = {{utf8("kept"), utf8("1")}};
        r.retryCount = 3;
        webClient::parseUrl(c.location, r, "[YP2] ");
        EXPECT_EQ(r.host, utf8(c.host));
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.path, utf8(c.path));
        EXPECT_EQ(r.variables.size(), 1u);
        EXPECT_EQ(r.retryCount, 3);
    }
    // Rejected are a missing scheme or host, ports outside 1 to 65535, blanks or line ends, and
    // schemes other than plain http. A line end let through would start a header line of its own
    // in the next request.
    for (const char *bad : {"/relative/path", "http://", "http://h:0/", "http://h:99999/", "http://h/a b",
                            "http://h\r\nX-Injected: 1/", "https://h:81/p", "https://h/x", "ftp://h/", "xhttp://h/"}) {
        SCOPED_TRACE(bad);
        webClient::request r = get("/old", 1);
        EXPECT_THROW(webClient::parseUrl(bad, r, "[YP2] "), std::runtime_error);
        // A rejected location must leave the old path in place, so a caller that catches the error
        // still has its request's path.
        EXPECT_EQ(r.path, utf8("/old"));
    }
}

TEST_F(webClientTest, RequestsAreSentOneAtATimeInQueueOrder)
{
    // Queues from a second thread while this one queues too. The six can mix in whatever order, so
    // the test fixes just the order within each thread.
    std::thread other([&] {
        for (int i = 0; i < 3; ++i)
            client.queueRequest(here("/other" + std::to_string(i)));
    });
    for (int i = 0; i < 3; ++i)
        client.queueRequest(here("/mine" + std::to_string(i)));
    // Joined before the assertions that can leave the test, as destroying a thread that is still
    // joinable ends the program.
    other.join();
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 6; }));
    std::vector<std::string> mine, others;
    // rfind with position 0 tests the start of the text only. The path is what stands before the
    // first blank: "/mine0 200 for /mine0" gives /mine0.
    for (const std::string &a : client.answered)
        (a.rfind("/mine", 0) == 0 ? mine : others).push_back(a.substr(0, a.find(' ')));
    EXPECT_EQ(mine, (std::vector<std::string>{"/mine0", "/mine1", "/mine2"}));
    EXPECT_EQ(others, (std::vector<std::string>{"/other0", "/other1", "/other2"}));
    EXPECT_EQ(client.answered[0], client.answered[0].substr(0, client.answered[0].find(' ')) + " 200 for " +
                                      client.answered[0].substr(0, client.answered[0].find(' ')));
    EXPECT_EQ(client.requestQueueSize(), 0);
    EXPECT_EQ(directory.requestCount(), 6u);
}

TEST_F(webClientTest, IdleClientWaitsOnItsPipeAndWakesForANewRequest)
{
    timeSliceResult idle;
    driveUntilQuiet(client);
    idle = client.timeSlice();
    EXPECT_FALSE(idle.m_runAgain);
    EXPECT_EQ(idle.m_readSet.size(), 1u);
    EXPECT_EQ(idle.m_timeoutSeconds, 0);
    client.queueRequest(here("/woken"));
    // Waits on the set taken before the request was queued. queueRequest has to make that
    // descriptor readable, or a sleeping client would not learn of the request.
    EXPECT_TRUE(waitAsAsked(idle, 0));
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 1; }));
}

TEST_F(webClientTest, WithoutAttemptsLeftARequestIsDroppedWithoutConnecting)
{
    set("ypmaxretries", "0");
    client.queueRequest(here("/never"));
    client.queueRequest(here("/nor"));
    // Both are dropped, so one request without attempts left does not hold up the one behind it.
    ASSERT_TRUE(driveUntil(client, [&] { return client.failed.size() == 2; }));
    EXPECT_EQ(directory.requestCount(), 0u);
    EXPECT_EQ(client.requestQueueSize(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(directory.port());
    EXPECT_EQ(logged('E', "Retries exceeded"),
              (std::vector<std::string>{"[YP2]  Request [" + url + "/never] failed. Retries exceeded.",
                                        "[YP2]  Request [" + url + "/nor] failed. Retries exceeded."}));
    EXPECT_TRUE(logged('I', "Connecting to").empty());
}

TEST_F(webClientTest, UnreachableDirectoryMeansARestartInOneMinute)
{
    directory.stop();
    client.queueRequest(here("/away"));
    timeSliceResult last;
    ASSERT_TRUE(driveUntil(client, [&] { return !logged('E', "Restarting").empty(); }, 10s, &last));
    EXPECT_EQ(logged('I', "Connecting to"), (std::vector<std::string>{"[YP2] Connecting to 127.0.0.1"}));
    // The prefix stands twice because the error's text already carries it and the log line adds
    // its own.
    EXPECT_EQ(logged('E', "Restarting"),
              (std::vector<std::string>{"[YP2]  [YP2]  Connection refused Restarting in one minute"}));
    // The slice asks for time only: 60 seconds and no descriptors, so no event on a socket can cut
    // the pause short.
    EXPECT_EQ(last.m_timeoutSeconds, 60);
    EXPECT_TRUE(last.m_readSet.empty());
    EXPECT_TRUE(last.m_writeSet.empty());
    // Still waiting a moment later (a second boundary may have passed); the
    // request stays queued.
    const int32_t left = client.timeSlice().m_timeoutSeconds;
    EXPECT_TRUE(left == 59 || left == 60) << left;
    EXPECT_EQ(client.requestQueueSize(), 1);
}

TEST_F(webClientTest, RestartsLeaveNoDescriptorBehindAndTheRequestGoesOutOnceTheDirectoryIsBack)
{
    set("yprestartwait", "0");
    directory.stop();
    client.queueRequest(here("/patient"));
    // Three restarts pass before the first count, so that descriptors opened once and kept are in
    // both counts. One descriptor lost per restart would then show as a growth of 3.
    driveUntil(client, [&] { return logged('E', "Restarting").size() >= 3; });
    const size_t during = openDescriptors();
    driveUntil(client, [&] { return logged('E', "Restarting").size() >= 6; });
    EXPECT_EQ(openDescriptors(), during);
    // The queued request already holds its port, so the directory must come back on the same one
    // for it to be answered.
    directory.start();
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 1; }));
    EXPECT_EQ(client.answered[0], "/patient 200 for /patient");
}

TEST_F(webClientTest, AfterTheLastAttemptTheRequestIsDroppedAtTheNextConnect)
{
    set("ypmaxretries", "2");
    set("yprestartwait", "0");
    answer([](const directoryRequest &) { return std::string("HTTP/1.1 500 Broken\r\nContent-Length:0\r\n\r\n"); });
    client.queueRequest(here("/broken"));
    client.queueRequest(here("/next"));
    ASSERT_TRUE(driveUntil(client, [&] { return client.failed.size() == 2; }));
    EXPECT_EQ(directory.requestCount(), 4u);
    const std::string url = "http://127.0.0.1:" + std::to_string(directory.port());
    EXPECT_EQ(logged('E', "/broken] generated").size(), 2u);
    EXPECT_EQ(logged('E', "/broken] generated")[0],
              "[YP2]  [YP2]  Request [" + url + "/broken] generated unknown HTTP response code (500) Broken"
              " Restarting in 0 seconds");
    // Two requests with 2 attempts each make 4. The drops do not call the hook, or the count would
    // be higher.
    EXPECT_EQ(client.prepared, 4);
}

TEST_F(webClientTest, ClientErrorStatusIsTriedAgainAfterThePause)
{
    set("yprestartwait", "0");
    std::atomic<int> calls{0};
    answer([&](const directoryRequest &) {
        return ++calls == 1 ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length:0\r\n\r\n")
                            : testSupport::httpOk("found");
    });
    client.queueRequest(here("/missing"));
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 1; }));
    EXPECT_EQ(client.answered[0], "/missing 200 found");
    const std::string url = "http://127.0.0.1:" + std::to_string(directory.port());
    EXPECT_EQ(logged('E', "returned error"),
              (std::vector<std::string>{"[YP2]  [YP2]  Request [" + url +
                                        "/missing] returned error 404 Not Found Restarting in 0 seconds"}));
}

TEST_F(webClientTest, ReplyCutShortAndAnswerRefusedByTheHookAreRetriedAtOnce)
{
    std::atomic<int> calls{0};
    answer([&](const directoryRequest &) {
        // The first reply promises 10 bytes and sends 5, the second is whole but refused by the
        // hook, and the third is taken: 3 calls in all.
        return ++calls == 1 ? std::string("HTTP/1.1 200 OK\r\nContent-Length:10\r\n\r\nshort")
                            : testSupport::httpOk("whole");
    });
    client.retryFirstAnswer = true;
    client.queueRequest(here("/twice"));
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 1; }));
    EXPECT_EQ(directory.requestCount(), 3u);
    EXPECT_EQ(logged('W', "retrying"),
              (std::vector<std::string>{"[YP2]  [YP2]  Remote socket closed while waiting for stream data retrying",
                                        "[YP2]  [YP2]  answer not wanted retrying"}));
    EXPECT_TRUE(logged('E', "Restarting").empty());
}

TEST_F(webClientTest, RedirectIsFollowedOnANewConnectionUpToTheLimit)
{
    fakeDirectory moved([](const directoryRequest &r) { return testSupport::httpOk("moved " + r.target()); });
    const std::string location = "http://127.0.0.1:" + std::to_string(moved.port()) + "/new";
    answer([&](const directoryRequest &) {
        return "HTTP/1.1 301 Moved\r\nLocation: " + location + "\r\nContent-Length:4\r\n\r\nbody";
    });
    webClient::request r = here("/old");
    r.variables = {{utf8("q"), utf8("1")}};
    client.queueRequest(r);
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 1; }));
    EXPECT_EQ(client.answered[0], "/old 200 moved /new?q=1");   // the queued request keeps its place
    EXPECT_EQ(logged('W', "redirect"), (std::vector<std::string>{"[YP2]  Received redirect to " + location}));

    // A directory that redirects to itself: the second redirect is one too many.
    set("maxhttpredirects", "1");
    // With a limit of 1 the first redirect is followed and the second refused. The directory sees
    // /old once and /loop twice, hence the 3 calls below; the pause of a minute keeps the next
    // attempt out of the count.
    const std::string self = "http://127.0.0.1:" + std::to_string(directory.port()) + "/loop";
    answer([&](const directoryRequest &) { return "HTTP/1.1 302 Found\r\nLocation: " + self + "\r\n\r\n"; });
    client.queueRequest(here("/loop"));
    ASSERT_TRUE(driveUntil(client, [&] { return !logged('E', "Max redirects").empty(); }));
    EXPECT_EQ(logged('E', "Max redirects"),
              (std::vector<std::string>{"[YP2]  [YP2]  Max redirects exceeded Restarting in one minute"}));
    EXPECT_EQ(directory.requestCount(), 3u);
}

// A redirect sends one attempt elsewhere. Where that attempt fails (nobody
// listens there, or the place is not plain http), the next attempt goes to
// the request's own directory again, the failures count against
// ypmaxretries, and the requests behind it are not held.
TEST_F(webClientTest, RedirectAppliesToOneAttemptAndItsFailuresCount)
{
    set("yprestartwait", "0");
    fakeDirectory gone(nullptr);
    // Stopped at once, which leaves a port where nobody listens.
    gone.stop();
    const std::string port = std::to_string(directory.port());
    const std::string deadEnd = "http://127.0.0.1:" + std::to_string(gone.port()) + "/x";
    // Points at the live directory's own port: if the scheme were ignored, the request would
    // succeed as /x, which the loop over the sent requests rules out.
    const std::string secure = "https://127.0.0.1:" + port + "/x";
    for (const std::string &location : {deadEnd, secure}) {
        SCOPED_TRACE(location);
        std::atomic<int> calls{0};
        answer([&](const directoryRequest &r) {
            // Only the first call is redirected, and that is /add, which is at the front. Its
            // second attempt and /behind get plain answers, so there are 3 calls per location.
            if (++calls == 1)
                return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length:0\r\n\r\n";
            return testSupport::httpOk("for " + r.path(), "text/plain");
        });
        // The directory's record runs on through both rounds, so each round looks only at what
        // came after this mark.
        const size_t before = directory.requestCount();
        client.answered.clear();
        client.queueRequest(here("/add"));
        client.queueRequest(here("/behind"));
        ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 2; }));
        EXPECT_EQ(client.answered, (std::vector<std::string>{"/add 200 for /add", "/behind 200 for /behind"}));
        const auto sent = directory.requests();
        ASSERT_EQ(sent.size() - before, 3u);
        for (size_t i = before; i < sent.size(); ++i)
            EXPECT_NE(sent[i].path(), "/x");
    }

    // Always redirected to nowhere: the attempts are used up, then the next request goes.
    set("ypmaxretries", "2");
    // Decided by path, not by count, so every attempt of /add is sent to the dead end.
    answer([&](const directoryRequest &r) {
        if (r.path() == "/add")
            return "HTTP/1.1 302 Found\r\nLocation: " + deadEnd + "\r\nContent-Length:0\r\n\r\n";
        return testSupport::httpOk("for " + r.path(), "text/plain");
    });
    client.answered.clear();
    client.queueRequest(here("/add"));
    client.queueRequest(here("/behind"));
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 1; }));
    // failed was not cleared, so this also shows that no request was dropped in the two rounds
    // above.
    EXPECT_EQ(client.failed, (std::vector<std::string>{"/add"}));
    EXPECT_EQ(client.answered, (std::vector<std::string>{"/behind 200 for /behind"}));
}

// The response's deadline is yptimeout from the request, however the bytes
// trickle in; the request is tried again and the queue moves on.
TEST_F(webClientTest, DrippedResponseIsGivenUpAtItsDeadline)
{
    set("yptimeout", "2");
    std::atomic<int> calls{0};
    // Data 500 ms apart keeps arriving well within the 2 seconds, so a timeout renewed by each
    // read would not fire. Just a deadline counted from the request ends the first attempt; the
    // second runs without delay.
    directory.setPacing([&](const directoryRequest &) { return ++calls == 1 ? 500ms : 0ms; });
    answer([](const directoryRequest &r) { return testSupport::httpOk(r.path(), "text/plain"); });
    client.queueRequest(here("/dripping"));
    client.queueRequest(here("/behind"));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(driveUntil(client, [&] { return client.answered.size() == 2; }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 12s);   // the whole drip takes 45 s
    EXPECT_EQ(client.answered, (std::vector<std::string>{"/dripping 200 /dripping", "/behind 200 /behind"}));
    EXPECT_EQ(logged('W', "Response not complete"),
              (std::vector<std::string>{"[YP2]  [YP2]  Response not complete within 2 seconds of the request retrying"}));
}

TEST_F(webClientTest, FullQueueDropsTheOldestReportsButNeverOtherRequests)
{
    // Fills the queue exactly to its bound with reports; nothing has been driven yet, so /report0
    // is at the front.
    for (size_t i = 0; i < webClient::maxQueuedRequests; ++i) {
        webClient::request report = here("/report" + std::to_string(i));
        report.droppable = true;
        client.queueRequest(report);
    }
    // This pushes out /report1, the oldest behind the front, and the late report then pushes out
    // /report2. The two drops bring one warning.
    client.queueRequest(here("/add"));
    webClient::request late = here("/late-report");
    late.droppable = true;
    client.queueRequest(late);
    EXPECT_EQ(client.requestQueueSize(), static_cast<int>(webClient::maxQueuedRequests));
    EXPECT_EQ(logged('W', "Request queue full").size(), 1u);

    // With nothing but adds queued behind the front, a report is what goes.
    recordingClient adds;
    // Requests not marked droppable go in past the bound, so the queue holds 2 more than its
    // maximum. The report added last finds no other report to displace and goes itself, leaving
    // the size as it was. This client is not driven, so its requests do not reach the directory's
    // count.
    for (size_t i = 0; i < webClient::maxQueuedRequests + 2; ++i)
        adds.queueRequest(here("/add" + std::to_string(i)));
    webClient::request report = here("/report");
    report.droppable = true;
    adds.queueRequest(report);
    EXPECT_EQ(adds.requestQueueSize(), static_cast<int>(webClient::maxQueuedRequests + 2));

    ASSERT_TRUE(driveUntil(client, [&] { return client.requestQueueSize() == 0; }, 30s));
    const auto sent = directory.requests();
    ASSERT_EQ(sent.size(), webClient::maxQueuedRequests);
    EXPECT_EQ(sent[0].path(), "/report0");   // the front was in the queue first and stays
    // /report1 and /report2 are gone, so /report3 comes second, and the rest keep their order.
    EXPECT_EQ(sent[1].path(), "/report3");
    EXPECT_EQ(sent[sent.size() - 2].path(), "/add");
    EXPECT_EQ(sent.back().path(), "/late-report");
}

} // namespace
