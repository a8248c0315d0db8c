/*
 * Fires callbacks at set times, at intervals or by cron pattern, from one or more queues that each
 * have their own thread. An added event enters a set ordered by due time and wakes the thread,
 * which sleeps until the earliest is due, takes due entries out, fires them without the lock and
 * puts repeating ones back. Callbacks run on a pool if start made one, else on the queue thread.
 * Queue and thread share a reference-counted state, whose stopping flag is never cleared. The
 * outer scheduler spreads events over the queues and packs the queue number into each id.
 */
#include "runtime/XoScheduler.h"

#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "core/XoThrowable.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <new>
#include <set>
#include <vector>

namespace {

constexpr size_t kDueReserve = 512;
constexpr uint32_t kPoolDrainMs = 10000;
constexpr uint32_t kLongestWaitMs = 0x7FFFFFFF;

void reportCallbackException() {
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kRuntime, zym::msg::kExceptionCaught, u"XoEventScheduler"));
}

// Runs a callback; an exception is reported and goes no further.
void invoke(IXoScheduleHandler* handler) {
    try {
        handler->onEvent();
    } catch (const XoThrowable&) {
        reportCallbackException();
    } catch (const std::exception&) {
        reportCallbackException();
    }
}

} // namespace

// Runs on a pool worker. The job has a handler pointer of its own and never touches the entry,
// which the queue thread may have deleted or rescheduled by then.
void XoEventWork::run() {
    if (handler) invoke(handler.get());
}

// ---- XoEventSchedulerImpl ----

// What a queue and its thread share; each holds a reference. The pending events,
// the flags and the pool are guarded as the comments say.
class XoEventSchedulerImpl::State : public XoObject {
public:
    struct DueOrder {
        bool operator()(const XoEventEntry* a, const XoEventEntry* b) const {
            return a->due < b->due;
        }
    };

    ~State() override;

    int32_t insert(XoEventEntry* entry);
    int waitStep(double& now);
    bool fire(XoEventEntry* entry);
    void clearEntries();
    // Shuts the job pool down and deletes it.
    void dropPool();
    uint32_t run();

    // Owns its entries. An entry that is being fired is out of the set and belongs to the queue
    // thread until it is put back or deleted.
    std::multiset<XoEventEntry*, DueOrder> entries; // entryLock
    XoConditionSignal wakeSignal;
    XoConditionSignal endedSignal;
    bool threadEnded = false; // endLock
    // Where both locks are needed, endLock is taken first and entryLock inside it. Taking them the
    // other way round could deadlock with start.
    XoThreadOnlyMutex endLock{true};
    XoThreadOnlyMutex entryLock{true};
    bool stopping = false; // entryLock
    int32_t nextId = 1;    // entryLock, like the two below
    int32_t idLimit = 2;
    int32_t idRestart = 1;
    XoThreadPool* pool = nullptr;
    bool threadStarted = false; // endLock
    Clock clock = &xoNow;       // entryLock
    uint32_t maxWaitMs = kDefaultMaxWaitMs;
    int stopWaits = kDefaultStopWaits; // endLock, like the one below
    uint32_t stopWaitMs = kDefaultStopWaitMs;
};

XoEventSchedulerImpl::State::~State() {
    clearEntries();
    dropPool();
}

void XoEventSchedulerImpl::State::dropPool() {
    // The pool's own workers share its state, so it may go even when they linger.
    if (pool) {
        pool->shutdown(true, kPoolDrainMs);
        delete pool;
        pool = nullptr;
    }
}

XoEventSchedulerImpl::XoEventSchedulerImpl() : state(new State) {}

XoEventSchedulerImpl::~XoEventSchedulerImpl() {
    stop();
    // The state, with the pool, goes with the last of the queue and its thread.
}

