// The root's callbacks and timed events: callbacks queued on the worker pool or through
// the scheduler, and the scheduler's timed, periodic and cron events.
#include "admin/root/MavRoot.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/XoScheduler.h"
#include "runtime/XoThreadPool.h"

#include <memory>

namespace {

// A pool job that runs a queued callback.
class QueueAPC : public XoThreadPoolHandler {
public:
    QueueAPC(MavCallback callback, const XoObjectPtr& object, uint32_t userValue)
        : callback(callback), object(object), userValue(userValue) {}
    // The callback gets the address of this job's own reference, not of the one the caller passed,
    // so the caller's variable may be gone by the time the job runs.
    void run() override { callback(&object, userValue); }

private:
    MavCallback callback;
    XoObjectPtr object;
    uint32_t userValue;
};

// A scheduled callback.
class XoAPCSchedule : public XoScheduleEvent {
public:
    XoAPCSchedule(MavCallback callback, const XoObjectPtr& object, uint32_t userValue)
        : callback(callback), object(object), userValue(userValue) {}
    void fire() override { callback(&object, userValue); }

private:
    MavCallback callback;
    XoObjectPtr object;
    uint32_t userValue;
};

// Owns one event and fires it when the scheduler calls.
class XoScheduleHandler : public IXoScheduleHandler {
public:
    explicit XoScheduleHandler(XoScheduleEvent* event) : event(event) {}
    // Firing leaves the event in place, so a repeating schedule can fire the same event again; it
    // is deleted with the handler.
    int32_t onEvent() override {
        event->fire();
        return 0;
    }

private:
    std::unique_ptr<XoScheduleEvent> event;
};

// Derives the queue hint from the object's address, so callbacks for the same object carry the
// same hint. A null object gives -1, which no real address can produce.
int32_t queueHintOf(const XoObjectPtr& object) {
    if (!object) return -1;
    // Dividing by 16 drops the low four address bits and the mask keeps 26 bits, so the result is
    // never negative: address 0x1230 gives 0x123, or 291.
    return static_cast<int32_t>((reinterpret_cast<uintptr_t>(object.get()) / 16) & 0x3ffffff);
}

} // namespace

int32_t MavRoot::queueCallback(MavCallback callback, const XoObjectPtr& object, uint32_t userValue,
                               uint32_t delayMs) {
    // Milliseconds become 100 ns units, so 1500 gives 15000000. Widening before the multiplication
    // matters, as the product would wrap in 32 bits from 429497 ms on.
    return queueCallbackAfter(callback, object, userValue, static_cast<int64_t>(delayMs) * 10000);
}

int32_t MavRoot::queueCallbackAfter(MavCallback callback, const XoObjectPtr& object,
                                    uint32_t userValue, int64_t delay100ns) {
    // Refusal comes before anything is allocated, so a refused call has nothing to free. The
    // worker pool is required even for delayed callbacks, which go to the scheduler.
    if (getRunningCount() == 0 || !workerPool || !callback) return -1;
    // Any delay other than zero becomes a periodic event that does not repeat, and the caller gets
    // the scheduler's id for it. Zero skips the scheduler and goes straight to the worker pool.
    if (delay100ns != 0)
        return addPeriodicEvent100ns(
            delay100ns, false, new XoAPCSchedule(callback, object, userValue), queueHintOf(object));
    auto* job = new QueueAPC(callback, object, userValue);
    // -2 means the job is already with the pool. It is not an event id, so there is nothing for
    // cancelCallback to remove.
    if (workerPool->enqueue(job)) return -2;
    // A pool that refuses the job has not taken it over, so it is deleted here.
    delete job;
    return -1;
}

int32_t MavRoot::queueCallbackAtTime(MavCallback callback, const XoObjectPtr& object,
                                     uint32_t userValue, double time) {
    if (getRunningCount() == 0 || !workerPool || !callback) return -1;
    return addTimedEvent(time, new XoAPCSchedule(callback, object, userValue), queueHintOf(object));
}

int32_t MavRoot::queueCallbackAt(MavCallback callback, const XoObjectPtr& object,
                                 uint32_t userValue, int64_t time100ns) {
    if (getRunningCount() == 0 || !workerPool || !callback) return -1;
    return addTimedEvent100ns(time100ns, new XoAPCSchedule(callback, object, userValue),
                              queueHintOf(object));
}

int32_t MavRoot::addPeriodicEvent100ns(int64_t interval, bool repeat, XoScheduleEvent* event,
                                       int32_t queueHint) {
    // The handler takes ownership before the scheduler is checked, so the event is released on the
    // failure path too. Callers must not touch or delete the event after this call, whatever it
    // returns.
    IXoScheduleHandlerPtr handler(new XoScheduleHandler(event));
    if (!scheduler) {
        XO_CHECK(false);
        return -1;
    }
    return scheduler->addPeriodicEvent100ns(interval, repeat, handler, 0, queueHint);
}

int32_t MavRoot::addPeriodicEvent(uint32_t intervalMs, bool repeat, XoScheduleEvent* event,
                                  int32_t queueHint) {
    return addPeriodicEvent100ns(static_cast<int64_t>(intervalMs) * 10000, repeat, event,
                                 queueHint);
}

int32_t MavRoot::addTimedEvent100ns(int64_t time, XoScheduleEvent* event, int32_t queueHint) {
    IXoScheduleHandlerPtr handler(new XoScheduleHandler(event));
    if (!scheduler) {
        XO_CHECK(false);
        return -1;
    }
    return scheduler->addTimedEvent100ns(time, handler, 0, queueHint);
}

int32_t MavRoot::addTimedEvent(double time, XoScheduleEvent* event, int32_t queueHint) {
    // Seconds become 100 ns units, so 2.5 gives 25000000; the cast drops any fraction of a unit.
    return addTimedEvent100ns(static_cast<int64_t>(time * 10000000.0), event, queueHint);
}

int32_t MavRoot::addCronEvent(const XoString& cron, XoScheduleEvent* event, int32_t queueHint) {
    IXoScheduleHandlerPtr handler(new XoScheduleHandler(event));
    if (!scheduler) {
        XO_CHECK(false);
        return -1;
    }
    const int32_t id = scheduler->addCronEvent(cron, handler, 0, queueHint);
    // Only a refusal by the scheduler is logged with the cron text; a missing scheduler has
    // already returned -1 above without this message.
    if (id == -1)
        DiagnosticLogger::getLogger()->log(
            DiagnosticMessage(2, zym::msgcat::kRuntime, zym::msg::kBadCronText, cron), 2);
    return id;
}

bool MavRoot::removeEvent(int32_t id) {
    // Without a scheduler there is nothing to remove, so the answer is false.
    return scheduler && scheduler->removeEvent(id);
}
