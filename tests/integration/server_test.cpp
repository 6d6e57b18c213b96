// The server core on the real binary: the start-up log, runner count and
// listeners, the start-up refusals with their exit status, the lists, and
// what the main loop does with SIGHUP and SIGTERM.

#include "platform/cpuCount.h"
#include "tests/support/testSupport.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <thread>

using namespace testSupport;
using namespace std::chrono_literals;

namespace {

// The exit status byte of the run function's -2.
constexpr int startupFailedStatus = 254;

// Written as logTexts returns a line, with the kind letter in front. Tests append a port for an
// exact match, or use the text alone as a prefix that matches a listener on any port.
const std::string listening = "I [MICROSERVER] Listening for connection on port ";

// Compares whole lines, so the text must carry its kind letter, and a longer line that merely
// holds the text does not count.
bool contains(const std::vector<std::string> &lines, const std::string &text)
{
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Each wanted line appears, in this order (other lines may come between).
::testing::AssertionResult inOrder(const std::vector<std::string> &lines, const std::vector<std::string> &wanted)
{
    auto at = lines.begin();
    for (const std::string &text : wanted) {
        // Searches only from the last match onward, so a line that is in the log but too early is
        // reported in the same way as one that is absent.
        at = std::find(at, lines.end(), text);
        if (at == lines.end()) {
            std::string log;
            for (const std::string &line : lines)
                log += "  " + line + "\n";
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << text << "\"\nlog:\n" << log;
        }
        // Steps past the match, so a text wanted twice needs two lines in the log.
        ++at;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult noErrorOrWarning(const std::vector<std::string> &lines)
{
    // The first character of each line is its kind letter, so this looks at the severity and not
    // at words in the message.
    for (const std::string &line : lines)
        if (line[0] == 'E' || line[0] == 'W')
            return ::testing::AssertionFailure() << line;
    return ::testing::AssertionSuccess();
}

// A listening socket on a loopback port, so that the server cannot take it.
class portHolder {
public:
    // A constructor cannot use ASSERT, so a failure is kept in m_ok and the test has to check ok()
    // before it relies on the port being taken.
    explicit portHolder(int port)
    {
        // Close-on-exec keeps the descriptor out of programs started later; one that inherited it
        // would hold the port open beyond this object's life.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each call runs only if the one before it succeeded, so m_ok is true only when the socket
        // is really listening.
        m_ok = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
               ::listen(m_fd, 1) == 0;
    }
    ~portHolder() { ::close(m_fd); }
    bool ok() const { return m_ok; }

private:
    int m_fd = -1;
    bool m_ok = false;
};

// Fixture with one directory and one configuration per test. Settings reach the server only when
// config.write() runs inside startListening or failedStartLog, so a test changes them before it
// calls either. Tests that start a server normally end with stopCleanly, which also checks the
// exit status; those that expect a refusal use failedStartLog, which waits for the process to end
// by itself.
class Server : public ::testing::Test {
protected:
    Server() : config(dir.path()) { config.set("screenlog", "0"); }

    // Starts the server and waits until both of its ports accept.
    std::unique_ptr<serverProcess> startListening()
    {
        auto server = std::make_unique<serverProcess>(std::vector<std::string>{config.write().string()}, dir.path());
        // Until the server blocks SIGTERM, the signal has its default action and would kill the
        // process with no shutdown, so stopCleanly would fail. EXPECT is used because ASSERT
        // cannot leave a function that returns a value.
        EXPECT_TRUE(server->waitForSignalBlocked(SIGTERM, 10s)) << server->stderrText();
        // The file is searched as raw text, so substr(2) drops the "I " that logTexts puts in
        // front. The closing newline keeps port 8001 from matching a line about port 80010.
        EXPECT_TRUE(waitForFileText(config.logFile(), listening.substr(2) + port(1) + "\n", 10s))
            << server->stderrText();
        // The log line is not enough: it is written before the port accepts connections, so a real
        // connection has to prove it.
        EXPECT_TRUE(waitForSourcePort(10s)) << server->stderrText();
        return server;
    }

    // The port base opens before port base + 1. A probe that just closed
    // would be logged as a failed connection, so this one sends a request
    // that the source port drops without a word.
    bool waitForSourcePort(std::chrono::milliseconds timeout) const
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The body runs before the deadline is checked, so at least one attempt is made however
        // short the timeout.
        do {
            rawClient probe;
            // Only a failed connect or send is tried again. Once the request is out, its outcome
            // is the answer, and waiting for the close can run up to 5 seconds past the timeout.
            if (probe.connect(config.portBase() + 1, 200ms) && probe.send("GET / HTTP/1.0\r\n\r\n"))
                return probe.readToClose(5s).ok();
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    // Stops the server with SIGTERM and expects a clean exit.
    void stopCleanly(serverProcess &server)
    {
        const auto status = server.stop(SIGTERM);
        // Guards the dereference below when the server did not exit in time. It leaves only this
        // helper, so the calling test goes on after the failure.
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exitedWith(0)) << *status << "\n" << server.stderrText();
    }

    // Runs a server whose start-up must fail and returns its log.
    std::vector<std::string> failedStartLog()
    {
        serverProcess server({config.write().string()}, dir.path());
        // Does not wait for the ports, since a refused start-up may never open them. An empty
        // status means the process was still running after 15 seconds.
        const auto status = server.waitForExit(15s);
        EXPECT_TRUE(status && status->exitedWith(startupFailedStatus))
            << (status ? ::testing::PrintToString(*status) : "still running") << "\n" << server.stderrText();
        return log();
    }

    // Reads the file anew on each call, so a test that makes several checks on one state keeps the
    // result in a variable.
    std::vector<std::string> log() const { return logTexts(readFile(config.logFile())); }
    // Offset 0 is the port base, offset 1 the source port.
    std::string port(int offset = 0) const { return std::to_string(config.portBase() + offset); }

    // Declared before config, whose constructor takes the directory's path; members are built in
    // the order of declaration.
    tempDir dir;
    serverConfig config;
};

} // namespace

TEST_F(Server, StartUpLogsBannerPidRunnersAndListenersInOrder)
{
    config.set("cpucount", "3");
    // Written here to learn the path that the log must name; startListening writes the file again
    // before it starts the server.
    const std::string confPath = config.write().string();
    auto server = startListening();
    const auto lines = log();
    EXPECT_TRUE(inOrder(lines, {
                                   "I ***************************************************************",
                                   "I ** Tarnwell Velnomar (Velno)",
                                   "I ** Use \"tw_serv filename.conf\" to specify a config file.",
                                   "I ***************************************************************",
                                   "I [Tarnwell] Velno/posix(bsd) v2.0.0.27 (Jul 18 2011) starting up...",
                                   "I [MAIN] PID: " + std::to_string(server->pid()),
                                   "I [MAIN] Loaded config from " + confPath,
                                   "I [MAIN] Calculated CPU count is " + std::to_string(processorCount()),
                                   "I [MAIN] Starting 3 network threads",
                                   listening + port(),
                                   listening + port(1),
                               }));
    EXPECT_TRUE(noErrorOrWarning(lines));
    stopCleanly(*server);
}

TEST_F(Server, RunnerCountIsCpucountOrTheProcessorCount)
{
    const std::string processors = std::to_string(processorCount());
    // Positive counts are taken as they are; an unset key, zero and a negative number fall back to
    // the processor count.
    const struct {
        const char *cpucount; // null: not set
        std::string runners;
    } rows[] = {{"3", "3"}, {"1", "1"}, {nullptr, processors}, {"0", processors}, {"-2", processors}};
    // The rows share one configuration, so the null row must remove the key that the row before it
    // set. They also share the ports, so each server is stopped before the next one starts.
    for (const auto &r : rows) {
        if (r.cpucount)
            config.set("cpucount", r.cpucount);
        else
            config.remove("cpucount");
        auto server = startListening();
        EXPECT_TRUE(contains(log(), "I [MAIN] Starting " + r.runners + " network threads"))
            << (r.cpucount ? r.cpucount : "unset");
        stopCleanly(*server);
    }
}

TEST_F(Server, SigtermEndsTheLoopAndRunsTheShutdown)
{
    auto server = startListening();
    stopCleanly(*server);
    const auto lines = log();
    EXPECT_TRUE(inOrder(lines, {listening + port(1), "I [MAIN] Exiting loop", "I [MAIN] Runner shutdown",
                                "I <***>\tLogger shutdown"}));
    // inOrder allows other lines after the last match, so this adds that nothing is logged after
    // the logger's own shutdown line.
    EXPECT_EQ(lines.back(), "I <***>\tLogger shutdown");
    EXPECT_TRUE(noErrorOrWarning(lines));
    rawClient late;
    EXPECT_FALSE(late.connect(config.portBase(), 200ms)) << "the listener closed with its runner";
}

TEST_F(Server, SighupEndsTheOldLogFileAndBeginsANewOne)
{
    auto server = startListening();
    ASSERT_TRUE(server->sendSignal(SIGHUP));
    // Waits for the first line of the new file. By then the old file has been closed off under its
    // numbered name, and both can be read.
    ASSERT_TRUE(waitForFileText(config.logFile(), "[MAIN] Rotated log file", 10s)) << server->stderrText();

    const auto current = log();
    const auto old = logTexts(readFile(dir.path() / "tw_vive2_1.log"));
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(current.front(), "I [MAIN] Rotated log file");
    EXPECT_EQ(old.back(), "I [MAIN] Rotating log file");
    EXPECT_TRUE(contains(old, listening + port(1))) << "the old file holds the start-up";
    // The default action of SIGHUP ends a process, so this shows that the server handled the
    // signal and went on.
    EXPECT_TRUE(server->running());
    stopCleanly(*server);
}

TEST_F(Server, AnHttpRequestOnTheSourcePortIsClosedWithNothingSent)
{
    auto server = startListening();
    rawClient client;
    ASSERT_TRUE(client.connect(config.portBase() + 1));
    ASSERT_TRUE(client.send("GET / HTTP/1.0\r\n\r\n"));
    const auto reply = client.readToClose(10s);
    // Told apart from the empty data below: a read that timed out would also have received
    // nothing, but would not end as done. waitForSourcePort relies on the same behaviour for its
    // probe.
    EXPECT_EQ(reply.status, rawClient::readStatus::done);
    EXPECT_EQ(reply.data, "");
    EXPECT_TRUE(server->running());
    stopCleanly(*server);
}

// Linux refuses an address-specific bind next to another one on the same
// port unless both sockets share the port explicitly.
TEST_F(Server, DifferentSourceAndDestinationAddressesShareThePortBase)
{
    config.set("dstip", "127.0.0.2");
    auto server = startListening();
    const auto lines = log();
    // One listener for each of the two addresses. The log text holds the port but no address, so
    // they show as two equal lines.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), listening + port()), 2);
    EXPECT_TRUE(contains(lines, listening + port(1)));
    EXPECT_TRUE(noErrorOrWarning(lines));
    stopCleanly(*server);
}

TEST_F(Server, AnEmptyAdminPasswordTakesTheSourcePassword)
{
    // Leaving the key out is accepted without a warning, whereas writing the same password in both
    // keys is refused, as the first row of the start-up failures test shows.
    config.remove("adminpassword");
    auto server = startListening();
    EXPECT_TRUE(noErrorOrWarning(log()));
    stopCleanly(*server);
}

TEST_F(Server, StartUpFailuresLogTheirTextRunTheShutdownAndExitWith254)
{
    // The texts carry no kind letter; the checks below put "E " in front.
    const struct {
        const char *what;
        std::vector<std::pair<std::string, std::string>> settings; // an empty value removes the key
        std::string text;
    } rows[] = {
        {"equal passwords",
         {{"adminpassword", "sourcesecret"}},
         "[CONFIG] You need to specify different passwords for `adminpassword' and `password'."},
        {"no passwords",
         {{"adminpassword", ""}, {"password", ""}},
         "[CONFIG] You must specify a password for `adminpassword' and `password'."},
        {"stream path without yp2",
         {{"yp2", "0"}, {"streamid_1", "1"}, {"streampath_1", "/live"}},
         "[CONFIG] You must use yp2=1 if you are providing a stream url path. stream id=1"},
        {"public multi-stream without yp2",
         {{"yp2", "0"}, {"publicserver", "default"}, {"streamid_1", "1"}, {"streamid_2", "2"}},
         "[CONFIG] You must use yp2=1 to register a multi-stream public server. count=2"},
        // The shutdown lists the streams again; the same error must not end it early.
        {"unreadable relay url",
         {{"streamid_2", "2"}, {"streamrelayurl_2", "nonsense"}},
         "Parse error in relay url (nonsense)"},
    };
    for (const auto &r : rows) {
        // Every row begins from the fixture's settings; the copy is put back at the end of the
        // loop so that one row's faulty keys do not cause the next row's refusal.
        serverConfig original = config;
        for (const auto &[key, value] : r.settings)
            value.empty() ? config.remove(key) : config.set(key, value);
        const auto lines = failedStartLog();
        EXPECT_TRUE(inOrder(lines, {"E " + r.text, "I [MAIN] Runner shutdown", "I <***>\tLogger shutdown"}))
            << r.what;
        // The order check would pass if the error came twice, once at start-up and again in the
        // shutdown, so the count is checked as well.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "E " + r.text), 1) << r.what;
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const std::string &l) { return l.rfind(listening, 0) == 0; }))
            << r.what << ": no listener opens after a refused setting";
        config = original;
    }
}

