#pragma once
// One pass of a runner (or of a listener over its connections) over a list
// of machines: each is sliced until it stops asking to run again, at most
// a bounded number of times; what the machines wait for is gathered for the
// wait that ends the pass; finished machines are dropped afterwards.
#include "httplib/fsm.h"
#include "platform/logger.h"

#include <exception>
#include <string>
#include <vector>

namespace httpLib {

// A machine that still asks to run again after its slices waits this long
// at most, so a machine that always asks cannot hold its thread.
constexpr int shortWaitMs = 1;

// Slices one machine (slice() gives a trigger) up to maxSlices times in a
// row. An exception that escapes the machine's own handling ends that
// machine only: it is logged and reported as finished.
template <class Slice>
trigger runSlices(int maxSlices, const char *logPrefix, Slice slice)
{
    trigger result;
    try {
        int slices = 0;
        do {
            result = slice();
        } while (!result.finished && result.runAgain && ++slices < maxSlices);
    } catch (const std::exception &e) {
        Qel_logger::postError(std::string(logPrefix) + e.what());
        result = trigger();
        result.finished = true;
    } catch (...) {
        Qel_logger::postError(std::string(logPrefix) + "Unknown exception");
        result = trigger();
        result.finished = true;
    }
    return result;
}

class machinePass {
public:
    // Adds one machine's last trigger of the pass.
    void add(size_t index, const trigger &result)
    {
        if (result.finished)
            m_finished.push_back(index);
        else if (result.runAgain)
            m_wait.boundWait(shortWaitMs);
        else
            m_wait.addWait(result);
    }

    // Drops the finished machines, the highest index first so the lower
    // ones stay valid.
    template <class List>
    void eraseFinished(List &machines)
    {
        for (auto it = m_finished.rbegin(); it != m_finished.rend(); ++it)
            machines.erase(machines.begin() + static_cast<long>(*it));
        m_finished.clear();
    }

    trigger &wait() noexcept { return m_wait; }
    // The wait's bound in microseconds (-1: none), never beyond limitMs
    // when that is not -1.
    long waitUsec(int limitMs = -1) const
    {
        trigger bounded = m_wait;
        bounded.boundWait(limitMs);
        return bounded.waitMs < 0 ? -1L : static_cast<long>(bounded.waitMs) * 1000L;
    }

private:
    trigger m_wait;
    std::vector<size_t> m_finished;
};

} // namespace httpLib
