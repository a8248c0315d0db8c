/*
 * Drives the scheduler with real threads and checks event ids, firing order, periodic and cron
 * timing, pool use, callback exceptions and shutdown. The shared Handler runs an action and then
 * writes its name to a Log, on which the test thread waits with a time limit instead of polling.
 * Tests that would otherwise wait minutes or days move the queue's clock through the global g_skew
 * and set it back to 0 at their end. Handler keeps a reference to its Log, so the Log is declared
 * before the scheduler, which is then destroyed first.
 */
#include "runtime/XoScheduler.h"

#include "core/XoException.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlThread.h"
#include "runtime/XoThreadStart.h"
#include "runtime/XoTimeValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using zym::util::XoTimeValue;

namespace {

// Records the order of firings and runs an optional action on each.
class Log {
public:
    void add(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        names.push_back(name);
        changed.notify_all();
    }
    // Returns a copy, so a test can compare it while callbacks go on adding names.
    std::vector<std::string> get() {
        std::lock_guard<std::mutex> g(lock);
        return names;
    }
    int count(const std::string& name) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const std::string& s : names)
            if (s == name) ++n;
        return n;
    }
    // Counts every name recorded so far, so a firing before the call also satisfies it. False when
    // the limit passes, which keeps a missed firing from hanging the test. The predicate counts by
    // itself because count would lock the mutex that is already held here, and std::mutex is not
    // recursive.
    bool waitFor(const std::string& name, int n = 1, std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, limit, [&] {
            int found = 0;
            for (const std::string& s : names)
                if (s == name) ++found;
            return found >= n;
        });
    }

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> names;
};

// Logs only after the action has returned: a name in the log means that its action is finished,
// and an action that throws leaves no entry.
class Handler : public IXoScheduleHandler {
public:
    Handler(Log& log, std::string name, std::function<void()> action = {})
        : log(log), name(std::move(name)), action(std::move(action)) {}
    int32_t onEvent() override {
        if (action) action();
        log.add(name);
        return 0;
    }

private:
    Log& log;
    std::string name;
    std::function<void()> action;
};

IXoScheduleHandlerPtr handler(Log& log, const std::string& name,
                              std::function<void()> action = {}) {
    return IXoScheduleHandlerPtr(new Handler(log, name, std::move(action)));
}

// Seconds added to the real time. The queue takes its clock as a plain function pointer, which
// cannot capture, so the offset has to be global; it is atomic because the queue thread reads it
// while a test changes it.
std::atomic<double> g_skew{0};
double skewedClock() {
    return xoNow() + g_skew.load();
}

// Thirty days in seconds. In milliseconds that is 2,592,000,000, more than 0x7FFFFFFF, so it also
// tests the clamping of waits.
constexpr double kFarAhead = 30 * 86400.0;

} // namespace

// With 8 queues, local id 1 in queue 3 becomes 1 * 8 + 3 = 11. Hint 11 selects 11 % 8 = queue 3 as
// well, where local id 2 gives 2 * 8 + 3 = 19.
TEST(XoSchedulerTest, IdsCombineLocalIdAndQueue) {
    Log log;
    XoEventScheduler s(8);
    const double later = xoNow() + kFarAhead;
    // Before start every event gets local id 1.
    EXPECT_EQ(s.addTimedEvent(later, handler(log, "a"), 0, 3), 11);
    EXPECT_EQ(s.addTimedEvent(later, handler(log, "b"), 0, 3), 11);
    ASSERT_TRUE(s.start(0, 0, 0));
    EXPECT_EQ(s.addTimedEvent(later, handler(log, "c"), 0, 3), 11);
    EXPECT_EQ(s.addTimedEvent(later, handler(log, "d"), 0, 11), 19);
    EXPECT_EQ(s.addPeriodicEvent(kFarAhead * 1000, true, handler(log, "e"), 0, 2), 10);

    EXPECT_TRUE(s.removeEvent(19));
    EXPECT_FALSE(s.removeEvent(19));
    // Events a, b and c share id 11, and each call cancels only the first match, so the fourth
    // call finds nothing.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(s.removeEvent(11)) << i;
    EXPECT_FALSE(s.removeEvent(11));
    EXPECT_FALSE(s.removeEvent(0));
    EXPECT_FALSE(s.removeEvent(-5));
    EXPECT_TRUE(s.removeEvent(10));

    // Without a hint the queue is random, so only the sign of the id can be checked.
    const int32_t random = s.addTimedEvent(later, handler(log, "f"), 0);
    EXPECT_GT(random, 0);
    EXPECT_TRUE(s.removeEvent(random));

    // The queue threads are waiting for events a month ahead. A stop that did not wake them would
    // sit through waits of up to 60 s and miss the bound.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.stop());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(s.addTimedEvent(later, handler(log, "g"), 0, 1), -1);
    EXPECT_FALSE(s.removeEventsByUserValue(0));
    EXPECT_TRUE(log.get().empty());
}