bool XoEventSchedulerImpl::start(int32_t maxThreads, int32_t minThreads, uint32_t idleTimeoutMs,
                                 int32_t limit, int32_t restart) {
    State& s = *state;
    {
        XoMutexGuard guard(s.entryLock);
        s.idLimit = limit;
        s.idRestart = restart;
        // Ids already given out stay valid: the counter moves only when it lies beyond the new
        // limit.
        if (s.nextId >= s.idLimit) s.nextId = s.idRestart;
    }
    {
        // One queue thread at a time.
        XoMutexGuard guard(s.endLock);
        // A second start while the thread runs creates nothing and only answers whether the queue
        // still accepts events.
        if (s.threadStarted && !s.threadEnded) {
            XoMutexGuard entryGuard(s.entryLock);
            return !s.stopping;
        }
    }
    // Reached only when no queue thread is running, so nobody is using a pool left from an earlier
    // run.
    s.dropPool();
    // The pool exists before the thread that uses it.
    if (maxThreads > 0) {
        s.pool = new (std::nothrow) XoThreadPool(std::max(minThreads, int32_t(1)), maxThreads, -1,
                                                 idleTimeoutMs, false, true);
        if (!s.pool) {
            XoMutexGuard guard(s.entryLock);
            // Marks the queue as stopped, so that later adds answer -1 instead of collecting
            // events that nothing would fire.
            s.stopping = true;
            return false;
        }
    }
    {
        XoMutexGuard guard(s.endLock);
        s.threadEnded = false;
        s.threadStarted = true;
    }
    // Taken before the thread exists, because the thread may finish and release it before
    // xoCreateThread even returns. When the creation fails, the reference is given back here.
    s.addRef(); // the queue thread's
    if (xoCreateThread(nullptr, &XoEventSchedulerImpl::threadMain, &s, 0) == 0) {
        s.release();
        {
            XoMutexGuard guard(s.endLock);
            // Otherwise stop would wait for the end of a thread that never ran.
            s.threadStarted = false;
        }
        XoMutexGuard guard(s.entryLock);
        s.stopping = true;
        return false;
    }
    XoMutexGuard guard(s.entryLock);
    return !s.stopping;
}

uint32_t XoEventSchedulerImpl::threadMain(void* state) {
    auto* s = static_cast<State*>(state);
    const uint32_t result = s->run();
    s->release();
    return result;
}

int32_t XoEventSchedulerImpl::State::insert(XoEventEntry* entry) {
    // Called with entryLock held.
    entry->id = nextId;
    entries.insert(entry);
    // The new entry may be due before the one the thread is sleeping for, so the thread has to
    // work out its wait again.
    wakeSignal.signal();
    const int32_t id = nextId;
    // Ids run up to idLimit - 1 and then go on from idRestart. With limit 1000 and restart 256, id
    // 999 is followed by 256.
    if (++nextId >= idLimit) nextId = idRestart;
    return id;
}

int32_t XoEventSchedulerImpl::addTimedEvent(double time, const IXoScheduleHandlerPtr& handler,
                                            uint32_t userValue) {
    // NaN compares false with everything, which would break the ordering that the multiset relies
    // on.
    if (!handler || std::isnan(time)) return -1;
    XoMutexGuard guard(state->entryLock);
    if (state->stopping) return -1;
    auto* e = new XoEventEntry;
    e->due = time;
    e->handler = handler;
    e->armed = true;
    e->userValue = userValue;
    return state->insert(e);
}

int32_t XoEventSchedulerImpl::addPeriodicEvent(double intervalMs, bool repeat,
                                               const IXoScheduleHandlerPtr& handler,
                                               uint32_t userValue) {
    if (!handler || std::isnan(intervalMs)) return -1;
    XoMutexGuard guard(state->entryLock);
    if (state->stopping) return -1;
    auto* e = new XoEventEntry;
    // Intervals come in milliseconds but are kept in seconds like the clock: 1500 becomes 1.5, so
    // at clock 100.0 the first firing is due at 101.5.
    e->interval = intervalMs / 1000.0;
    e->due = state->clock() + e->interval;
    e->handler = handler;
    e->repeat = repeat;
    e->armed = true;
    e->userValue = userValue;
    return state->insert(e);
}