TEST_F(Server, APortThatCannotBeOpenedEndsTheStartUp)
{
    // Only the second port is taken, so the port base opens first and the failure comes with one
    // listener already up.
    portHolder taken(config.portBase() + 1);
    ASSERT_TRUE(taken.ok());
    const auto lines = failedStartLog();
    // Only the part up to "because" is compared, which leaves the reason free to vary.
    const std::string prefix = "E Error opening port " + port(1) + " because ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&prefix](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
    // The line for the second port is expected although opening it fails: it announces the attempt
    // and does not prove success.
    EXPECT_TRUE(inOrder(lines, {listening + port(), listening + port(1), "I [MAIN] Runner shutdown"}));
}

TEST_F(Server, ListsAreLoadedAtStartAndSavedAtExit)
{
    // The number in brackets in the log tells the lists apart: 0 for this server-wide file, 2 for
    // the files of stream 2.
    const auto banFile = dir.writeFile("tw_vive2.ban", "1.2.3.4;255;\n");
    const auto streamBanFile = dir.writeFile("stream2.ban", "5.6.7.8;255;x\n");
    const auto streamRipFile = dir.writeFile("stream2.rip", "9.9.9.9\n");
    config.set("streamid_2", "2")
        .set("streambanfile_2", streamBanFile.string())
        .set("streamripfile_2", streamRipFile.string())
        .set("streamw3clog_2", (dir.path() / "stream2_w3c.log").string());
    auto server = startListening();
    // The ports are taken before any file is read (a second server stops
    // there); they accept only once the lists are loaded.
    EXPECT_TRUE(inOrder(log(), {listening + port(), "I [BAN] Banned 1 IP (0)", "I [BAN] Banned 1 IP (2)",
                                "I [RIP] Reserved 1 IP (2)"}));
    // Both W3C logs exist once the server accepts, before any listener has connected.
    EXPECT_TRUE(std::filesystem::exists(config.value("w3clog")));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "stream2_w3c.log"));

    // Gone while the server runs: only the save at exit brings them back.
    for (const auto &file : {banFile, streamBanFile, streamRipFile})
        std::filesystem::remove(file);
    stopCleanly(*server);
    // Read only after the server has exited, since the save is part of the shutdown. The text must
    // come back byte for byte, including the fields after the address.
    EXPECT_EQ(readFile(banFile), "1.2.3.4;255;\n");
    EXPECT_EQ(readFile(streamBanFile), "5.6.7.8;255;x\n");
    EXPECT_EQ(readFile(streamRipFile), "9.9.9.9\n");
}

