/*
 * These tests drive the signal with a real lock and the steady clock, checking the wait result,
 * the elapsed time and whether the calling thread holds the lock again. All but the last run on
 * one thread, setting the signal before the wait or letting the wait time out. The last one uses a
 * second thread to show that the lock is free during the wait.
 */
#include "runtime/XoConditionSignal.h"

#include "core/XoTestSupport_test.h"
#include "core/XoThreadOnlyMutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool heldHere(XoThreadOnlyMutex& m) {
    return static_cast<PlMutex*>(m.nativeHandle())->heldByCurrentThread();
}

} // namespace

TEST(XoConditionSignal, SignalBeforeWaitIsKeptForOneWait) {
    XoConditionSignal s;
    XoThreadOnlyMutex m;
    m.lock();
    EXPECT_TRUE(s.signal());
    auto start = Clock::now();
    EXPECT_EQ(s.wait(&m), XoConditionSignal::kSignalled);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    // The first wait consumed the only signal, so this one has nothing left to take.
    EXPECT_EQ(s.timedWait(&m, 100u), XoConditionSignal::kTimedOut);
    EXPECT_TRUE(heldHere(m));
    m.unlock();
}

TEST(XoConditionSignal, ZeroMillisecondsTimesOutAtOnceAndRelocks) {
    XoConditionSignal s;
    XoThreadOnlyMutex m;
    m.lock();
    auto start = Clock::now();
    EXPECT_EQ(s.timedWait(&m, 0u), XoConditionSignal::kTimedOut);
    EXPECT_LT(Clock::now() - start, milliseconds(500));
    EXPECT_TRUE(heldHere(m));
    // A depth of 1 shows that the wait took the lock back exactly once.
    EXPECT_EQ(static_cast<PlMutex*>(m.nativeHandle())->depth(), 1u);
    m.unlock();
}

TEST(XoConditionSignal, SpanIsConvertedToWholeMilliseconds) {
    struct Case {
        int64_t units;
        milliseconds atLeast;
        milliseconds below;
    };
    // One millisecond is 10,000 units: 9999 / 10 / 1000 gives 0 and 10000000 gives 1000.
    const Case cases[] = {
        {9999, milliseconds(0), milliseconds(500)},        // under 1 ms: no wait
        {-50000000, milliseconds(0), milliseconds(500)},   // negative: no wait
        {10000000, milliseconds(990), milliseconds(5000)}, // 1000 ms
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        XoConditionSignal s;
        XoThreadOnlyMutex m;
        m.lock();
        auto start = Clock::now();
        EXPECT_EQ(s.timedWait(&m, XoSpan100ns(c.units)), XoConditionSignal::kTimedOut);
        auto elapsed = Clock::now() - start;
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, c.below);
        m.unlock();
    }
}

TEST(XoConditionSignal, WaitReleasesTheLockUntilSignalled) {
    XoConditionSignal s;
    XoThreadOnlyMutex m;
    xotest::Gate waiting;
    int result = -1;
    bool relocked = false;
    std::thread waiter([&] {
        m.lock();
        // The gate opens while the lock is held, so the main thread cannot get in before the wait
        // releases it.
        waiting.open();
        result = s.wait(&m);
        relocked = heldHere(m);
        m.unlock();
    });
    ASSERT_TRUE(waiting.wait());
    m.lock(); // possible only once the waiter has let go of the lock
    s.signal();
    m.unlock();
    // The join must precede the checks, because result and relocked are plain variables written by
    // the waiter.
    waiter.join();
    EXPECT_EQ(result, XoConditionSignal::kSignalled);
    EXPECT_TRUE(relocked);
}
