#include "runtime/ZymFiber.h"

#include "core/XoTestSupport_test.h"
#include "core/XoThreadSlots.h"
#include "platform/PlThread.h"
#include "runtime/IRoot.h"
#include "runtime/XoFiberMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

using namespace std::chrono_literals;

namespace {

// A root whose fiber pool is an ordinary thread pool.
class TestRoot : public IRoot {
public:
    ~TestRoot() { pool.shutdown(true, 10000); }
    int32_t queueFiber(ZymFiber* fiber) override {
        if (!fiber) return -1;
        auto* job = new QueueFiber(fiber);
        if (pool.enqueue(job)) {
            ++queued;
            return 0;
        }
        delete job;
        return -1;
    }
    XoThreadPool pool{2, 2};
    std::atomic<int> queued{0};
};

// Installs a root for one test.
class RootScope {
public:
    explicit RootScope(IRoot* root) : previous(getRoot()) { setRoot(root); }
    ~RootScope() { setRoot(previous); }

private:
    IRoot* previous;
};

// A job that waits for a fiber mutex; what it saw is checked on the test thread.
struct MutexJob {
    XoFiberMutex* mutex;
    std::atomic<uint32_t> threadBefore{0};
    std::atomic<uint32_t> threadAfter{0};
    std::atomic<ZymFiber*> fiberBefore{nullptr};
    std::atomic<ZymFiber*> fiberAfter{nullptr};
    xotest::Gate done;

    static void run(void* argument) {
        auto* job = static_cast<MutexJob*>(argument);
        job->threadBefore = plCurrentThreadId();
        job->fiberBefore = ZymFiber::current();
        job->mutex->lock();
        // Slots and thread ids are read afresh: this may be another thread.
        job->threadAfter = plCurrentThreadId();
        job->fiberAfter = ZymFiber::current();
        job->mutex->unlock();
        job->done.open();
    }
};

// Runs the job on a pooled fiber that must wait for the test thread's lock, then
// releases the lock and waits for the fiber to finish.
void runBlockedJob(ZymFiberPool& pool, MutexJob& job) {
    XoFiberMutex& m = *job.mutex;
    ZymFiberPtr fiber = pool.acquire();
    ASSERT_TRUE(fiber);
    ASSERT_TRUE(m.lock());
    const int32_t refs = fiber->getRefCount();
    fiber->runJob(&MutexJob::run, &job);
    // The fiber is suspended in the lock and this thread is free again.
    EXPECT_EQ(job.threadBefore.load(), plCurrentThreadId());
    EXPECT_EQ(job.fiberBefore.load(), fiber.get());
    EXPECT_EQ(fiber->getState(), ZymFiber::kWaitingForMutex);
    EXPECT_EQ(fiber->getWaitMutex(), &m);
    EXPECT_EQ(m.getWaiterCount(), 1);
    EXPECT_EQ(ZymFiber::current(), nullptr);
    EXPECT_FALSE(job.done.opened());

    m.unlock();
    ASSERT_TRUE(job.done.wait());
    EXPECT_NE(job.threadAfter.load(), plCurrentThreadId());
    EXPECT_EQ(job.fiberAfter.load(), fiber.get());
    // Back in the pool (which holds it now), with the wait's reference dropped.
    EXPECT_TRUE(xotest::eventually([&] { return pool.getIdleCount() == 1; }));
    EXPECT_TRUE(xotest::eventually([&] { return fiber->getRefCount() == refs + 1; }));
    EXPECT_EQ(m.getOwner(), nullptr);
    EXPECT_EQ(pool.getActiveCount(), 0);
}

} // namespace

TEST(ZymFiberTest, BlockedFiberResumesThroughTheRoot) {
    TestRoot root;
    RootScope scope(&root);
    ZymFiberPool pool(1000);
    XoFiberMutex m;
    MutexJob job;
    job.mutex = &m;
    runBlockedJob(pool, job);
    EXPECT_EQ(root.queued.load(), 1);

    // The idle fiber is reused for the next job.
    ZymFiberPtr again = pool.acquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(again, job.fiberAfter.load());
    EXPECT_EQ(again->getUseCount(), 2);
    pool.release(again.get());
}

TEST(ZymFiberTest, WithoutRootAThreadOfItsOwnResumesTheFiber) {
    RootScope scope(nullptr);
    ZymFiberPool pool(1000);
    XoFiberMutex m;
    MutexJob job;
    job.mutex = &m;
    runBlockedJob(pool, job);
}

TEST(ZymFiberTest, PoolLimitsAndClosing) {
    ZymFiberPool pool(ZymFiber::getLiveFibers() + 1);
    ZymFiberPtr first = pool.acquire();
    ASSERT_TRUE(first);
    EXPECT_FALSE(pool.acquire()); // the process is at the pool's maximum
    EXPECT_EQ(pool.getActiveCount(), 1);

    // A fiber that never comes back holds the shutdown for its whole wait.
    pool.setShutdownWait(10, 200);
    const auto started = std::chrono::steady_clock::now();
    pool.shutdown();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
    EXPECT_TRUE(pool.isClosed());
    EXPECT_FALSE(pool.acquire());
    pool.shutdown(); // once only
    pool.release(first.get());
    EXPECT_EQ(pool.getIdleCount(), 1);
}

TEST(ZymFiberTest, TrimDropsOldestIdleFibers) {
    struct Case {
        int idle;
        int active;
        int idleAfter;
    };
    const Case cases[] = {{11, 2, 8}, {10, 0, 10}, {40, 10, 40}, {12, 0, 0}};
    for (const Case& c : cases) {
        ZymFiberPool pool(100000);
        std::vector<ZymFiberPtr> fibers;
        for (int i = 0; i < c.idle + c.active; ++i) {
            fibers.push_back(pool.acquire());
            ASSERT_TRUE(fibers.back());
        }
        for (int i = 0; i < c.idle; ++i)
            pool.release(fibers[i].get());
        const int32_t live = ZymFiber::getLiveFibers();
        fibers.erase(fibers.begin(), fibers.begin() + c.idle);
        pool.trim();
        EXPECT_EQ(pool.getIdleCount(), c.idleAfter) << c.idle << "/" << c.active;
        EXPECT_EQ(ZymFiber::getLiveFibers(), live - (c.idle - c.idleAfter)) << c.idle;
        for (ZymFiberPtr& f : fibers)
            pool.release(f.get());
    }
}

TEST(ZymFiberTest, ThreadConvertsToFiberOnce) {
    std::atomic<bool> ok{false};
    std::thread t([&] {
        PlFiber* before = xoCurrentFiber();
        bool converted = xoConvertToFiber() && xoConvertToFiber();
        PlFiber* own = xoCurrentFiber();
        bool isOwn = own && plIsThreadFiber(own) && xoGetThreadSlot(6) == own;
        bool back = xoConvertFiberToThread();
        ok = before == nullptr && converted && isOwn && back && xoCurrentFiber() == nullptr &&
             xoConvertFiberToThread();
    });
    t.join();
    EXPECT_TRUE(ok);
}
