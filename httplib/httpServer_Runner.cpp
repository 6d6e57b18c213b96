/*
 * Runs HTTP listeners on one thread in repeated passes: a pass slices the listeners, drops the
 * finished ones, and then sleeps until a socket, a deadline or a pipe wakes it. The pass keeps
 * m_listLock even while it sleeps, so a caller that changes the list goes through listChange,
 * which ends the sleep before it asks for the locks. After a stop, one pass sends STOP, and drain
 * passes go on until the list is empty or the time is used up.
 */
#include "httplib/httpServer_Runner.h"

#include "httplib/httpLibText.h"
#include "httplib/machinePass.h"
#include "platform/stackLock.h"

#include <algorithm>
#include <stdexcept>

namespace {

// Slices one listener gets in a row within one pass.
constexpr int maxListenerSlices = 16;
const char *const logPrefix = "[HTTPSERVER] ";

const char *const addSignature =
    "void httpServer_Runner::addListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char *const removeSignature =
    "void httpServer_Runner::removeListener(refPtr<refCountedTimeSlicer<httpServer_SocketListener, trigger> >)";
const char *const removeEndpointSignature = "void httpServer_Runner::removeListener(const socketOps::endpoint&)";

std::string listenerText(const char *signature, const socketOps::endpoint &where, const char *what)
{
    return std::string(signature) + " - " + " Listener for " + where.address + ":" + std::to_string(where.port)
           + what;
}

// Wakes the runner's wait, then holds the gate and the list; the caller's
// byte is read back under both, so the pipe is empty when the thread next
// waits.
class listChange {
public:
    // Members are built in declaration order, so the byte goes out before either lock is asked
    // for; the thread may be asleep with the list lock held and would not let go otherwise. The
    // gate is taken before the list and released after it, so the thread stops at the gate until
    // the change is done.
    listChange(httpLib::wakePipe &unlock, Qel_namespace::mutex &gate, Qel_namespace::mutex &list)
        : m_wrote(unlock.writeByte()), m_gate(gate), m_list(list)
    {
        // A caller whose write failed must not read, or it could take the byte of another caller
        // that is still waiting.
        if (m_wrote)
            unlock.readByte();
    }

private:
    bool m_wrote;
    stackLock m_gate;
    stackLock m_list;
};

} // namespace

httpServer_Runner::httpServer_Runner(const unsigned int &shutdownTimeout) : m_shutdownTimeout(shutdownTimeout)
{
    if (!m_donePipe.open())
        throw std::runtime_error("httpServer_Runner error creating 'done' pipe");
    if (!m_unlockPipe.open())
        throw std::runtime_error("httpServer_Runner error creating 'unlock' pipe");
    start();
}

httpServer_Runner::~httpServer_Runner()
{
    // The thread uses the members below; it must end before they go.
    stopThread();
}

void httpServer_Runner::requestThreadStop()
{
    // Flag first: the byte wakes the thread, which must then see the flag.
    m_stop.set();
    // Nobody reads this byte back, so it also ends a wait that starts after it was written.
    m_donePipe.writeByte();
}

void httpServer_Runner::addListener(const httpServer_ListenerPtr &listener)
{
    listChange change(m_unlockPipe, m_gateLock, m_listLock);
    const socketOps::endpoint &where = listener->endpoint();
    for (const httpServer_ListenerPtr &held : m_listeners)
        if (held->endpoint() == where)
            throw std::logic_error(listenerText(addSignature, where, " already exists"));
    // Opened before it joins the list, so a failed bind throws with the list unchanged.
    listener->reopenSocket();
    m_listeners.push_back(listener);
}

httpServer_ListenerPtr httpServer_Runner::addListener(const socketOps::endpoint &where,
                                                      const httpServer_addressList &allow,
                                                      const httpServer_addressList &deny,
                                                      const httpServer_Limits &limits)
{
    httpServer_ListenerPtr listener(new httpServer_ListenerMachine(where, allow, deny, limits));
    addListener(listener);
    return listener;
}

