#include "runtime/XoThread.h"

#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"
#include "core/XoThreadSlots.h"
#include "core/XoThrowable.h"
#include "platform/PlThread.h"
#include "runtime/XoThreadStart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kEscapedId = zym::msg::kExceptionCaught;

std::set<uint32_t> listedIds(uintptr_t group) {
    std::set<XoThreadPtr> threads;
    xoListThreads(threads, group);
    std::set<uint32_t> ids;
    for (const XoThreadPtr& t : threads)
        ids.insert(t->getThreadId());
    return ids;
}

uintptr_t keyOf(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Two threads started with the same argument: each records what it sees and
// waits for its own release.
struct Pair {
    std::atomic<int> arrivals{0};
    std::atomic<uint32_t> seenId[2] = {0, 0};
    std::atomic<uint32_t> slotId[2] = {0, 0};
    std::atomic<int> workerType[2] = {-1, -1};
    xotest::Gate started[2];
    xotest::Gate release[2];
};

uint32_t pairRoutine(void* p) {
    auto* pair = static_cast<Pair*>(p);
    int i = pair->arrivals++;
    pair->seenId[i] = plCurrentThreadId();
    if (auto* self = static_cast<XoThread*>(xoGetThreadSlot(7))) {
        pair->slotId[i] = self->getThreadId();
        pair->workerType[i] = self->workerType();
    }
    pair->started[i].open();
    pair->release[i].wait(std::chrono::seconds(30));
    return 0;
}

// Cleanup log of the slot tests.
std::mutex cleanupLock;
std::vector<uintptr_t> cleanups;
xotest::Gate* lastCleanup = nullptr;

void recordCleanup(void* value) {
    std::lock_guard<std::mutex> g(cleanupLock);
    cleanups.push_back(reinterpret_cast<uintptr_t>(value));
    if (reinterpret_cast<uintptr_t>(value) == 8 + 100 && lastCleanup) lastCleanup->open();
}

std::vector<uintptr_t> takeCleanups() {
    std::lock_guard<std::mutex> g(cleanupLock);
    return std::exchange(cleanups, {});
}

void* slotValue(uint32_t slot) {
    return reinterpret_cast<void*>(uintptr_t(slot) + 100);
}

} // namespace

TEST(XoThread, ThreadsWithOneArgumentShareAGroupUntilTheyEnd) {
    Pair pair;
    const int32_t liveBefore = xoLiveThreadCount();
    uint32_t a = xoCreateThread(nullptr, &pairRoutine, &pair, 0);
    uint32_t b = xoCreateThread(nullptr, &pairRoutine, &pair, 1);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(pair.started[0].wait());
    ASSERT_TRUE(pair.started[1].wait());

    // The returned ids are the ids the threads see, also through their thread object.
    EXPECT_EQ((std::set<uint32_t>{pair.seenId[0], pair.seenId[1]}), (std::set<uint32_t>{a, b}));
    EXPECT_EQ(pair.slotId[0].load(), pair.seenId[0].load());
    EXPECT_EQ(pair.slotId[1].load(), pair.seenId[1].load());
    EXPECT_EQ(pair.workerType[0].load(), 0);

    EXPECT_EQ(listedIds(keyOf(&pair)), (std::set<uint32_t>{a, b}));
    std::set<uint32_t> all = listedIds(0);
    EXPECT_TRUE(all.count(a) && all.count(b));
    EXPECT_GE(xoLiveThreadCount(), 2);

    EXPECT_TRUE(xoSetThreadUserValue(a, 77));
    EXPECT_FALSE(xoSetThreadUserValue(0, 1));
    std::set<XoThreadPtr> threads; // held past the threads' end
    xoListThreads(threads, keyOf(&pair));
    for (const XoThreadPtr& t : threads)
        EXPECT_EQ(t->getUserValue(), t->getThreadId() == a ? 77 : 0);

    int first = pair.seenId[0] == a ? 0 : 1;
    pair.release[first].open();
    EXPECT_TRUE(
        xotest::eventually([&] { return listedIds(keyOf(&pair)) == std::set<uint32_t>{b}; }));
    pair.release[1 - first].open();
    EXPECT_TRUE(xotest::eventually([&] { return listedIds(keyOf(&pair)).empty(); }));
    EXPECT_TRUE(xotest::eventually([&] { return xoLiveThreadCount() <= liveBefore; }));
}

TEST(XoThread, SlotsAreClearedInOrderWhenTheThreadEnds) {
    takeCleanups();
    xotest::Gate done;
    lastCleanup = &done;
    ASSERT_NE(xoCreateThread(
                  nullptr,
                  [](void*) -> uint32_t {
                      for (uint32_t slot : {8u, 3u, 0u, 6u, 1u, 5u, 2u, 4u})
                          xoSetThreadSlot(slot, slotValue(slot), &recordCleanup);
                      return 0;
                  },
                  nullptr, 0),
              0u);
    ASSERT_TRUE(done.wait());
    lastCleanup = nullptr;
    EXPECT_EQ(takeCleanups(), (std::vector<uintptr_t>{100, 101, 102, 103, 104, 105, 106, 108}));
}

