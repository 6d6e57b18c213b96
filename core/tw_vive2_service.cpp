#include "core/tw_vive2_service.h"

#include "core/banList.h"
#include "core/globals.h"
#include "core/microServer.h"
#include "core/pendingRequests.h"
#include "core/ripList.h"
#include "core/startupCleanup.h"
#include "core/streamData.h"
#include "core/threadedRunner.h"
#include "core/w3cLog.h"
#include "platform/cpuCount.h"
#include "platform/fileUtil.h"
#include "platform/logger.h"
#include "platform/signalThread.h"
#include "platform/socketOps.h"
#include "platform/stdServiceBase.h"
#include "platform/stringUtil.h"
#include "platform/waitForObjects.h"
#include "yp/yp1.h"
#include "yp/yp2.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

using uniString::utf8;
using Qel_logger::postInfo;

void logDeferredConfigMessages()
{
    for (const utf8 &text : g_config.deferredLogMessages())
        Qel_logger::postWarning(text);
}

std::string getDirectoryPart(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

namespace serverStartup {

int runnerCount(int configured)
{
    return configured >= 1 ? configured : processorCount();
}

std::string listenAddress(const uniString::utf8 &configured)
{
    const std::string address = toStdString(toLower(trimWhitespace(configured)));
    return address == "any" ? std::string() : address;
}

std::vector<listenerPlan> listenerLayout(const std::string &sourceAddress, const std::string &destinationAddress,
                                         int portBase)
{
    const int sourceSide = protocolPages | protocolIcySource | protocolFramedSource;
    const int listenerSide = protocolPages | protocolIcyListener | protocolFramedListener | protocolRtmp;
    std::vector<listenerPlan> layout;
    // Two names of one address (or two names that are no addresses at all,
    // which inet_addr reads alike) share one listener.
    if (sourceAddress != destinationAddress &&
        inet_addr(sourceAddress.c_str()) != inet_addr(destinationAddress.c_str())) {
        layout.push_back({sourceAddress, portBase, sourceSide, true});
        layout.push_back({destinationAddress, portBase, listenerSide, true});
    } else {
        layout.push_back({sourceAddress, portBase, sourceSide | listenerSide, false});
    }
    layout.push_back({sourceAddress, portBase + 1, protocolIcySource, false});
    return layout;
}

descriptorLimit raiseDescriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return {};
    descriptorLimit result;
    result.before = static_cast<size_t>(limit.rlim_cur);
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is more than the kernel gives; the soft
        // limit then stays.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    result.after = static_cast<size_t>(limit.rlim_cur);
    return result;
}

namespace {

// A relay URL without a path reads back with the path "/"; only a longer one
// names a stream path on the other server.
bool namesRelayPath(const config::relayUrl &url)
{
    return !url.path().empty() && url.path() != "/";
}

} // namespace

void checkDirectorySettings(const config::streamConfigMap &streams, bool yp2, const uniString::utf8 &publicServer)
{
    if (yp2)
        return;
    const utf8 prefix = config::logSectionName();
    unsigned localStreams = 0;
    for (const auto &[id, stream] : streams) {
        if (!stream.m_urlPath.empty())
            uniString::throwRuntimeError(
                prefix + "You must use yp2=1 if you are providing a stream url path. stream id=" + toString(id));
        if (namesRelayPath(stream.m_relayUrl))
            uniString::throwRuntimeError(
                prefix + "You must use yp2=1 if you are relaying against a fully qualified url. stream id=" +
                toString(id));
        if (!stream.m_relayUrl.isSet())
            ++localStreams;
    }
    if (publicServer != "never" && localStreams > 1)
        uniString::throwRuntimeError(prefix + "You must use yp2=1 to register a multi-stream public server. count=" +
                                     toString(localStreams));
}

} // namespace serverStartup