int32_t XoEventSchedulerImpl::addCronEvent(const XoString& pattern,
                                           const IXoScheduleHandlerPtr& handler,
                                           uint32_t userValue) {
    XoMutexGuard guard(state->entryLock);
    if (state->stopping) return -1;
    auto* e = new XoEventEntry;
    e->cron = XoCronEntry(pattern);
    // Holds the present time first; getNextTime below reads it as the starting point and replaces
    // it with the first matching time.
    e->due = state->clock();
    // A pattern that never matches is refused like an invalid one.
    e->armed = e->cron.isValid() && handler && e->cron.getNextTime(e->due, e->due);
    if (!e->armed) {
        delete e;
        return -1;
    }
    e->repeat = true;
    e->handler = handler;
    e->userValue = userValue;
    return state->insert(e);
}

bool XoEventSchedulerImpl::cancel(int32_t localId) {
    XoMutexGuard guard(state->entryLock);
    if (state->stopping) return false;
    for (XoEventEntry* e : state->entries) {
        // Entries are ordered by time, not id, so the search is linear. A cancelled entry stays in
        // the set until the thread clears it out, and skipping it makes a second cancel of the
        // same id answer false.
        if (e->id == localId && !e->cancelled) {
            e->cancelled = true;
            e->armed = false;
            state->wakeSignal.signal();
            return true;
        }
    }
    return false;
}

bool XoEventSchedulerImpl::cancelByUserValue(uint32_t userValue) {
    XoMutexGuard guard(state->entryLock);
    if (state->stopping) return false;
    bool marked = false;
    for (XoEventEntry* e : state->entries) {
        if (e->userValue == userValue) {
            e->cancelled = true;
            e->armed = false;
            marked = true;
        }
    }
    if (marked) state->wakeSignal.signal();
    // True says that the queue was still running, not that an event matched.
    return true;
}

// Sets the flag under entryLock, wakes the thread and waits a limited time for its end. The answer
// is false if the thread is still busy, for example in a long callback; the thread then keeps the
// shared state alive through its own reference.
bool XoEventSchedulerImpl::stop() {
    State& s = *state;
    {
        XoMutexGuard guard(s.entryLock);
        if (!s.stopping) {
            s.stopping = true;
            s.wakeSignal.signal();
        }
    }
    bool ended;
    {
        XoMutexGuard guard(s.endLock);
        // The flags are checked again before each wait, so an early end cuts the waiting short.
        // Three waits of 100 ms bound it to about 300 ms, and with 0 waits stop only looks.
        for (int i = 0; i < s.stopWaits && s.threadStarted && !s.threadEnded; ++i)
            s.endedSignal.timedWait(s.endLock, s.stopWaitMs);
        ended = !s.threadStarted || s.threadEnded;
    }
    // Cannot delete an entry that is being fired: that one is out of the set, and run deletes it
    // instead of putting it back once stopping is set.
    s.clearEntries();
    return ended;
}

void XoEventSchedulerImpl::State::clearEntries() {
    XoMutexGuard guard(entryLock);
    for (XoEventEntry* e : entries)
        delete e;
    entries.clear();
}

void XoEventSchedulerImpl::setClock(Clock c) {
    // The thread is not woken, so a sleep already begun runs to its end before the new clock is
    // used.
    XoMutexGuard guard(state->entryLock);
    state->clock = c ? c : &xoNow;
}

void XoEventSchedulerImpl::setMaxWaitMs(uint32_t ms) {
    XoMutexGuard guard(state->entryLock);
    // At least 1, because a limit of 0 would make each wait return at once and keep the thread
    // spinning until the next event is due.
    state->maxWaitMs = std::clamp(ms, uint32_t(1), kLongestWaitMs);
}

void XoEventSchedulerImpl::setStopWait(int waits, uint32_t waitMs) {
    XoMutexGuard guard(state->endLock);
    state->stopWaits = std::max(waits, 0);
    state->stopWaitMs = waitMs;
}

uint32_t XoEventSchedulerImpl::waitMilliseconds(double due, double now, uint32_t limit) {
    // Rounded up, so that 1.5 ms left means a wait of 2 ms; rounding down would wake the thread
    // just before the event is due and make it go round again.
    const double ms = std::ceil((due - now) * 1000.0);
    if (!(ms > 0)) return 0; // also NaN
    // Compared before the conversion, because converting a double too large for uint32_t is
    // undefined.
    if (ms >= static_cast<double>(limit)) return limit;
    return static_cast<uint32_t>(ms);
}

