#include "httplib/httpClient_Runner.h"

#include "httplib/httpLibWait.h"
#include "httplib/machinePass.h"
#include "platform/stackLock.h"

#include <algorithm>
#include <stdexcept>

namespace {

// A connection gets at most this many slices in a row in one pass.
constexpr int maxSlicesPerPass = 5;

// Gate first, then the list: the runner lets such a caller in between passes.
class gatedListLock {
public:
    gatedListLock(Qel_namespace::mutex &gate, Qel_namespace::mutex &list) : m_gate(gate), m_list(list) {}

private:
    stackLock m_gate;
    stackLock m_list;
};

} // namespace

httpClient_Runner::httpClient_Runner(const runnerTiming &timing) : m_timing(timing), m_waitUsec(timing.minWaitUsec)
{
    start();
}

httpClient_Runner::~httpClient_Runner()
{
    // The thread uses the members below; it must end before they go.
    stopThread();
}

void httpClient_Runner::requestThreadStop()
{
    m_stop.set();
}

httpClient_ConnectionPtr httpClient_Runner::newConnection(const resolvedAddress &where)
{
    httpClient_ConnectionPtr connection(new httpClient_Machine(where));
    addConnection(connection);
    return connection;
}

void httpClient_Runner::addConnection(const httpClient_ConnectionPtr &connection)
{
    gatedListLock hold(m_gateLock, m_connectionsLock);
    connection->resetSocket();
    m_connections.push_back(connection);
}

void httpClient_Runner::removeConnection(const httpClient_ConnectionPtr &connection)
{
    gatedListLock hold(m_gateLock, m_connectionsLock);
    const auto found = std::find(m_connections.begin(), m_connections.end(), connection);
    if (found == m_connections.end())
        throw std::logic_error(
            "void httpClient_Runner::removeConnection(refPtr<refCountedTimeSlicer<httpClient_Connection, trigger> "
            ">) Connection for "
            + connection->address().address + ":" + std::to_string(connection->address().port) + " does not exist");
    connection->closeSocket();
    m_connections.erase(found);
}

long httpClient_Runner::currentWaitUsec()
{
    gatedListLock hold(m_gateLock, m_connectionsLock);
    return m_waitUsec;
}

int httpClient_Runner::operator()()
{
    while (!m_stop.isSet()) {
        runPass();
        // Lets a caller that holds the gate and waits for the list go first.
        stackLock gate(m_gateLock);
    }
    return 0;
}

void httpClient_Runner::runPass()
{
    stackLock hold(m_connectionsLock);
    httpLib::machinePass pass;
    for (size_t index = 0; index < m_connections.size(); ++index) {
        httpClient_Machine &connection = *m_connections[index];
        pass.add(index, httpLib::runSlices(maxSlicesPerPass, "[HTTPCLIENT] ",
                                           [&connection] { return connection.timeSlice(); }));
    }
    pass.eraseFinished(m_connections);
    // The adaptive wait alone: connections poll their queues.
    adaptWait(httpLib::waitForSockets(pass.wait().readFds, pass.wait().writeFds, m_waitUsec));
}

void httpClient_Runner::adaptWait(int waitResult)
{
    if (waitResult == 0)
        m_waitUsec = std::min<long>(m_timing.maxWaitUsec, m_waitUsec + m_timing.stepUsec);
    else
        m_waitUsec = m_timing.minWaitUsec;
}