// Uses no fixture because there is no configuration to write, and so no configured log file; the
// messages are looked for on the console streams.
TEST(ServerWithoutConfiguration, AMissingFileIsNamedAndTheStartUpEndsWith254)
{
    defaultLogGuard guard;
    const std::string passed = "Passed config file does not exist (check the file path exists)";
    const struct {
        std::vector<std::string> args;
        std::string text;
    } rows[] = {
        {{"no-such-file.conf"}, passed},
        {{"daemon", "no-such-file.conf"}, passed},
        {{}, "No config file passed"},
        {{"daemon"}, "No config file passed"},
    };
    for (const auto &r : rows) {
        tempDir workDir; // holds no *.conf, so the chooser finds nothing to offer
        serverProcess server(r.args, workDir.path());
        const bool daemon = !r.args.empty() && r.args[0] == "daemon";
        if (daemon) {
            ASSERT_TRUE(server.followDaemon(10s)) << server.stderrText();
        }
        const auto status = server.waitForExit(15s);
        const std::string what = r.args.empty() ? "no arguments" : r.args.back() + (daemon ? " (daemon)" : "");
        ASSERT_TRUE(status) << what;
        EXPECT_TRUE(status->exitedWith(startupFailedStatus)) << what << ": " << *status;
        // Raw console form, with tabs around the kind letter, unlike the "E text" lines of
        // logTexts. Errors are expected on standard error, the shutdown's information line on
        // standard output.
        EXPECT_NE(server.stderrText().find("\tE\tmsg:[MAIN] " + r.text + "\n"), std::string::npos)
            << what << ":\n" << server.stderrText();
        EXPECT_NE(server.stdoutText().find("\tI\tmsg:[MAIN] Runner shutdown\n"), std::string::npos) << what;
    }
}