void httpServer_Runner::removeListener(const httpServer_ListenerPtr &listener)
{
    listChange change(m_unlockPipe, m_gateLock, m_listLock);
    const auto found = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (found == m_listeners.end())
        throw std::logic_error(listenerText(removeSignature, listener->endpoint(), " does not exist"));
    // Closed here because another holder of the pointer could keep the listener alive, and its
    // port taken, after the erase.
    listener->closeSocket();
    m_listeners.erase(found);
}

void httpServer_Runner::removeListener(const socketOps::endpoint &where)
{
    listChange change(m_unlockPipe, m_gateLock, m_listLock);
    const auto found = std::find_if(m_listeners.begin(), m_listeners.end(),
                                    [&where](const httpServer_ListenerPtr &held) { return held->endpoint() == where; });
    if (found == m_listeners.end())
        throw std::logic_error(listenerText(removeEndpointSignature, where, " does not exist"));
    (*found)->closeSocket();
    m_listeners.erase(found);
}

int httpServer_Runner::operator()()
{
    while (!m_stop.isSet()) {
        normalPass();
        // Lets a caller that holds the gate and waits for the list go first.
        stackLock gate(m_gateLock);
    }
    stopPass();
    const uint32_t t0 = httpLib::msClock();
    // Microseconds to milliseconds: 2500000 gives 2500, and anything below 1000 gives 0, which
    // ends the loop before its first drain pass.
    const uint32_t limitMs = m_shutdownTimeout / 1000;
    for (;;) {
        // Measured anew each round, so all drain passes share one limit: with 2500 allowed and 700
        // gone, the next pass is given 1800.
        const uint32_t elapsed = httpLib::msSince(t0, httpLib::msClock());
        if (elapsed >= limitMs || !drainPass(static_cast<int>(limitMs - elapsed)))
            break;
        stackLock gate(m_gateLock);
    }
    return 0;
}

httpLib::machinePass httpServer_Runner::sliceListeners()
{
    httpLib::machinePass pass;
    for (size_t index = 0; index < m_listeners.size(); ++index) {
        httpServer_ListenerMachine &listener = *m_listeners[index];
        // The cap keeps a listener that goes on asking to run again from starving the others.
        pass.add(index, httpLib::runSlices(maxListenerSlices, logPrefix, [&listener] { return listener.timeSlice(); }));
    }
    // Erased only after the loop: the pass refers to listeners by index, and an earlier erase
    // would shift the later ones.
    pass.eraseFinished(m_listeners);
    return pass;
}

void httpServer_Runner::normalPass()
{
    stackLock hold(m_listLock);
    httpLib::machinePass pass = sliceListeners();
    pass.wait().readFds.push_back(m_donePipe.readFd());
    pass.wait().readFds.push_back(m_unlockPipe.readFd());
    httpLib::waitForSockets(pass.wait().readFds, pass.wait().writeFds, pass.waitUsec());
}

void httpServer_Runner::stopPass()
{
    stackLock hold(m_listLock);
    httpLib::machinePass pass;
    for (size_t index = 0; index < m_listeners.size(); ++index) {
        httpServer_ListenerMachine &listener = *m_listeners[index];
        pass.add(index, httpLib::runSlices(1, logPrefix, [&listener] {
                     return listener.timeSlice(httpServer_SocketListener::STOP);
                 }));
    }
    pass.eraseFinished(m_listeners);
}

bool httpServer_Runner::drainPass(int msLeft)
{
    stackLock hold(m_listLock);
    httpLib::machinePass pass = sliceListeners();
    // Tested before the wait: with no listener left, only the unlock pipe or the time limit could
    // end it.
    if (m_listeners.empty())
        return false;
    // Not the 'done' pipe: its byte stays, and would end every wait at once.
    pass.wait().readFds.push_back(m_unlockPipe.readFd());
    httpLib::waitForSockets(pass.wait().readFds, pass.wait().writeFds, pass.waitUsec(msLeft));
    return true;
}
