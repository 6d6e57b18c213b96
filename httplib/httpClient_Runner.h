#pragma once
// A thread that drives client connections. Each pass slices every connection
// (at most five slices in a row each) and then waits on the sockets they
// named. There is no wake-up signal: an idle connection polls its request
// queue, and the wait is short and adaptive (timing), so a request queued
// from another thread is taken up within maxWaitUsec.
//
// Locking: gateLock before connectionsLock. The runner thread holds
// connectionsLock for a whole pass, its wait included, and lets a waiting
// caller of add or remove in through gateLock between passes. Callbacks run
// on the runner thread during a pass: they must not add or remove
// connections of their own runner, nor destroy it.
#include "httplib/fsm.h"
#include "httplib/httpClient_Connection.h"
#include "httplib/httpLibWait.h"
#include "platform/Tthread.h"
#include "platform/mutex.h"

#include <vector>

class httpClient_Runner : public Tthread<vthread_stub> {
public:
    // Starts the thread; "thread::start() - Could not start thread" passes on.
    explicit httpClient_Runner(const runnerTiming &timing = runnerTiming());
    // Stops and joins the thread, then releases every connection.
    ~httpClient_Runner() override;

    // Any thread but the runner's own.
    httpClient_ConnectionPtr newConnection(const resolvedAddress &where);
    void addConnection(const httpClient_ConnectionPtr &connection);
    // std::logic_error "... Connection for <address>:<port> does not exist"
    // when this runner does not hold it.
    void removeConnection(const httpClient_ConnectionPtr &connection);

    // The wait of the next pass, in microseconds (for tests).
    long currentWaitUsec();

private:
    int operator()() override;
    void requestThreadStop() override;
    // One pass: slices, drops finished connections, waits.
    void runPass();
    void adaptWait(int waitResult);

    httpLib::stopFlag m_stop;
    const runnerTiming m_timing;
    long m_waitUsec;                                  // guarded by m_connectionsLock
    std::vector<httpClient_ConnectionPtr> m_connections;   // guarded by m_connectionsLock
    Qel_namespace::mutex m_connectionsLock;
    Qel_namespace::mutex m_gateLock;
};