namespace {

// The shutdown waits: 100 looks, 0.1 s apart, so at most about 10 s each.
constexpr int shutdownPolls = 100;
constexpr int shutdownPollMicroseconds = 100000;
// One wait of the main loop: 1000 polls of 1 ms, about one second.
constexpr int loopWaitPolls = 1000;
// Results of waitForMultipleObjects over g_waitObjects (1-based, in order).
constexpr int stopEventIndex = 1;
constexpr int hupEventIndex = 3;

void logBanner()
{
    postInfo("***************************************************************");
    postInfo("** Tarnwell Velnomar (Velno)");
    postInfo("** Use \"tw_serv filename.conf\" to specify a config file.");
    postInfo("***************************************************************");
    postInfo("[Tarnwell] Velno/posix(bsd) v" + getVersionString() + " (Jul 18 2011) starting up...");
    postInfo("[MAIN] PID: " + toString(getpid()));
}

// The chooser loaded a file that names another log file: the running logger
// also writes there from now on.
void retargetLogger(stdServiceBase &service)
{
    const std::string logFile = toStdString(g_config.logFile());
    if (logFile.find('/') != std::string::npos && !pathMatchesGlob(getDirectoryPart(logFile)))
        uniString::throwRuntimeError("[MAIN] Log file path does not exist (check the folder path exists)");
    service.loggerStartup(utf8(getVersionString()), true);
}

// A configuration file that is missing is replaced by one the operator
// picks on the console (never in daemon mode).
void ensureConfigFile(stdServiceBase &service)
{
    const utf8 named = g_config.confFile();
    if (!named.empty() && config::fileExists(named)) {
        postInfo("[MAIN] Loaded config from " + named);
        return;
    }
    const utf8 logFileBefore = g_config.logFile();
    if (!g_config.promptForConfigFile()) {
        const utf8 passed = g_config.confFile();
        if (!passed.empty() && !config::fileExists(passed))
            uniString::throwRuntimeError("[MAIN] Passed config file does not exist (check the file path exists)");
        uniString::throwRuntimeError("[MAIN] No config file passed");
    }
    if (g_config.logFile() != logFileBefore)
        retargetLogger(service);
    postInfo("[MAIN] Loaded config from " + g_config.confFile());
}

// The caps on unfinished requests per address follow the limit.
void takeDescriptorLimit()
{
    const serverStartup::descriptorLimit limit = serverStartup::raiseDescriptorLimit();
    if (limit.after == 0) {
        Qel_logger::postWarning("[MAIN] The descriptor limit cannot be read");
        return;
    }
    postInfo("[MAIN] Descriptor limit is " + toString(limit.after) +
             (limit.after != limit.before ? " (raised from " + toString(limit.before) + ")" : std::string()));
    pendingRequests::instance().setDescriptorLimit(limit.after);
}

void checkPasswords(const config::streamConfigMap &streams)
{
    const utf8 prefix = config::logSectionName();
    if (g_config.adminPassword().empty())
        g_config.setOption("adminpassword", g_config.password());
    else if (g_config.adminPassword() == g_config.password())
        uniString::throwRuntimeError(
            prefix + "You need to specify different passwords for `adminpassword' and `password'.");
    if (g_config.adminPassword().empty() && g_config.password().empty())
        uniString::throwRuntimeError(prefix + "You must specify a password for `adminpassword' and `password'.");
    if (config::setupPasswords(streams) != 0)
        uniString::throwRuntimeError(
            prefix + "Check the stream configurations above or ensure `adminpassword' and `password' have been set.");
}

// A W3C log another running server writes stops the start-up: this server
// would either take it from that one or log nowhere. Other failures are
// logged and the stream goes without its own log.
void openW3cLog(const utf8 &fileName, uint32_t streamId)
{
    if (w3cLog::open(fileName, streamId) == w3cLog::openResult::inUse)
        uniString::throwRuntimeError("[MAIN] The W3C log " + fileName +
                                     " is in use by another running server; not starting");
}

void openW3cLogs(const config::streamConfigMap &streams)
{
    if (g_config.w3cEnable())
        openW3cLog(g_config.w3cLog(), 0);
    for (const auto &entry : streams)
        if (g_config.stream_w3cLog_isSet(entry.first))
            openW3cLog(g_config.stream_w3cLog(entry.first), entry.first);
}

// The lists report their own failures in the log.
void loadLists(const config::streamConfigMap &streams)
{
    g_banList.load(g_config.banFile(), 0);
    g_ripList.load(g_config.ripFile(), 0);
    for (const auto &entry : streams) {
        const uint32_t id = entry.first;
        if (g_config.stream_banFile_isSet(id))
            g_banList.load(g_config.stream_banFile(id), id);
        if (g_config.stream_ripFile_isSet(id))
            g_ripList.load(g_config.stream_ripFile(id), id);
    }
}

void startRelays()
{
    for (const config::streamConfig &relay : g_config.getRelayList())
        scheduleRelay(relay);
}

// The identity texts the handlers read; set before any of them runs.
void setIdentity(const std::string &destinationAddress)
{
    g_portBase = g_config.portBase();
    g_publicHost = utf8(destinationAddress);
    if (!g_publicHost.empty())
        return;
    char hostName[254] = {};
    if (gethostname(hostName, sizeof(hostName) - 1) != 0) {
        Qel_logger::postWarning("[MAIN] gethostname() failed");
        return;
    }
    g_publicHost = utf8(socketOps::hostNameToAddressTHROW(hostName, g_portBase));
}

// A task that no runner takes would never run, so start-up stops there.
void scheduleOrThrow(runnable *task, const std::string &what)
{
    if (threadedRunner::scheduleRunnable(task))
        return;
    delete task;
    uniString::throwRuntimeError("[MAIN] No network thread took the " + what);
}

// Binding throws "Error opening port ..." when a port is taken.
std::vector<std::unique_ptr<microServer>> bindListeners(const std::string &sourceAddress,
                                                        const std::string &destinationAddress)
{
    std::vector<std::unique_ptr<microServer>> listeners;
    for (const serverStartup::listenerPlan &plan :
         serverStartup::listenerLayout(sourceAddress, destinationAddress, g_portBase))
        listeners.push_back(std::make_unique<microServer>(plan.address, plan.port, plan.flags, plan.reusePort));
    return listeners;
}

void startListeners(std::vector<std::unique_ptr<microServer>> listeners)
{
    for (std::unique_ptr<microServer> &listener : listeners) {
        const int port = listener->boundPort();
        scheduleOrThrow(listener.release(), "listener on port " + toString(port));
    }
}

// Both clients exist in every run; the yp2 setting decides elsewhere which
// one the stream store drives.
void startDirectoryClients()
{
    scheduleOrThrow(new yp1(), "yp1 directory client");
    scheduleOrThrow(new yp2(), "yp2 directory client");
}

// Polls the signal events until the stop event is found.
void mainLoop()
{
    g_waitObjects = {&g_stopEvent, &g_winchEvent, &g_hupEvent, &g_usr1Event, &g_usr2Event};
    while (!stopRequested()) {
        const int signalled =
            waitForMultipleObjects(static_cast<int>(g_waitObjects.size()), g_waitObjects.data(), false, loopWaitPolls);
        if (signalled == stopEventIndex) {
            setStopRequested(true);
        } else if (signalled == hupEventIndex) {
            // The first line ends the old file, the second begins the new
            // one, written by the logger only when the rotation worked.
            postInfo("[MAIN] Rotating log file");
            Qel_logger::post(Qel_logger::rotateMessage("[MAIN] Rotated log file"));
        }
    }
    postInfo("[MAIN] Exiting loop");
    if (g_config.configRewrite())
        g_config.rewriteConfigurationFile();
}

// Sleeps in steps of 0.1 s while the condition holds, at most 100 times.
template <typename Condition>
void waitWhile(Condition condition)
{
    for (int poll = 0; poll < shutdownPolls && condition(); ++poll)
        selectSleep(0, shutdownPollMicroseconds);
}

// Marks every stream dead; the sources' tasks end on the runners when they
// next look at their stream.
void terminateSources()
{
    if (streamData::streamCount() == 0)
        return;
    postInfo("[MAIN] Terminating sources (may take up to 10 seconds if required)");
    streamData::killAllStreams();
    waitWhile([] { return streamData::streamIdAtIndex(0) != 0; });
}

// The runners still run here, so the clients can send their removals.
void waitForDirectoryClients()
{
    if (yp1::pendingRequests() == 0 && yp2::pendingRequests() == 0)
        return;
    postInfo("[MAIN] Waiting for final YP remsrvs (may take up to 10 seconds if required)");
    waitWhile([] { return yp1::pendingRequests() != 0; });
    waitWhile([] { return yp2::pendingRequests() != 0; });
}

void saveStreamFiles(const config::streamConfigMap &streams, bool saveBans, bool saveReserved)
{
    for (const auto &entry : streams) {
        const uint32_t id = entry.first;
        if (saveBans && g_config.stream_banFile_isSet(id) && !g_config.stream_banFile(id).empty())
            g_banList.save(g_config.stream_banFile(id), id);
        if (saveReserved && g_config.stream_ripFile_isSet(id) && !g_config.stream_ripFile(id).empty())
            g_ripList.save(g_config.stream_ripFile(id), id);
        if (g_config.stream_w3cLog_isSet(id))
            w3cLog::close(id);
    }
}

// Lists that were never loaded are not saved: the files may belong to a
// server that is running (a start that stopped at its ports).
void saveAndCloseFiles(const config::streamConfigMap &streams, bool listsLoaded)
{
    const bool saveBans = listsLoaded && g_config.saveBanListOnExit();
    const bool saveReserved = listsLoaded && g_config.saveRipListOnExit();
    if (saveBans)
        g_banList.save(g_config.banFile(), 0);
    if (saveReserved)
        g_ripList.save(g_config.ripFile(), 0);
    if (g_config.w3cEnable())
        w3cLog::close(0);
    saveStreamFiles(streams, saveBans, saveReserved);
}

// One run of the server. Owns the runners from their creation to the end of
// the shutdown; main thread only.
class serverRun {
public:
    explicit serverRun(stdServiceBase &service) : m_service(service) {}

