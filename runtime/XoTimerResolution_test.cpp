/*
 * Drives the timer-resolution classes with stub calls and compares both the returned counts and
 * the exact text printed. One test covers objects with nothing bound, the other sends a granting
 * and a refusing stub through the same set-then-reset sequence, on which the expected traces
 * depend.
 */
#include "runtime/XoTimerResolution.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using zym::util::XoPreciseTime;

namespace {

// Ends the capture, so each use needs its own CaptureStdout before it.
std::string captured() {
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Grants 6 units more than asked, so that 10000 comes back as 10006 and a result that merely
// echoed the request would fail.
int32_t grant(uint32_t requested, uint8_t set, uint32_t* current) {
    *current = set ? requested + 6 : 156250;
    return 0;
}

// Leaves the output untouched; the nonzero status alone must lead to 0.
int32_t refuse(uint32_t, uint8_t, uint32_t*) {
    return static_cast<int32_t>(0xC0000001u);
}

// Three different values, so that a mix-up between the record's fields shows.
int32_t report(uint32_t* a, uint32_t* b, uint32_t* c) {
    *a = 156250;
    *b = 5000;
    *c = 10000;
    return 0;
}

} // namespace

TEST(XoTimeResolution, WithoutASettableTimerOnlyTheFirstTraceIsPrinted) {
    XoTimeResolution resolution;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(resolution.set(XoPreciseTime(10000)).count(), 0);
    EXPECT_EQ(resolution.reset().count(), 0);
    EXPECT_EQ(captured(), "TimeResolutionImpl::set(00.001000000)\nTimeResolutionImpl::reset()\n");

    TimeResolutionImpl impl;
    const XoTimerResolutionRecord r = impl.query();
    EXPECT_EQ(r.first.count(), 0);
    EXPECT_EQ(r.second.count(), 0);
    EXPECT_EQ(r.third.count(), 0);
}

TEST(XoTimeResolution, GrantedAndRefusedRequests) {
    struct Case {
        TimeResolutionImpl::SetCall call;
        int64_t set;
        int64_t reset;
        const char* trace;
    };
    const Case cases[] = {
        {grant, 10006, 156250,
         "TimeResolutionImpl::set(00.001000000)\n  returning 00.001000600\n"
         "TimeResolutionImpl::reset()\n  returning 00.015625000\n"},
        {refuse, 0, 0, "TimeResolutionImpl::set(00.001000000)\nTimeResolutionImpl::reset()\n"},
    };
    for (const Case& c : cases) {
        XoTimeResolution resolution(std::make_unique<TimeResolutionImpl>(c.call, report));
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(resolution.set(XoPreciseTime(10000)).count(), c.set);
        EXPECT_EQ(resolution.reset().count(), c.reset);
        EXPECT_EQ(captured(), c.trace);
    }

    TimeResolutionImpl impl(grant, report);
    EXPECT_EQ(impl.queryFirst().count(), 156250);
    EXPECT_EQ(impl.querySecond().count(), 5000);
    EXPECT_EQ(impl.queryThird().count(), 10000);
}