// Sleeps until there may be something to fire. kTimedOut tells run to look for due entries, also
// when the earliest was due without any wait. A signalled result means that the set or the flag
// changed, and run goes round again with a fresh clock reading.
int XoEventSchedulerImpl::State::waitStep(double& now) {
    // Called with entryLock held; every wait releases it while it sleeps.
    if (stopping) return XoConditionSignal::kTimedOut;
    int result = XoConditionSignal::kTimedOut;
    while (entries.empty()) {
        result = wakeSignal.wait(entryLock);
        if (!entries.empty()) now = clock();
        if (stopping) break;
    }
    if (stopping) return result;
    // Copied out of the entry, because the wait gives the lock up and the set may change
    // meanwhile.
    const double earliest = (*entries.begin())->due;
    if (earliest > now) {
        // A wait cut short by maxWaitMs also counts as timed out; run then finds the front entry
        // not yet due and sleeps again. This way a clock that was changed is noticed after one
        // such wait at the latest.
        result = wakeSignal.timedWait(entryLock, waitMilliseconds(earliest, now, maxWaitMs));
        now = clock();
    }
    return result;
}

uint32_t XoEventSchedulerImpl::State::run() {
    std::vector<XoEventEntry*> due;
    due.reserve(kDueReserve);
    entryLock.lock();
    while (!stopping) {
        double now = clock();
        const int result = waitStep(now);
        if (!stopping && result == XoConditionSignal::kTimedOut) {
            // Goes from the earliest entry on and stops at the first that is neither due nor
            // cancelled, since those behind it are not due either. A cancelled entry further back
            // stays until it gets to the front.
            for (auto it = entries.begin(); it != entries.end();) {
                XoEventEntry* e = *it;
                if (e->armed && e->due <= now) {
                    due.push_back(e);
                    it = entries.erase(it);
                } else if (e->cancelled) {
                    it = entries.erase(it);
                    delete e;
                } else {
                    break;
                }
            }
        }
        // Callbacks run without the lock, so they can add and cancel events on this same queue.
        entryLock.unlock();
        // Entries collected before a stop are still fired; the flag only decides whether they go
        // back into the set.
        for (XoEventEntry* e : due) {
            if (fire(e)) {
                XoMutexGuard guard(entryLock);
                if (!stopping) {
                    entries.insert(e);
                    continue;
                }
            }
            delete e;
        }
        due.clear();
        entryLock.lock();
    }
    entryLock.unlock();

    XoMutexGuard guard(endLock);
    // Set under endLock as the last step of the loop's work, so that stop, which waits on the same
    // lock, cannot miss it.
    threadEnded = true;
    endedSignal.signal();
    return 0;
}

// Runs the callback or hands it to the pool, then works out the next due time. True gives the
// entry back to the set; false leaves it to run to delete.
bool XoEventSchedulerImpl::State::fire(XoEventEntry* e) {
    if (pool) {
        auto* job = new XoEventWork(e->handler);
        // A job the pool refuses ends its event, a repeating one included.
        if (!pool->enqueue(job)) {
            delete job;
            return false;
        }
    } else {
        invoke(e->handler.get());
    }
    // The entry is out of the set while it fires, so nothing else changes it.
    if (e->cancelled || !e->repeat) return false;
    // Copied under the lock and called outside it, as setClock may replace the pointer at any
    // time.
    Clock now;
    {
        XoMutexGuard guard(entryLock);
        now = clock;
    }
    if (e->interval > 0) {
        // Counted from now, not from the old due time, so missed firings are not made up. With an
        // interval of 1.5 and a callback that ends at 100.7, the next is due at 102.2.
        e->due = now() + e->interval;
        return true;
    }
    // An event without a next time is dropped instead of firing again at once.
    return e->cron.getNextTime(now(), e->due);
}

// ---- XoEventScheduler ----