    // Start-up and loop in one guarded region; the shutdown runs after
    // either ends, also for objects only partly started.
    int run()
    {
        int result = 0;
        try {
            startUp();
            mainLoop();
        } catch (const std::exception &e) {
            Qel_logger::postError(e.what());
            result = -2;
        } catch (...) {
            Qel_logger::postError("[MAIN] Unknown exception caught");
            result = -1;
        }
        shutDown();
        return result;
    }

private:
    void startUp()
    {
        logDeferredConfigMessages();
        logBanner();
        ensureConfigFile(m_service);
        takeDescriptorLimit();
        postInfo("[MAIN] Calculated CPU count is " + toString(processorCount()));
        startRunners(serverStartup::runnerCount(g_config.cpuCount()));

        const config::streamConfigMap streams = g_config.getStreamConfigs();
        serverStartup::checkDirectorySettings(streams, g_config.yp2(), g_config.publicServer());
        checkPasswords(streams);

        // The ports and then the W3C logs first: a start beside a running
        // server with the same settings stops here, before it has touched
        // any of that server's files. The listeners accept only once the
        // lists are loaded.
        const std::string sourceAddress = serverStartup::listenAddress(g_config.srcIp());
        const std::string destinationAddress = serverStartup::listenAddress(g_config.dstIp());
        setIdentity(destinationAddress);
        std::vector<std::unique_ptr<microServer>> listeners = bindListeners(sourceAddress, destinationAddress);
        m_streams = streams;
        openW3cLogs(m_streams);

        removeStaleSaveCopies(streams);
        loadLists(m_streams);
        m_listsLoaded = true;
        startRelays();
        startListeners(std::move(listeners));
        startDirectoryClients();
        m_startedUp = true;
    }

