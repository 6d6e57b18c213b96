#pragma once
// The server's service: SERVER::run(stdServiceBase &) is the server's run
// function; CONFIG is the configuration class, whose instance (given to the
// constructor) names the service, the log settings and loads the command
// line.
#include "platform/consoleLogger_element.h"
#include "platform/fileLogger_element.h"
#include "platform/fileUtil.h"
#include "platform/logger.h"
#include "platform/signalThread.h"
#include "platform/stdServiceUnixgeneric.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// The program version ("2.0.0.27"); defined with the configuration.
std::string getVersionString();

template <class SERVER, class CONFIG>
class stdServiceUnix : public stdServiceUnixgeneric {
public:
    // The file sink rotates daily and keeps five old files.
    static constexpr int logRotationIntervalMs = 86400000;
    static constexpr int logBackupCount = 5;

    explicit stdServiceUnix(CONFIG &configuration) : m_config(configuration) {}

    void addConsoleElement() override
    {
        g_logger->addElement(new Qel_logger::consoleLogger_element(m_config.getServiceName(), 0));
    }

    // Every new sink is made before the running logger is touched, so a log
    // file that cannot be opened leaves the logger as it was. A re-targeting
    // keeps the earlier sinks: later lines go to both files. A daemon points
    // its standard streams at /dev/null here (see run_daemon).
    void setupLogElements(bool update) override
    {
        std::vector<std::unique_ptr<Qel_logger::logger::element>> sinks;
        const uniString::utf8 path = m_config.getFileLog();
        if (!path.empty())
            sinks.push_back(std::make_unique<Qel_logger::fileLogger_element>(
                m_config.getServiceName(), path, logRotationIntervalMs, logBackupCount));
        if (!update && m_config.getConsoleLogging())
            sinks.push_back(std::make_unique<Qel_logger::consoleLogger_element>(m_config.getServiceName(), 0));
        // A daemon lets go of its launcher's terminal (or files, or pipe)
        // once its log file is open: what failed up to here was reported
        // there, and from here on its lines go to the log only. Before the
        // logger thread starts, so no line of it is written there. Without
        // its configuration file it keeps them: its start-up is about to
        // fail and says why there.
        if (!update && g_daemonMode && m_configurationFound)
            detachStandardStreams();
        if (update)
            g_logger->stopThread(); // the sink list changes only while it is stopped
        for (auto &sink : sinks)
            g_logger->addElement(sink.release());
    }

    void init() override
    {
        initHook();
        storeCurrentDirectory();
    }

    int run(const argumentList &args) override
    {
        int result = -1;
        // The stop event is not reset here: a stop signal that arrived since
        // the signals were blocked has already ended the signal thread, and
        // clearing its event would leave a server that no signal can stop.
        // Outside the guarded part: a bad command line or a log file that
        // cannot be opened reaches serviceMain's console report.
        parseCommandLine(args);
        loggerStartup(uniString::utf8(getVersionString()), false);
        try {
            Qel_logger::postDebug(uniString::utf8("<***>\t") + m_config.getLoggerStartupText());
            result = SERVER::run(*this);
        } catch (const std::exception &e) {
            Qel_logger::postError(uniString::utf8("<***>\tException in main: ") + e.what());
        } catch (...) {
            Qel_logger::postError("<***>\tUnknown exception in main()");
        }
        afterRun();
        loggerShutdown();
        return result;
    }

private:
    // The first argument names the configuration file, loaded at once so its
    // log settings apply from the first line; any further one is an error.
    void parseCommandLine(const argumentList &args)
    {
        // Relative names resolve as the load resolves them (a daemon is in "/").
        m_configurationFound = !args.empty() && fileExists(args.front());
        const argumentList rest = m_config.loadFromCommandLine(args);
        if (rest.empty())
            return;
        uniString::utf8 text("Bad cmd line parameters ");
        for (const uniString::utf8 &word : rest)
            text += word + " ";
        uniString::throwRuntimeError(text);
    }

    CONFIG &m_config;
    bool m_configurationFound = false;   // the command line named an existing file
};