TEST(XoSchedulerTest, RefusesEventsThatCannotFire) {
    Log log;
    XoEventScheduler s(2);
    ASSERT_TRUE(s.start(0, 0, 0));
    EXPECT_EQ(s.addCronEvent(u"0 0 1 * 1", handler(log, "x"), 0, 0), -1); // day and weekday
    EXPECT_EQ(s.addCronEvent(u"* * *", handler(log, "x"), 0, 0), -1);
    EXPECT_EQ(s.addCronEvent(u"0 0 31 2 *", handler(log, "x"), 0, 0), -1); // never matches
    EXPECT_EQ(s.addCronEvent(u"0 0 * * *", nullptr, 0, 0), -1);
    EXPECT_EQ(s.addTimedEvent(xoNow(), nullptr, 0, 0), -1);
    // NaN compares false with every time, so it has no place in an order by due time.
    EXPECT_EQ(s.addTimedEvent(std::nan(""), handler(log, "x"), 0, 0), -1);
    EXPECT_GT(s.addCronEvent(u"0 0 * * *", handler(log, "x"), 0, 1), 0);
    EXPECT_TRUE(s.stop());
}

TEST(XoSchedulerTest, TimedEventsFireInDueOrder) {
    Log log;
    XoEventScheduler s(1);
    // All four events are queued before start, so due time alone decides the order, not the moment
    // the thread saw them. a and b are due together and must keep the order in which they were
    // added.
    const double t = xoNow() + 0.2;
    s.addTimedEvent(t, handler(log, "a"), 0, 0);
    s.addTimedEvent(t, handler(log, "b"), 0, 0);
    s.addTimedEvent(t - 0.1, handler(log, "early"), 0, 0);
    s.addTimedEvent(xoNow() - 10, handler(log, "past"), 0, 0);
    ASSERT_TRUE(s.start(0, 0, 0));
    ASSERT_TRUE(log.waitFor("b"));
    EXPECT_EQ(log.get(), (std::vector<std::string>{"past", "early", "a", "b"}));
    EXPECT_TRUE(s.stop());
}

TEST(XoSchedulerTest, PeriodicEvents) {
    Log log;
    XoEventScheduler s(1);
    ASSERT_TRUE(s.start(0, 0, 0));

    // Without repeat the event fires once: by the time a later event fired it would
    // have fired again.
    s.addPeriodicEvent(20, false, handler(log, "once"), 0, 0);
    s.addTimedEvent(xoNow() + 0.3, handler(log, "sentinel"), 0, 0);
    ASSERT_TRUE(log.waitFor("sentinel"));
    EXPECT_EQ(log.count("once"), 1);

    // The next firing is counted from the end of a slow callback (on the queue thread).
    std::mutex lock;
    std::vector<std::chrono::steady_clock::time_point> starts;
    auto slow = [&] {
        {
            std::lock_guard<std::mutex> g(lock);
            starts.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(120ms);
    };
    const int32_t id = s.addPeriodicEvent(60, true, handler(log, "slow", slow), 7, 0);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(log.waitFor("slow", 3));
    EXPECT_TRUE(s.removeEventsByUserValue(7));
    std::lock_guard<std::mutex> g(lock);
    // The 120 ms callback plus the 60 ms interval puts the starts 180 ms apart; counted from the
    // start of the callback, the gap would be about 120 ms. The bound leaves 5 ms of tolerance.
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], 175ms) << i;
    EXPECT_TRUE(s.stop());
}

