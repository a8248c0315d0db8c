/*
 * Passes timer requests on to two injected function pointers and turns their 32-bit counts into
 * time values. A missing pointer or a nonzero status ends in zero values, and the second trace
 * line is printed only after success. The holder class owns one implementation object and forwards
 * to it.
 */
#include "runtime/XoTimerResolution.h"

#include "core/XoTextUtils.h"

using zym::util::XoPreciseTime;

namespace {

XoString traceText(XoPreciseTime t) {
    return t.format(u"%S.%N");
}

} // namespace

// No system library offers the two calls here, so none is bound.
TimeResolutionImpl::TimeResolutionImpl() = default;

TimeResolutionImpl::TimeResolutionImpl(SetCall setCall, QueryCall queryCall)
    : setCall(setCall), queryCall(queryCall) {}

XoPreciseTime TimeResolutionImpl::set(XoPreciseTime requested) {
    xoPrintf(u"TimeResolutionImpl::set(%ls)\n", traceText(requested).c_str());
    if (!setCall) return XoPreciseTime(0);
    uint32_t current = 0;
    // The cast keeps the low 32 bits, so the count has to fit in them; 10000 units make 1 ms.
    if (setCall(static_cast<uint32_t>(requested.count()), 1, &current) != 0)
        return XoPreciseTime(0);
    const XoPreciseTime granted(current);
    xoPrintf(u"  returning %ls\n", traceText(granted).c_str());
    return granted;
}

XoPreciseTime TimeResolutionImpl::reset() {
    xoPrintf(u"TimeResolutionImpl::reset()\n");
    if (!setCall) return XoPreciseTime(0);
    uint32_t current = 0;
    if (setCall(0, 0, &current) != 0) return XoPreciseTime(0);
    const XoPreciseTime inForce(current);
    xoPrintf(u"  returning %ls\n", traceText(inForce).c_str());
    return inForce;
}

XoTimerResolutionRecord TimeResolutionImpl::query() {
    XoTimerResolutionRecord record;
    if (!queryCall) return record;
    uint32_t a = 0, b = 0, c = 0;
    // The outputs are copied only after the status is known, so a failed query cannot leave a
    // half-filled record.
    if (queryCall(&a, &b, &c) != 0) return record;
    record.first = XoPreciseTime(a);
    record.second = XoPreciseTime(b);
    record.third = XoPreciseTime(c);
    return record;
}

XoTimeResolution::XoTimeResolution() : impl(std::make_unique<TimeResolutionImpl>()) {}

// A null argument is replaced by the unbound default, so set and reset can dereference impl
// without a check.
XoTimeResolution::XoTimeResolution(std::unique_ptr<TimeResolutionImpl> impl)
    : impl(impl ? std::move(impl) : std::make_unique<TimeResolutionImpl>()) {}

XoTimeResolution::~XoTimeResolution() = default;
