#include "config/config.h"
#include "platform/logger.h"
#include "platform/serviceMain.h"
#include "platform/signalThread.h"
#include "platform/stdServiceUnix.h"
#include "platform/waitForObjects.h"

namespace {

// Stands in for the server until its run function exists: it logs what the
// configuration reader queued and waits for a stop request. The server
// replaces it as the first argument of the service below.
struct waitForStopServer {
    static int run(stdServiceBase &)
    {
        for (const uniString::utf8 &text : g_config.deferredLogMessages())
            Qel_logger::postWarning(text);
        waitForSingleObject(g_stopEvent, -1);
        return 0;
    }
};

} // namespace

int startService(const argumentList &args)
{
    stdServiceUnix<waitForStopServer, config> service(g_config);
    return service.serviceMain(args);
}

int main(int argc, char **argv)
{
    argumentList args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return dispatchCommand(std::move(args));
}