TEST(XoSchedulerTest, PoolRunsCallbacksBesideEachOther) {
    Log log;
    XoEventScheduler s(1);
    ASSERT_TRUE(s.start(2, 2, 0));
    xotest::Gate released;
    std::atomic<uint32_t> blockedThread{0};
    std::atomic<bool> releasedInTime{false};
    // Holds one of the two pool threads until the second callback opens the gate. On a single
    // thread the second could not start before this wait gave up.
    s.addTimedEvent(xoNow(),
                    handler(log, "blocked",
                            [&] {
                                blockedThread = plCurrentThreadId();
                                releasedInTime = released.wait();
                            }),
                    0, 0);
    s.addTimedEvent(xoNow() + 0.05, handler(log, "second", [&] { released.open(); }), 0, 0);
    // The second callback runs while the first still blocks its pool thread.
    EXPECT_TRUE(log.waitFor("second"));
    // Handler logs after its action, so once this name appears blockedThread and releasedInTime
    // have been written.
    EXPECT_TRUE(log.waitFor("blocked"));
    EXPECT_TRUE(releasedInTime);
    EXPECT_NE(blockedThread.load(), plCurrentThreadId());
    EXPECT_TRUE(s.stop());
}

TEST(XoSchedulerTest, CallbackExceptionIsReportedAndQueueGoesOn) {
    xotest::ReportCapture capture;
    Log log;
    XoEventScheduler s(1);
    ASSERT_TRUE(s.start(0, 0, 0));
    // The exception skips Handler's logging, so the captured report is its only trace; the later
    // event shows that the queue thread survived.
    s.addTimedEvent(xoNow(), handler(log, "throws", [] { throw XoException(u"boom"); }), 0, 0);
    s.addTimedEvent(xoNow() + 0.05, handler(log, "after"), 0, 0);
    EXPECT_TRUE(log.waitFor("after"));
    EXPECT_EQ(capture.count(zym::msg::kExceptionCaught, "XoEventScheduler"), 1);
    EXPECT_TRUE(s.stop());
}

TEST(XoSchedulerTest, CronEventFiresAtItsMinute) {
    // The queue's clock runs 0.3 s short of the next minute.
    const double now = xoNow();
    // With now = 1000 the next full minute is 16 * 60 + 60 = 1020, and a skew of 1020 - 0.3 - 1000
    // = 19.7 makes the queue's clock read 1019.7.
    const double boundary = std::floor(now / 60.0) * 60.0 + 60.0;
    g_skew = boundary - 0.3 - now;
    const int minute = XoTimeValue(boundary).getMinute();

    Log log;
    XoEventSchedulerImpl q;
    q.setClock(&skewedClock);
    ASSERT_TRUE(q.start(0, 0, 0, 0x7FFFFFFF, 256));
    XoString pattern;
    pattern.format(u"%d * * * *", minute);
    ASSERT_GT(q.addCronEvent(pattern, handler(log, "cron"), 0), 0);
    EXPECT_TRUE(log.waitFor("cron"));
    EXPECT_TRUE(q.stop());
    EXPECT_EQ(log.count("cron"), 1); // the next firing is an hour later
    g_skew = 0;
}

