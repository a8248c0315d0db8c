/*
 * Waits on an event with the caller's mutex released and locks it again before returning, whatever
 * the outcome, so the caller must hold the mutex on entry.
 */
#include "runtime/XoConditionSignal.h"

bool XoConditionSignal::signal() {
    return event.set();
}

int XoConditionSignal::wait(IMutex* m) {
    return timedWait(m, kInfinite);
}

int XoConditionSignal::timedWait(IMutex* m, uint32_t ms) {
    m->unlock();
    PlWaitResult r = event.wait(ms);
    m->lock();
    switch (r) {
    case PlWaitResult::signalled:
        return kSignalled;
    case PlWaitResult::timeout:
        return kTimedOut;
    default:
        return kFailed;
    }
}

int XoConditionSignal::timedWait(IMutex* m, XoSpan100ns span) {
    const auto low = static_cast<int32_t>(static_cast<uint32_t>(span.count()));
    // Turns 100 ns units into whole milliseconds, rounding down: 25000 gives 2 and 9999 gives 0.
    const int32_t ms = low / 10 / 1000;
    return timedWait(m, ms > 0 ? static_cast<uint32_t>(ms) : 0u);
}
