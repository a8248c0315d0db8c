#pragma once
#include "runtime/XoDynamicLibrary.h"
#include "runtime/XoTimeValue.h"

#include <cstdint>
#include <memory>

// The three values of a timer-resolution query, in the order the query delivers them;
// all 0 when the query fails.
struct XoTimerResolutionRecord {
    zym::util::XoPreciseTime first;
    zym::util::XoPreciseTime second;
    zym::util::XoPreciseTime third;
};

// Control of the system timer resolution, in 100-ns units. This system has no settable
// timer resolution: no call is bound, and set and reset print their first trace line and
// return 0. Traces go to standard output.
class TimeResolutionImpl : public XoDynamicLibrary {
public:
    // The native calls: status 0 means success; values are 32-bit counts of 100-ns units.
    using SetCall = int32_t (*)(uint32_t requested, uint8_t set, uint32_t* current);
    using QueryCall = int32_t (*)(uint32_t* first, uint32_t* second, uint32_t* third);

    TimeResolutionImpl();
    // With given calls (either may be null).
    TimeResolutionImpl(SetCall setCall, QueryCall queryCall);

    // Requests a resolution; the resolution granted, or 0 when refused or unavailable.
    zym::util::XoPreciseTime set(zym::util::XoPreciseTime requested);
    // Gives the request back; the resolution now in force, or 0.
    zym::util::XoPreciseTime reset();
    XoTimerResolutionRecord query();
    zym::util::XoPreciseTime queryFirst() { return query().first; }
    zym::util::XoPreciseTime querySecond() { return query().second; }
    zym::util::XoPreciseTime queryThird() { return query().third; }

private:
    SetCall setCall = nullptr;
    QueryCall queryCall = nullptr;
};

// The holder through which the service host sets and restores the timer resolution.
class XoTimeResolution {
public:
    XoTimeResolution();
    explicit XoTimeResolution(std::unique_ptr<TimeResolutionImpl> impl);
    XoTimeResolution(const XoTimeResolution&) = delete;
    XoTimeResolution& operator=(const XoTimeResolution&) = delete;
    ~XoTimeResolution();

    zym::util::XoPreciseTime set(zym::util::XoPreciseTime requested) {
        return impl->set(requested);
    }
    zym::util::XoPreciseTime reset() { return impl->reset(); }

private:
    std::unique_ptr<TimeResolutionImpl> impl;
};
