#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoConditionSignal.h"
#include "runtime/XoCronEntry.h"
#include "runtime/XoThreadPool.h"

#include <cstdint>
#include <memory>
#include <set>

// Callback of a scheduled event. Its result is not used.
class IXoScheduleHandler : public XoObject {
public:
    virtual int32_t onEvent() = 0;
};

using IXoScheduleHandlerPtr = XoPtr<IXoScheduleHandler>;

// One scheduled event, owned by its queue.
struct XoEventEntry {
    int32_t id = 0;
    double due = 0;      // seconds since 1970
    XoCronEntry cron;    // the pattern of a cron event; empty for the other kinds
    double interval = 0; // seconds between firings of a periodic event
    IXoScheduleHandlerPtr handler;
    bool repeat = false; // scheduled again after it fired
    bool armed = false;  // may fire
    bool cancelled = false;
    uint32_t userValue = 0;
};

// A pool job that runs one firing of an event.
class XoEventWork : public XoThreadPoolHandler {
public:
    explicit XoEventWork(const IXoScheduleHandlerPtr& handler) : handler(handler) {}
    void run() override;

private:
    IXoScheduleHandlerPtr handler;
};

// One queue of the scheduler: a thread that sleeps until the earliest due event and
// fires it, on an optional pool of its own or else on the queue thread. Event ids
// are local to the queue. The events, locks and pool live in a state that the queue
// and its thread share, so a thread still inside a callback when the queue is
// destroyed ends on that state.
class XoEventSchedulerImpl {
public:
    using Clock = double (*)();

    // Longest single wait of the queue thread; a later event is waited for in
    // several steps.
    static constexpr uint32_t kDefaultMaxWaitMs = 60000;
    // stop waits for the queue thread this many times this long.
    static constexpr int kDefaultStopWaits = 60;
    static constexpr uint32_t kDefaultStopWaitMs = 1000;

    XoEventSchedulerImpl();
    XoEventSchedulerImpl(const XoEventSchedulerImpl&) = delete;
    XoEventSchedulerImpl& operator=(const XoEventSchedulerImpl&) = delete;
    // Stops the queue, then shuts its pool down (draining it for at most 10 s); a
    // queue thread that outlived the stop does that when it ends.
    virtual ~XoEventSchedulerImpl();

    // Starts the queue thread and, when maxThreads > 0, a pool of
    // max(minThreads, 1) to maxThreads workers. Local ids then run from 1 up to
    // idLimit - 1 and go on from idRestart. False (and the queue stops) when the
    // thread or the pool cannot be started.
    bool start(int32_t maxThreads, int32_t minThreads, uint32_t idleTimeoutMs, int32_t idLimit,
               int32_t idRestart);

    // Each returns the local id, or -1 when the queue is stopping, there is no
    // handler, or (cron) the pattern is invalid or never matches.
    int32_t addTimedEvent(double time, const IXoScheduleHandlerPtr& handler, uint32_t userValue);
    int32_t addPeriodicEvent(double intervalMs, bool repeat, const IXoScheduleHandlerPtr& handler,
                             uint32_t userValue);
    int32_t addCronEvent(const XoString& pattern, const IXoScheduleHandlerPtr& handler,
                         uint32_t userValue);

    // Cancels the first pending event with that id; false when stopping or not found
    // (an event being fired at that moment is not found).
    bool cancel(int32_t localId);
    // Cancels every pending event with that user value; false only when stopping.
    bool cancelByUserValue(uint32_t userValue);

    // Refuses further events, waits up to 60 s for the queue thread and deletes the
    // pending events. True when the thread has ended (or never ran).
    bool stop();

    // Settings for tests: the clock (seconds since 1970, xoNow by default), the
    // longest single wait and the waits of stop.
    void setClock(Clock clock);
    void setMaxWaitMs(uint32_t ms);
    void setStopWait(int waits, uint32_t waitMs);

    // The wait until due: whole milliseconds rounded up, 0 when due is not after
    // now, at most limit.
    static uint32_t waitMilliseconds(double due, double now, uint32_t limit);

private:
    class State;

    static uint32_t threadMain(void* state);

    XoPtr<State> state;
};

// Runs callbacks at given times: once, periodically or at the times of a cron
// pattern, spread over independent queues. An event id is (local id * queues +
// queue index) & 0x7FFFFFFF.
class XoEventScheduler {
public:
    // A negative number of queues throws XoOutOfMemory; 0 gives one queue.
    explicit XoEventScheduler(int16_t queues);
    XoEventScheduler(const XoEventScheduler&) = delete;
    XoEventScheduler& operator=(const XoEventScheduler&) = delete;
    virtual ~XoEventScheduler();

    // Starts every queue in order; false at the first that fails.
    bool start(int32_t maxThreads, int32_t minThreads, uint32_t idleTimeoutMs);

    // queueHint -1 (or any negative value) picks a queue at random, any other the
    // queue hint % queues. Each returns the event id or -1.
    int32_t addTimedEvent(double time, const IXoScheduleHandlerPtr& handler, uint32_t userValue,
                          int32_t queueHint = -1);
    int32_t addPeriodicEvent(double intervalMs, bool repeat, const IXoScheduleHandlerPtr& handler,
                             uint32_t userValue, int32_t queueHint = -1);
    int32_t addCronEvent(const XoString& pattern, const IXoScheduleHandlerPtr& handler,
                         uint32_t userValue, int32_t queueHint = -1);
    // time: 100-ns units since 1970.
    int32_t addTimedEvent100ns(int64_t time, const IXoScheduleHandlerPtr& handler,
                               uint32_t userValue, int32_t queueHint = -1);
    // interval: 100-ns units.
    int32_t addPeriodicEvent100ns(int64_t interval, bool repeat,
                                  const IXoScheduleHandlerPtr& handler, uint32_t userValue,
                                  int32_t queueHint = -1);

    bool removeEvent(int32_t id);
    // True only when every queue accepted the request.
    bool removeEventsByUserValue(uint32_t userValue);
    // Stops every queue; true only when every queue thread ended.
    bool stop();

    int32_t getQueueCount() const { return n; }
    XoEventSchedulerImpl& getQueue(int32_t index) { return queues[index]; }

private:
    int32_t pick(int32_t queueHint) const;
    int32_t globalId(int32_t localId, int32_t queue) const;

    std::unique_ptr<XoEventSchedulerImpl[]> queues;
    int32_t n;
};