XoEventScheduler::XoEventScheduler(int16_t count) : n(count == 0 ? 1 : count) {
    if (count < 0) throw XoOutOfMemory();
    queues.reset(new XoEventSchedulerImpl[n]);
}

XoEventScheduler::~XoEventScheduler() {
    stop();
}

bool XoEventScheduler::start(int32_t maxThreads, int32_t minThreads, uint32_t idleTimeoutMs) {
    // Keeps the packed ids within 31 bits. With 4 queues the limit is 536870911, so the largest
    // local id is 536870910 and the largest global one 536870910 * 4 + 3 = 2147483643.
    const int32_t limit = 0x7FFFFFFF / n;
    for (int32_t i = 0; i < n; ++i)
        if (!queues[i].start(maxThreads, minThreads, idleTimeoutMs, limit, 256)) return false;
    return true;
}

// A negative hint picks a queue at random; others wrap round, so with 4 queues hint 6 means queue
// 2. Equal hints always meet in the same queue.
int32_t XoEventScheduler::pick(int32_t queueHint) const {
    if (queueHint < 0) return std::rand() % n;
    return queueHint % n;
}

int32_t XoEventScheduler::globalId(int32_t localId, int32_t queue) const {
    // Passes the -1 of a refused event through unchanged.
    if (localId <= 0) return localId;
    // With 4 queues, local id 5 in queue 3 becomes 5 * 4 + 3 = 23, and removeEvent gets them back
    // as 23 % 4 = 3 and 23 / 4 = 5.
    return static_cast<int32_t>((static_cast<int64_t>(localId) * n + queue) & 0x7FFFFFFF);
}

int32_t XoEventScheduler::addTimedEvent(double time, const IXoScheduleHandlerPtr& handler,
                                        uint32_t userValue, int32_t queueHint) {
    const int32_t q = pick(queueHint);
    return globalId(queues[q].addTimedEvent(time, handler, userValue), q);
}

int32_t XoEventScheduler::addPeriodicEvent(double intervalMs, bool repeat,
                                           const IXoScheduleHandlerPtr& handler, uint32_t userValue,
                                           int32_t queueHint) {
    const int32_t q = pick(queueHint);
    return globalId(queues[q].addPeriodicEvent(intervalMs, repeat, handler, userValue), q);
}

int32_t XoEventScheduler::addCronEvent(const XoString& pattern,
                                       const IXoScheduleHandlerPtr& handler, uint32_t userValue,
                                       int32_t queueHint) {
    const int32_t q = pick(queueHint);
    return globalId(queues[q].addCronEvent(pattern, handler, userValue), q);
}

int32_t XoEventScheduler::addTimedEvent100ns(int64_t time, const IXoScheduleHandlerPtr& handler,
                                             uint32_t userValue, int32_t queueHint) {
    // Ten million units of 100 ns make a second: 25000000 becomes 2.5.
    return addTimedEvent(static_cast<double>(time) / 10000000.0, handler, userValue, queueHint);
}

int32_t XoEventScheduler::addPeriodicEvent100ns(int64_t interval, bool repeat,
                                                const IXoScheduleHandlerPtr& handler,
                                                uint32_t userValue, int32_t queueHint) {
    // Ten thousand units make a millisecond: 15000000 becomes 1500 ms.
    return addPeriodicEvent(static_cast<double>(interval) / 10000.0, repeat, handler, userValue,
                            queueHint);
}

bool XoEventScheduler::removeEvent(int32_t id) {
    if (id <= 0) return false;
    return queues[id % n].cancel(id / n);
}

bool XoEventScheduler::removeEventsByUserValue(uint32_t userValue) {
    bool all = true;
    // The call stands before "&& all", so a queue that answers false does not keep the later ones
    // from being asked.
    for (int32_t i = 0; i < n; ++i)
        all = queues[i].cancelByUserValue(userValue) && all;
    return all;
}

// Stops the queues one after another, so their waits add up when several threads are slow to end.
bool XoEventScheduler::stop() {
    bool all = true;
    for (int32_t i = 0; i < n; ++i)
        all = queues[i].stop() && all;
    return all;
}