    void startRunners(int count)
    {
        postInfo("[MAIN] Starting " + toString(count) + " network threads");
        for (int i = 0; i < count; ++i) {
            // In the list before it starts, so a failed start is cleaned up.
            m_runners.push_back(std::make_unique<threadedRunner>());
            m_runners.back()->start();
        }
    }

    void shutDown()
    {
        terminateSources();
        waitForDirectoryClients();
        stopRunners();
        saveAndCloseFiles(streamsForShutdown(), m_listsLoaded);
        g_waitObjects.clear();
        g_config.clearAllOptions();
    }

    // Each runner's thread deletes the tasks it still holds before the join
    // returns.
    void stopRunners()
    {
        postInfo("[MAIN] Runner shutdown");
        for (std::unique_ptr<threadedRunner> &runner : m_runners) {
            runner->stop(true);
            runner->join();
            runner.reset();
        }
        m_runners.clear();
    }

    // The streams as configured now, since a reload may have added some. A
    // configuration that cannot be listed (a bad relay URL) leaves the
    // streams start-up opened files for, so the shutdown still completes.
    config::streamConfigMap streamsForShutdown() const
    {
        try {
            return g_config.getStreamConfigs();
        } catch (const std::exception &e) {
            if (m_startedUp)
                Qel_logger::postError(e.what());
            return m_streams;
        }
    }

    stdServiceBase &m_service;
    config::streamConfigMap m_streams;   // those whose files start-up opened
    bool m_startedUp = false;
    bool m_listsLoaded = false;
    std::vector<std::unique_ptr<threadedRunner>> m_runners;   // in creation order
};

} // namespace

int tw_vive2_service::run(stdServiceBase &service)
{
    g_userAgent = g_userAgentBase + getVersionString();
    serverRun server(service);
    return server.run();
}
