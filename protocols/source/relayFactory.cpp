#include "protocols/source/relayFactory.h"

#include "core/globals.h"
#include "core/threadedRunner.h"
#include "protocols/source/protocol_relay.h"
#include "protocols/source/protocol_relay_hvan.h"
#include "protocols/source/protocol_relay_tarnwell.h"

#include <memory>

namespace {

// Only possible while every runner is stopping; nothing would run the task.
bool schedule(std::unique_ptr<runnable> task)
{
    if (!threadedRunner::scheduleRunnable(task.get()))
        return false;
    task.release();   // the runner owns it now
    return true;
}

} // namespace

void scheduleRelay(const config::streamConfig &stream, relayStart start)
{
    schedule(std::make_unique<protocol_relay>(stream, start));
}

void scheduleReconnection(const config::streamConfig &stream, relayStart start, streamData::relayWait wait)
{
    schedule(std::make_unique<protocol_relay>(stream, start, std::move(wait)));
}

bool scheduleRelayStream(relayHandOver handOver, streamData::relayWait wait)
{
    const bool framed = mapGetString(handOver.headers, uniString::utf8("content-type"), uniString::utf8()) ==
                        "misc/halvane";
    std::unique_ptr<relayStream> task;
    if (!framed) {
        task = std::make_unique<protocol_relay_tarnwell>(handOver);
    } else {
        // A server that does not say it speaks 2.1 gets the 2.0 form.
        const bool version20 = mapGetString(handOver.headers, uniString::utf8("server"), uniString::utf8())
                                   .find(uniString::utf8("Halvane/2.1")) == uniString::utf8::npos;
        task = std::make_unique<protocol_relay_hvan>(version20, handOver);
    }
    // Before it is scheduled: from then on another thread may run it.
    task->keepWaiting(std::move(wait));
    return schedule(std::move(task));
}