TEST(XoThread, SettingASlotReplacesItsEntry) {
    takeCleanups();
    std::thread([] {
        EXPECT_EQ(xoGetThreadSlot(3), nullptr);
        EXPECT_TRUE(xoSetThreadSlot(3, slotValue(3), &recordCleanup));
        EXPECT_TRUE(xoSetThreadSlot(3, slotValue(4), &recordCleanup));
        EXPECT_EQ(takeCleanups(), std::vector<uintptr_t>{103}); // the old value, once
        EXPECT_EQ(xoGetThreadSlot(3), slotValue(4));

        EXPECT_FALSE(xoSetThreadSlot(9, slotValue(9), &recordCleanup));
        EXPECT_EQ(xoGetThreadSlot(9), nullptr);
        EXPECT_EQ(xoGetThreadSlot(3), slotValue(4));

        EXPECT_TRUE(xoSetThreadSlot(3, nullptr, nullptr)); // a null value is stored too
        EXPECT_EQ(takeCleanups(), std::vector<uintptr_t>{104});
        EXPECT_NE(xoThreadSlotTable(), nullptr);
        xoClearThreadSlots();
        EXPECT_EQ(xoGetThreadSlot(3), nullptr);
    }).join();
    EXPECT_TRUE(takeCleanups().empty());
}

TEST(XoThread, EntryReturnsTheRoutinesExitCode) {
    struct Case {
        const char* name;
        XoThreadRoutine routine;
        uint32_t exitCode;
        int reports;
    };
    const Case cases[] = {
        {"returns", [](void*) -> uint32_t { return 42; }, 42, 0},
        {"throws", [](void*) -> uint32_t { throw XoThrowable(); }, 0, 1},
        {"throws std::logic_error", [](void*) -> uint32_t { throw std::logic_error("x"); }, 0, 1},
        {"ends inside a fiber",
         [](void*) -> uint32_t {
             xoSetThreadSlot(5, slotValue(5), nullptr);
             return 42;
         },
         0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xotest::ReportCapture capture;
        uint32_t exitCode = 1234;
        std::thread([&] {
            exitCode =
                xoThreadEntry(new XoThreadStartRecord{c.routine, const_cast<Case*>(&c), 0, 77});
        }).join();
        EXPECT_EQ(exitCode, c.exitCode);
        EXPECT_EQ(capture.count(kEscapedId), c.reports);
        EXPECT_TRUE(listedIds(keyOf(&c)).empty());
    }
}

TEST(XoThread, EscapingExceptionIsReportedOnceAndEndsOnlyItsThread) {
    struct Case {
        const char* name;
        XoThreadRoutine routine;
        std::string argument;
    };
    const Case cases[] = {
        {"XoThrowable", [](void*) -> uint32_t { throw XoThrowable(); }, "__XoThreadEntry"},
        {"std::bad_alloc", [](void*) -> uint32_t { throw std::bad_alloc(); },
         "__XoThreadEntry: std::bad_alloc"},
        {"std::runtime_error", [](void*) -> uint32_t { throw std::runtime_error("disk on fire"); },
         "__XoThreadEntry: disk on fire"},
        {"int", [](void*) -> uint32_t { throw 7; },
         "__XoThreadEntry: an exception of unknown type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xotest::ReportCapture capture;
        const int32_t liveBefore = xoLiveThreadCount();
        int key = 0;
        ASSERT_NE(xoCreateThread(nullptr, c.routine, &key, 0), 0u);
        ASSERT_TRUE(capture.waitForCount(kEscapedId, 1));
        EXPECT_TRUE(xotest::eventually([&] { return listedIds(keyOf(&key)).empty(); }));
        EXPECT_TRUE(xotest::eventually([&] { return xoLiveThreadCount() <= liveBefore; }));

        std::vector<xotest::Report> reports = capture.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].type, 3);
        EXPECT_EQ(reports[0].category, zym::msgcat::kRuntime);
        EXPECT_EQ(reports[0].id, kEscapedId);
        EXPECT_EQ(reports[0].args, std::vector<std::string>{c.argument});
        EXPECT_TRUE(reports[0].eventLog);
    }
}

TEST(XoThread, CopiesCarryIdentityAndCompareByThreadId) {
    XoThreadPtr here(new XoThread);
    EXPECT_EQ(here->getThreadId(), plCurrentThreadId());
    EXPECT_EQ(here->getProcessId(), plCurrentProcessId());
    EXPECT_EQ(here->getUserValue(), 0);
    here->setUserValue(5);

    XoThreadPtr copy(new XoThread(*here));
    EXPECT_EQ(copy->getRefCount(), 1);
    EXPECT_EQ(copy->getUserValue(), 5);
    EXPECT_TRUE(*copy == *here);

    XoThreadPtr other;
    std::thread([&] { other = new XoThread; }).join(); // dies on this thread, not its own
    EXPECT_TRUE(*other != *here);
    EXPECT_EQ(*other < *here, other->getThreadId() < here->getThreadId());
    EXPECT_EQ(*other > *here, other->getThreadId() > here->getThreadId());
}

TEST(XoThread, ResumeWakesTheSuspendedThread) {
    std::atomic<ZymThreadMutexDelegate*> published{nullptr};
    bool suspended = false;
    std::thread sleeper([&] {
        XoPtr<ZymThreadMutexDelegate> self(new ZymThreadMutexDelegate);
        EXPECT_EQ(self->workerType(), 2);
        published = self.get();
        suspended = self->suspend();
    });
    ASSERT_TRUE(xotest::eventually([&] { return published.load() != nullptr; }));
    // Blocks on the gate until the sleeper has entered its wait.
    EXPECT_TRUE(published.load()->resume());
    sleeper.join();
    EXPECT_TRUE(suspended);
}
