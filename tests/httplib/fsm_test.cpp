/*
 * Checks the order in which a state machine hands messages to its states, the reference counts
 * kept inside shared objects, the locked queue on empty input, and the runner's default waits.
 * State functions append to a log that the test owns, so one comparison at the end proves both the
 * order and the receiving state. The pointer tests count destructor runs in an outside integer,
 * which can still be read once the objects are gone.
 */
#include "httplib/fsm.h"
#include "httplib/refCount.h"
#include "platform/lockedQueue.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Records every message its states receive, as "state:message".
class recorder {
public:
    using message_t = fsmMessage;
    explicit recorder(std::vector<std::string> *log) : m_log(log) {}

    trigger initialState(const message_t &m) { return note("initial", m); }
    trigger aState(const message_t &m) { return note("A", m); }
    trigger bState(const message_t &m)
    {
        // B's ENTER already sees B as the current state.
        if (m.value == message_t::ENTER)
            m_log->push_back(currentIsB() ? "B is current" : "B is not current");
        return note("B", m);
    }

    void go(trigger (recorder::*next)(const message_t &)) { setStateOf(this, next); }

private:
    // The downcast holds because the test creates the recorder as part of a machine; on a bare
    // recorder it would be undefined behaviour.
    bool currentIsB() { return static_cast<fsm<recorder, trigger> *>(this)->currentState() == &recorder::bState; }
    trigger note(const char *state, const message_t &m)
    {
        // Indexed by the message value, so the names must stay in the order of the enum's values.
        static const char *const names[] = {"EXIT", "ENTER", "RUN"};
        m_log->push_back(std::string(state) + ":" + names[m.value]);
        trigger t;
        // Asking to run again on RUN alone lets the test see that timeSlice() passes the state's
        // trigger back.
        t.runAgain = m.value == message_t::RUN;
        return t;
    }
    // Borrowed: the log must outlive the machine, so the test declares it first.
    std::vector<std::string> *m_log;
};

using recorderMachine = refCountedTimeSlicer<recorder, trigger>;

TEST(Fsm, StartsInTheInitialStateWithoutAMessageAndChangesWithExitThenEnter)
{
    std::vector<std::string> log;
    refPtr<recorderMachine> machine(new recorderMachine(&log));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(machine->timeSlice().runAgain);
    machine->go(&recorder::aState);
    machine->go(&recorder::aState);   // already current: nothing is sent
    machine->go(&recorder::bState);
    machine->timeSlice();
    EXPECT_EQ(log, (std::vector<std::string>{"initial:RUN", "initial:EXIT", "A:ENTER", "A:EXIT", "B is current",
                                             "B:ENTER", "B:RUN"}));
}

class counted : public refCountBaseMT {
public:
    // The count is reached through a pointer because the object is gone when the test reads it.
    explicit counted(int *deaths, refPtr<counted> next = refPtr<counted>()) : next(next), m_deaths(deaths) {}
    ~counted() override { ++*m_deaths; }
    refPtr<counted> next;

private:
    int *m_deaths;
};

TEST(RefPtr, CountsCopiesAndDeletesWithTheLastOne)
{
    int deaths = 0;
    counted *raw = new counted(&deaths);
    // A new object starts at zero; the first refPtr makes it one, so a raw pointer alone owns
    // nothing.
    EXPECT_EQ(raw->refCount(), 0);
    {
        refPtr<counted> first(raw);
        EXPECT_EQ(raw->refCount(), 1);
        refPtr<counted> copy(first);
        refPtr<counted> assigned;
        assigned = first;
        // Three holders: first, copy and assigned.
        EXPECT_EQ(raw->refCount(), 3);
        assigned = copy;        // the same object: unchanged
        assigned = assigned;
        EXPECT_EQ(raw->refCount(), 3);
    }
    // All three holders left the scope, yet the destructor ran once; raw dangles from here on.
    EXPECT_EQ(deaths, 1);
}

TEST(RefPtr, NullPointersTouchNoCount)
{
    refPtr<counted> none;
    refPtr<counted> copy(none);
    copy = none;
    EXPECT_FALSE(copy);
    EXPECT_EQ(copy.get(), nullptr);
}

TEST(RefPtr, AssigningFromTheObjectItReleasesIsSafe)
{
    // p = p->next: the old object holds the only other reference to the new
    // one, so the new one must be counted before the old one goes.
    int deaths = 0;
    refPtr<counted> p(new counted(&deaths, refPtr<counted>(new counted(&deaths))));
    counted *second = p->next.get();
    p = p->next;
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(p.get(), second);
    // The old object's next member died with it, which leaves p as the one holder.
    EXPECT_EQ(second->refCount(), 1);
    p = refPtr<counted>();
    EXPECT_EQ(deaths, 2);
}

TEST(LockedQueue, PeekAndPopOnAnEmptyQueueDoNothing)
{
    lockedQueue<int> queue;
    int out = 7;
    EXPECT_FALSE(queue.peekFront(out));
    // A failed peek leaves the caller's variable as it was.
    EXPECT_EQ(out, 7);
    queue.popFront();
    EXPECT_TRUE(queue.empty());
    queue.push(1);
    queue.push(2);
    EXPECT_TRUE(queue.peekFront(out));
    EXPECT_EQ(out, 1);
    EXPECT_EQ(queue.front(), 1);
    queue.popFront();
    EXPECT_EQ(queue.front(), 2);
}

TEST(RunnerTiming, DefaultsAreAThousandAHundredAndAHundred)
{
    const runnerTiming timing;
    EXPECT_EQ(timing.maxWaitUsec, 1000);
    EXPECT_EQ(timing.minWaitUsec, 100);
    EXPECT_EQ(timing.stepUsec, 100);
}

} // namespace
