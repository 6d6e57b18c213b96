#pragma once
// A thread that drives HTTP server listeners (and through them their
// connections). Its wait has no time-out of its own: socket activity, a
// machine's deadline, or one of its two pipes wakes it (the 'unlock' pipe
// for callers of add and remove, the 'done' pipe for the destructor).
//
// Locking: a caller of add or remove writes a byte to the 'unlock' pipe
// (ending the wait), takes gateLock, then listLock, and reads its byte back.
// The thread holds listLock for a whole pass, wait included; between passes
// it takes and releases gateLock, so a waiting caller always gets its turn.
//
// Stopping: the destructor wakes the thread, which sends STOP to every
// listener once (they stop accepting and let their connections finish the
// exchange they are in) and runs them until they have finished or the drain
// time-out has passed; then it joins the thread.
#include "httplib/httpLibWait.h"
#include "httplib/machinePass.h"
#include "httplib/httpServer_SocketListener.h"
#include "platform/Tthread.h"
#include "platform/mutex.h"

#include <vector>

class httpServer_Runner : public Tthread<vthread_stub> {
public:
    // shutdownTimeout: the longest drain after a stop, in microseconds.
    // "httpServer_Runner error creating 'done' pipe" (or 'unlock' pipe);
    // what was made before a failure is closed again.
    explicit httpServer_Runner(const unsigned int &shutdownTimeout);
    ~httpServer_Runner() override;

    // Opens the listener's socket and adds it. std::logic_error "... Listener
    // for <address>:<port> already exists" for an endpoint this runner has;
    // socket failures pass on. Nothing is added then.
    void addListener(const httpServer_ListenerPtr &listener);
    httpServer_ListenerPtr addListener(const socketOps::endpoint &where, const httpServer_addressList &allow,
                                       const httpServer_addressList &deny, const httpServer_Limits &limits = {});
    // Closes the listening socket at once and drops the listener; its
    // connections go with it. std::logic_error "... does not exist".
    void removeListener(const httpServer_ListenerPtr &listener);
    void removeListener(const socketOps::endpoint &where);

private:
    int operator()() override;
    void requestThreadStop() override;
    void normalPass();
    void stopPass();
    // One drain pass; false when there is nothing left to drain.
    bool drainPass(int msLeft);
    // Slices every listener with RUN; listLock held.
    httpLib::machinePass sliceListeners();

    httpLib::wakePipe m_donePipe;
    httpLib::wakePipe m_unlockPipe;
    httpLib::stopFlag m_stop;
    Qel_namespace::mutex m_listLock;
    Qel_namespace::mutex m_gateLock;
    std::vector<httpServer_ListenerPtr> m_listeners;   // guarded by m_listLock
    const unsigned int m_shutdownTimeout;
};
