#pragma once
// Machines of the HTTP library. A machine class X keeps its states as member
// functions `trigger xState(const message_t &)`; fsm<X, trigger> adds the
// current state, and refCountedTimeSlicer<X, trigger> makes the machine
// counted so that a runner and other threads can share it. A runner drives
// a machine one time slice (RUN) at a time; the trigger a state returns tells
// the runner what the machine waits for.
//
// X provides: a nested message_t (fsmMessage), a state named initialState,
// and a constructor; its states call setStateOf(this, &X::nextState).
#include "httplib/refCount.h"

#include <utility>
#include <vector>

struct fsmMessage {
    static constexpr int EXIT = 0;    // the state is being left
    static constexpr int ENTER = 1;   // the state has just become current
    static constexpr int RUN = 2;     // one time slice of the current state
    int value;
};

inline fsmMessage exitMessage() noexcept { return fsmMessage{fsmMessage::EXIT}; }
inline fsmMessage enterMessage() noexcept { return fsmMessage{fsmMessage::ENTER}; }
inline fsmMessage runMessage() noexcept { return fsmMessage{fsmMessage::RUN}; }

// What a state hands its runner. waitMs bounds the wait that follows when
// the machine needs a slice at a certain time even without socket activity
// (an idle time-out); -1 sets no bound.
struct trigger {
    bool finished = false;            // the machine has ended; the runner drops it
    bool runAgain = false;            // slice the machine again at once
    std::vector<int> readFds;
    std::vector<int> writeFds;
    int waitMs = -1;

    // Folds another machine's wait into this one: the sockets are added and
    // the earlier of the two deadlines wins.
    void addWait(const trigger &other)
    {
        readFds.insert(readFds.end(), other.readFds.begin(), other.readFds.end());
        writeFds.insert(writeFds.end(), other.writeFds.begin(), other.writeFds.end());
        boundWait(other.waitMs);
    }

    void boundWait(int ms)
    {
        if (ms >= 0 && (waitMs < 0 || ms < waitMs))
            waitMs = ms;
    }
};

// Wait timing of the client runner, in microseconds.
struct runnerTiming {
    int maxWaitUsec = 1000;   // upper bound of the wait
    int minWaitUsec = 100;    // wait after any activity
    int stepUsec = 100;       // growth of the wait after each idle one
};

template <class X, class TRIGGER>
class fsm : public X {
public:
    using message_t = typename X::message_t;
    using state_t = TRIGGER (X::*)(const message_t &);

    // Builds X and selects its initial state without sending a message.
    template <class... Args>
    explicit fsm(Args &&...args) : X(std::forward<Args>(args)...), m_currentState(&fsm::initialState) {}

    // EXIT to the old state, then ENTER to the new one, which is current
    // before its ENTER runs. The triggers of both are discarded.
    void setState(state_t next)
    {
        if (next == m_currentState)
            return;
        (static_cast<X *>(this)->*m_currentState)(exitMessage());
        m_currentState = next;
        (static_cast<X *>(this)->*m_currentState)(enterMessage());
    }

    TRIGGER dispatch(const message_t &message) { return (static_cast<X *>(this)->*m_currentState)(message); }

    state_t currentState() const noexcept { return m_currentState; }

private:
    state_t m_currentState;
};

// For the states of X, which only know themselves as X: every X object is
// built as part of an fsm<X, trigger>.
template <class X>
void setStateOf(X *self, typename fsm<X, trigger>::state_t next)
{
    static_cast<fsm<X, trigger> *>(self)->setState(next);
}

template <class X, class TRIGGER>
class refCountedTimeSlicer : public fsm<X, TRIGGER>, public refCountBaseMT {
public:
    template <class... Args>
    explicit refCountedTimeSlicer(Args &&...args) : fsm<X, TRIGGER>(std::forward<Args>(args)...) {}

    TRIGGER timeSlice() { return this->dispatch(runMessage()); }
    // A slice with a message of the machine's own beyond RUN (the server
    // listener's STOP).
    TRIGGER timeSlice(int messageValue) { return this->dispatch(fsmMessage{messageValue}); }
};