TEST(XoSchedulerTest, WaitIsClampedAndRecomputed) {
    struct Case {
        double ahead;
        uint32_t limit;
        uint32_t expected;
    };
    // Thirty days and a hundred years both exceed their limits, the latter even 32 bits, so the
    // limit must apply before the conversion to uint32_t. 0.0004 s is 0.4 ms and rounds up to 1.
    const Case cases[] = {
        {1.5, 60000, 1500},
        {0.0004, 60000, 1},
        {0, 60000, 0},
        {-3, 60000, 0},
        {kFarAhead, 60000, 60000},
        {kFarAhead, 0x7FFFFFFF, 0x7FFFFFFF},
        {100 * 365 * 86400.0, 0xFFFFFFFE, 0xFFFFFFFE},
    };
    const double now = 1.7e9;
    for (const Case& c : cases)
        EXPECT_EQ(XoEventSchedulerImpl::waitMilliseconds(now + c.ahead, now, c.limit), c.expected)
            << c.ahead;
    // Converting NaN to an integer is undefined in C++, so it has to be caught and gives 0.
    EXPECT_EQ(XoEventSchedulerImpl::waitMilliseconds(std::nan(""), now, 60000), 0u);

    // An event a month ahead fires once the clock gets there, with nothing else
    // waking the queue thread.
    g_skew = 0;
    Log log;
    XoEventSchedulerImpl q;
    q.setClock(&skewedClock);
    // The thread reads the clock again after at most 20 ms, so it notices the jump of g_skew below
    // without a signal.
    q.setMaxWaitMs(20);
    ASSERT_TRUE(q.start(1, 1, 0, 0x7FFFFFFF, 256));
    ASSERT_GT(q.addTimedEvent(xoNow() + kFarAhead, handler(log, "far"), 0), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.count("far"), 0);
    g_skew = kFarAhead;
    EXPECT_TRUE(log.waitFor("far"));
    EXPECT_TRUE(q.stop());
    g_skew = 0;
}

TEST(XoSchedulerTest, StopWithoutStartReturnsAtOnce) {
    Log log;
    // No queue thread was started, so stop has nothing to wait for; one default stop of 60 waits
    // of 1 s would already break the 5 s bound.
    const auto started = std::chrono::steady_clock::now();
    {
        XoEventScheduler s(3);
        EXPECT_GT(s.addTimedEvent(xoNow() + kFarAhead, handler(log, "never"), 0, 1), 0);
        EXPECT_TRUE(s.stop());
        EXPECT_EQ(s.addTimedEvent(xoNow(), handler(log, "late"), 0, 1), -1);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THROW(XoEventScheduler(-1), XoOutOfMemory);
}

TEST(XoSchedulerTest, DestroyedWhileACallbackOutlivesTheStopWaits) {
    // The callback runs on the queue thread (no pool) and outlasts both stops of the
    // destruction; the thread then ends on what it shares with the queue.
    struct Probe {
        xotest::Gate started;
        xotest::Gate release;
        // Opened by the handler's destructor, so it shows when the last reference to the handler
        // is dropped.
        xotest::Gate handlerGone;
    };
    class Blocking : public IXoScheduleHandler {
    public:
        explicit Blocking(Probe& probe) : probe(probe) {}
        ~Blocking() override { probe.handlerGone.open(); }
        int32_t onEvent() override {
            probe.started.open();
            probe.release.wait(10s);
            return 0;
        }

    private:
        Probe& probe;
    };

    Probe probe;
    const int32_t threadsBefore = xoLiveThreadCount();
    auto scheduler = std::make_unique<XoEventScheduler>(1);
    // Two waits of 10 ms let stop give up quickly while the callback still blocks.
    scheduler->getQueue(0).setStopWait(2, 10);
    ASSERT_TRUE(scheduler->start(0, 0, 0));
    ASSERT_GT(scheduler->addPeriodicEvent(1, true, IXoScheduleHandlerPtr(new Blocking(probe)), 0),
              0);
    ASSERT_TRUE(probe.started.wait());

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(scheduler->stop()); // the thread is still inside the callback
    scheduler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_FALSE(probe.handlerGone.opened());

    probe.release.open();
    EXPECT_TRUE(probe.handlerGone.wait());
    // Also keeps probe alive until the queue thread is gone, since the handler refers to it.
    EXPECT_TRUE(xotest::eventually([&] { return xoLiveThreadCount() <= threadsBefore; }));
}
