#include "platform/serviceMain.h"
#include "platform/signalThread.h"
#include "platform/waitForObjects.h"

// Until the service framework runs the server, the service only waits for a
// stop request.
int startService(const argumentList &)
{
    waitForSingleObject(g_stopEvent, -1);
    return 0;
}

int main(int argc, char **argv)
{
    argumentList args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return dispatchCommand(std::move(args));
}
