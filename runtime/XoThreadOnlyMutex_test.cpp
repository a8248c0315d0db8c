/*
 * Tests the recursion of the mutex, the report made when a thread unlocks it without holding it,
 * and the count of held locks. Owner and depth are read from the platform lock underneath.
 * Counting is one switch for all threads while the count belongs to each thread, so the tests on
 * counting do their locking in new threads, which start with no locks of their own.
 */
#include "core/XoThreadOnlyMutex.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "core/XoThreadSlots.h"
#include "runtime/XoThreadStart.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr uint32_t kAssertId = zym::msg::kInternalCheckFailed;

PlMutex& sectionOf(XoThreadOnlyMutex& m) {
    return *static_cast<PlMutex*>(m.nativeHandle());
}

// Switches held-lock counting on for one test and off again.
struct CountingOn {
    CountingOn() { xoSetHeldLockCounting(true); }
    // Runs also when a failed ASSERT leaves the test early, so counting does not stay on for later
    // tests.
    ~CountingOn() { xoSetHeldLockCounting(false); }
};

} // namespace

TEST(XoThreadOnlyMutex, IsRecursive) {
    XoThreadOnlyMutex m;
    EXPECT_TRUE(m.lock());
    EXPECT_TRUE(m.lock());
    EXPECT_EQ(sectionOf(m).depth(), 2u);
    EXPECT_TRUE(m.unlock());
    EXPECT_TRUE(sectionOf(m).heldByCurrentThread());
    EXPECT_TRUE(m.unlock());
    EXPECT_EQ(sectionOf(m).owner(), 0u);
    // The call returns the previous spin count: 0 at first, then the 4000 just set.
    EXPECT_EQ(m.setSpinCount(4000), 0u);
    EXPECT_EQ(m.setSpinCount(0), 4000u);
}

TEST(XoThreadOnlyMutex, UnlockByANonHolderIsReportedAndReleasesNothing) {
    xotest::ReportCapture capture;
    XoThreadOnlyMutex m;
    m.lock();
    // The call returns true although it releases nothing; the report is the only sign of the
    // misuse.
    std::thread([&] { EXPECT_TRUE(m.unlock()); }).join();
    EXPECT_EQ(capture.count(kAssertId, "ZymThreadUtils", "85"), 1);
    EXPECT_TRUE(sectionOf(m).heldByCurrentThread());
    EXPECT_EQ(sectionOf(m).depth(), 1u);
    m.unlock();
    EXPECT_EQ(capture.count(kAssertId), 1);
}

TEST(XoThreadOnlyMutex, HeldLocksAreNotCountedWhileCountingIsOff) {
    std::thread([] {
        XoThreadOnlyMutex m(true);
        m.lock();
        EXPECT_EQ(xoGetThreadSlot(8), nullptr);
        EXPECT_EQ(xoHeldLockCount(), 0);
        m.unlock();
    }).join();
}

TEST(XoThreadOnlyMutex, CountsHeldLocksPerThread) {
    xotest::ReportCapture capture;
    CountingOn on;
    std::thread([] {
        // The constructor argument decides whether a mutex is counted. Each lock call counts, not
        // each mutex: a twice and b once make 3, and one unlock of each leaves 1.
        XoThreadOnlyMutex a(true), b(true), gate(false);
        a.lock();
        b.lock();
        a.lock();
        gate.lock(); // not counted
        EXPECT_EQ(xoHeldLockCount(), 3);
        gate.unlock();
        a.unlock();
        b.unlock();
        EXPECT_EQ(xoHeldLockCount(), 1);
        a.unlock();
        EXPECT_EQ(xoHeldLockCount(), 0);
    }).join();
    EXPECT_EQ(capture.count(kAssertId), 0);
}

TEST(XoThreadOnlyMutex, CountingMisuseIsReported) {
    struct Case {
        const char* name;
        uint32_t (*body)(void*);
        const char* line;
    };
    // Static, because the bodies must convert to plain function pointers and so cannot capture a
    // local.
    static XoThreadOnlyMutex m(true);
    const Case cases[] = {
        {"release without a counted lock",
         [](void*) -> uint32_t {
             // The lock is taken uncounted and released with counting on, so the unlock finds no
             // count to take off.
             xoSetHeldLockCounting(false);
             m.lock();
             xoSetHeldLockCounting(true);
             m.unlock();
             return 0;
         },
         "326"},
        {"thread ends holding a counted lock",
         [](void*) -> uint32_t {
             xoSetHeldLockCounting(true);
             XoThreadOnlyMutex* leaked = new XoThreadOnlyMutex(true);
             leaked->lock();
             delete leaked; // destroyed while held; the count stays 1
             return 0;
         },
         "275"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xotest::ReportCapture capture;
        CountingOn on;
        // The address of the case also serves as the key under which the loop below looks for the
        // thread.
        void* group = const_cast<Case*>(&c);
        ASSERT_NE(xoCreateThread(nullptr, c.body, group, 0), 0u);
        ASSERT_TRUE(capture.waitForCount(kAssertId, 1));
        // Counting stays on until the thread is past its own counted locks.
        EXPECT_TRUE(xotest::eventually([&] {
            std::set<XoThreadPtr> threads;
            xoListThreads(threads, reinterpret_cast<uintptr_t>(group));
            return threads.empty();
        }));
        // One report with this line and one in total: the misuse is reported once and causes no
        // other report.
        EXPECT_EQ(capture.count(kAssertId, "ZymThreadUtils", c.line), 1);
        EXPECT_EQ(capture.count(kAssertId), 1);
    }
}
