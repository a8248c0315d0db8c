/*
 * Checks the named mutex, its guard and the named condition between threads, between objects of
 * one name and against a second process. Two objects opened under one name stand in for two
 * processes where that is enough; the cases that need a real death or exit start a child through
 * proctest. Each test builds its object names from a prefix of its own, and the fixture checks
 * afterwards that nothing under that prefix is left.
 */
#include "runtime/XoProcessMutex.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "platform/PlShm.h"
#include "runtime/XoProcessTestSupport_test.h"
#include "runtime/XoProcessUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

class XoProcessMutexTest : public ::testing::Test {
protected:
    // Runs after the locals of the test body are destroyed, so their shared objects should be gone
    // by now. The check comes before the removal, which would otherwise hide a leak.
    void TearDown() override {
        EXPECT_TRUE(proctest::leftovers(prefix).empty());
        proctest::removeLeftovers(prefix);
    }
    XoString name(const std::string& tag) { return XoString((prefix + tag).c_str()); }

    std::string prefix = proctest::uniqueName("pm");
};

} // namespace

TEST_F(XoProcessMutexTest, ObjectsAreCreatedForTheOwnerOnly) {
    XoProcessMutex m(name("_m"));
    XoProcessCondition c(name("_c"));
    EXPECT_EQ(proctest::objectMode(prefix + "_m"), 0600);
    EXPECT_EQ(proctest::objectMode(prefix + "_c"), 0600);
}

// Two objects of one name used by two threads exclude each other as two processes would.
TEST_F(XoProcessMutexTest, TwoObjectsOfOneNameExcludeEachOther) {
    XoProcessMutex first(name("_m"));
    XoProcessMutex second(name("_m"));
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto work = [&](XoProcessMutex& m, bool useGuard) {
        for (int i = 0; i < 300; ++i) {
            auto body = [&] {
                // fetch_add returns the count before the addition, so anything but 0 means that
                // the other thread is inside at the same moment.
                if (inside.fetch_add(1) != 0) overlap = true;
                std::this_thread::yield();
                inside.fetch_sub(1);
            };
            if (useGuard) {
                XoProcessMutexGuard g(m);
                body();
            } else {
                ASSERT_TRUE(m.lock());
                body();
                ASSERT_TRUE(m.unlock());
            }
        }
    };
    // One thread uses lock and unlock, the other the guard, so the two ways of locking are also
    // tested against each other.
    std::thread a(work, std::ref(first), false);
    std::thread b(work, std::ref(second), true);
    a.join();
    b.join();
    EXPECT_FALSE(overlap);
}

TEST_F(XoProcessMutexTest, HolderMayLockAgain) {
    XoProcessMutex m(name("_m"));
    // The guard below takes both locks a second time on the same thread and gives back one level;
    // the unlock after it must still find the lock held.
    ASSERT_TRUE(m.lock());
    { XoProcessMutexGuard g(&m); }
    EXPECT_TRUE(m.unlock());
    EXPECT_TRUE(m.lock());
    EXPECT_TRUE(m.unlock());
}

TEST_F(XoProcessMutexTest, ReleasingALockNotHeldIsReported) {
    xotest::ReportCapture capture;
    XoProcessMutex m(name("_m"));
    ASSERT_TRUE(m.lock());
    // The named mutex belongs to the thread that locked it, so the release fails here although the
    // lock is held; the owner can still release it below.
    std::thread other([&] { EXPECT_FALSE(m.unlock()); });
    other.join();
    EXPECT_GE(capture.count(zym::msg::kInternalCheckFailed), 1);
    EXPECT_TRUE(m.unlock());
}

// A thread that ends while holding the lock leaves it abandoned: the next taker gets it.
TEST_F(XoProcessMutexTest, LockOfAnEndedThreadIsTakenOver) {
    XoProcessMutex first(name("_m"));
    XoProcessMutex second(name("_m"));
    // The named mutex is left held by a thread that ended.
    PlNamedMutex raw;
    ASSERT_TRUE(raw.open(prefix + "_m"));
    // The raw mutex is used because XoProcessMutex::lock answers true for acquired and abandoned
    // alike, and only the raw result tells them apart.
    std::thread([&] { ASSERT_EQ(raw.lock(), PlNamedMutex::LockResult::acquired); }).join();
    EXPECT_EQ(raw.lock(), PlNamedMutex::LockResult::abandoned);
    EXPECT_TRUE(raw.unlock());
    EXPECT_TRUE(second.lock());
    EXPECT_TRUE(second.unlock());
}

