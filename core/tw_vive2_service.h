#pragma once
// The server itself: start-up, the main loop over the signal events, and the
// shutdown. It runs once, on the main thread, called by the service framework
// after the command line has been read and the logger has started.
//
// The pieces below the class are the start-up decisions that depend on
// settings alone; they are kept apart so that they can be checked without
// starting a server.
#include "config/config.h"
#include "platform/utf8.h"

#include <string>
#include <vector>

class stdServiceBase;

class tw_vive2_service {
public:
    // 0 after a stop request; -2 when a standard exception ended the start-up
    // or the loop (its text is logged); -1 for an exception of any other
    // type. The whole shutdown runs in every case. The service object is
    // needed to re-target the logger when a chosen file names another log.
    static int run(stdServiceBase &service);
};

// Posts what the configuration reader queued before the logger ran, as
// warnings, in order.
void logDeferredConfigMessages();

// The part of the path up to and including its last "/"; empty without one.
std::string getDirectoryPart(const std::string &path);

namespace serverStartup {

// The cpucount setting, or the processor count when it is below 1.
int runnerCount(int configured);

// An address setting as the listeners take it: trimmed, lower-cased, and
// "any" (all local addresses) as the empty text.
std::string listenAddress(const uniString::utf8 &configured);

// One listening socket to open.
struct listenerPlan {
    std::string address;   // empty: every local address
    int port = 0;
    int flags = 0;         // protocolBits
    bool reusePort = false;
    bool operator==(const listenerPlan &) const = default;
};

// The port base on one listener for everything, or split between the source
// and the destination address when both their texts and their numeric forms
// differ; port base + 1 always takes ICY sources on the source address.
std::vector<listenerPlan> listenerLayout(const std::string &sourceAddress, const std::string &destinationAddress,
                                         int portBase);

// The process's descriptor limit before and after start-up raised its soft
// limit to its hard limit (each connection holds one; the default soft limit
// of 1024 is far below what a station needs). before == after when it was
// there already or could not be raised; 0 when it cannot be read.
struct descriptorLimit {
    size_t before = 0;
    size_t after = 0;
};
descriptorLimit raiseDescriptorLimit();

// Without yp2 the first directory protocol can carry neither stream paths,
// relays of full URLs, nor more than one public stream. Throws the
// "[CONFIG] " text that names the first offending setting.
void checkDirectorySettings(const config::streamConfigMap &streams, bool yp2, const uniString::utf8 &publicServer);

} // namespace serverStartup
