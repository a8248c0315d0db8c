#pragma once
#include "core/IMutex.h"
#include "platform/PlEvent.h"
#include "runtime/XoSpan100ns.h"

#include <cstdint>

// Auto-reset signal whose waits release a lock while they wait and take it again
// afterwards. A signal with no waiter stays set until one wait consumes it; one
// signal releases exactly one waiter. Waits return 1 when signalled, 2 on a
// time-out, 0 on failure; callers re-check their condition in a loop.
class XoConditionSignal {
public:
    static constexpr int kFailed = 0;
    static constexpr int kSignalled = 1;
    static constexpr int kTimedOut = 2;
    static constexpr uint32_t kInfinite = kPlInfinite;

    XoConditionSignal() = default;
    XoConditionSignal(const XoConditionSignal&) = delete;
    XoConditionSignal& operator=(const XoConditionSignal&) = delete;
    virtual ~XoConditionSignal() = default;

    bool signal();

    int wait(IMutex* m);
    // Waits at most ms milliseconds (kInfinite: no limit).
    int timedWait(IMutex* m, uint32_t ms);
    // Waits span / 10 / 1000 ms, computed on the low 32 bits (signed) of the
    // span, so spans up to 2,147,483,647 units are exact; a negative result waits 0 ms.
    int timedWait(IMutex* m, XoSpan100ns span);

    int wait(IMutex& m) { return wait(&m); }
    int timedWait(IMutex& m, uint32_t ms) { return timedWait(&m, ms); }
    int timedWait(IMutex& m, XoSpan100ns span) { return timedWait(&m, span); }

private:
    PlEvent event;
};