TEST_F(XoProcessMutexTest, SignalWithoutWaiterIsKeptForTheNextWait) {
    XoProcessMutex m(name("_m"));
    XoProcessCondition c(name("_c"));
    XoProcessCondition sameEvent(name("_c"));
    EXPECT_TRUE(sameEvent.signal());
    ASSERT_TRUE(m.lock());
    // A limit of 0 succeeds only because the signal is already set. This wait takes it, so the
    // next one finds nothing and times out after 20 ms.
    EXPECT_EQ(c.wait(m, 0), XoProcessCondition::kSignalled);
    EXPECT_EQ(c.wait(m, 20), XoProcessCondition::kTimedOut);
    EXPECT_TRUE(m.unlock());
}

// The waiter gives the lock up while it waits, so the signaller can take it.
TEST_F(XoProcessMutexTest, WaitReleasesTheLockAndOneSignalWakesOneWaiter) {
    XoProcessMutex m(name("_m"));
    XoProcessCondition c(name("_c"));
    std::atomic<int> woken{0};
    auto waiter = [&] {
        // Each waiter opens its own objects by name, as a separate process would.
        XoProcessMutex own(name("_m"));
        XoProcessCondition event(name("_c"));
        XoProcessMutexGuard g(own);
        if (event.wait(own, 20000) == XoProcessCondition::kSignalled) ++woken;
    };
    std::thread a(waiter), b(waiter);
    // Gives both waiters time to start waiting. A late one does no harm, since the signal stays
    // set and still wakes only one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        XoProcessMutexGuard g(m);
        c.signal();
    }
    EXPECT_TRUE(xotest::eventually([&] { return woken == 1; }));
    // Leaves time for a wrong second wake-up to show before the count is checked again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(woken, 1);
    c.signal();
    a.join();
    b.join();
    EXPECT_EQ(woken, 2);
}

TEST_F(XoProcessMutexTest, ConditionWithoutNameIsReportedAndFails) {
    xotest::ReportCapture capture;
    XoProcessCondition c;
    XoProcessMutex m(name("_m"));
    ASSERT_TRUE(m.lock());
    EXPECT_EQ(c.wait(m, 10), XoProcessCondition::kFailed);
    EXPECT_TRUE(m.unlock());
    EXPECT_FALSE(c.signal());
    // The single report comes from the constructor without a name; the failed wait and the failed
    // signal only answer through their results.
    EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed), 1);
}

// A process killed while it holds the lock does not block the others.
TEST_F(XoProcessMutexTest, HolderKilledWhileHoldingDoesNotHangTheOthers) {
    XoProcessMutex m(name("_m"));
    // The wait for the child needs a mutex to give up. It has a name of its own because the child
    // is started to hold "_m".
    XoProcessMutex readyLock(name("_r"));
    XoProcessCondition ready(name("_c"));
    const int32_t child = proctest::spawnChild(
        "hold", {"ZYM_CHILD_MUTEX=" + prefix + "_m", "ZYM_CHILD_READY=" + prefix + "_c"});
    ASSERT_GT(child, 0);
    ASSERT_TRUE(readyLock.lock());
    const int woke = ready.wait(readyLock, 60000);
    readyLock.unlock();
    ASSERT_EQ(woke, XoProcessCondition::kSignalled);
    EXPECT_TRUE(xoIsProcessAlive(child));

    EXPECT_TRUE(xoKillProcess(child));
    // 128 + 9 = 137 is the usual code for a process ended by signal 9, SIGKILL.
    EXPECT_EQ(proctest::waitChild(child), 128 + 9);
    EXPECT_FALSE(xoIsProcessAlive(child));

    xotest::Gate taken;
    std::thread taker([&] {
        if (m.lock()) {
            // Opened only after lock answered true, so the gate shows that the killed holder's
            // mutex was really taken over.
            taken.open();
            m.unlock();
        }
    });
    EXPECT_TRUE(taken.wait(std::chrono::seconds(20)));
    taker.join();
}

// A named mutex that cannot be made (here: a live object of another kind holds the name)
// ends the process with exit code 100.
TEST_F(XoProcessMutexTest, MutexThatCannotBeMadeEndsTheProcess) {
    PlShm other;
    ASSERT_EQ(other.open(
                  prefix + "_m", 64, 64,
                  [](void* base, size_t size, void*) { std::memset(base, 0x5A, size); }, nullptr,
                  nullptr),
              PlShm::Result::created);
    // The failing constructor ends its whole process, so it has to run in a child. The object in
    // the way stays open here until the child has ended.
    const int32_t child = proctest::spawnChild("mutex", {"ZYM_CHILD_MUTEX=" + prefix + "_m"});
    ASSERT_GT(child, 0);
    EXPECT_EQ(proctest::waitChild(child), 100);
}
