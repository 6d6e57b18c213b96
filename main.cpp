/*
 * Passes the command-line arguments to dispatchCommand and exits with its result.
 */
#include "config/config.h"
#include "core/tw_vive2_service.h"
#include "platform/serviceMain.h"
#include "platform/stdServiceUnix.h"

int startService(const argumentList &args)
{
    // A local, so the service is destroyed once serviceMain returns.
    stdServiceUnix<tw_vive2_service, config> service(g_config);
    return service.serviceMain(args);
}

int main(int argc, char **argv)
{
    argumentList args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return dispatchCommand(std::move(args));
}
