/*
 * Drives the lock from plain threads and with a worker that refuses to be resumed. The tests check
 * recursion, the order of service and how the lock passes over a refusing waiter. Before each next
 * step they wait for the waiter count or for the worker's gate, so the queue order is fixed and
 * does not depend on timing.
 */
#include "runtime/XoFiberMutex.h"

#include "core/XoPtr.h"
#include "core/XoTestSupport_test.h"
#include "core/XoThreadSlots.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using xotest::Order;

// A worker that refuses to be resumed; its suspend blocks until the test lets go.
class RefusingWorker : public IWorker {
public:
    int workerType() override { return 2; }
    bool suspend() override {
        // lock has queued the worker and left the section by now, so an open gate means the test
        // may unlock.
        suspended.open();
        return letGo.wait();
    }
    bool resume() override {
        ++resumes;
        return false;
    }
    void dispatch() override {}
    void setState(int) override {}
    void setWaitMutex(IMutex*) override {}

    xotest::Gate suspended;
    xotest::Gate letGo;
    std::atomic<int> resumes{0};
};

// Runs lock() on a thread of its own with the given worker standing for it.
std::thread lockAs(XoFiberMutex& m, IWorker* worker) {
    return std::thread([&m, worker] {
        // currentWorker finds this worker in slot 7 when no fiber is set. The null cleanup leaves
        // its lifetime to the test's XoPtr.
        xoSetThreadSlot(7, worker, nullptr);
        m.lock();
        xoSetThreadSlot(7, nullptr, nullptr);
    });
}

} // namespace

TEST(XoFiberMutexTest, RecursionAndFirstComeFirstServed) {
    XoFiberMutex m;
    Order order;
    ASSERT_TRUE(m.lock());
    ASSERT_TRUE(m.lock());
    EXPECT_EQ(m.getOwner(), XoFiberMutex::currentWorker());
    // Two locks give a recursion of 1, as the first one only sets the owner.
    EXPECT_EQ(m.getRecursion(), 1u);

    auto waiter = [&](const char* name) {
        return std::thread([&m, &order, name] {
            m.lock();
            order.add(name);
            m.unlock();
        });
    };
    std::thread a = waiter("a");
    // Thread b starts only once a is queued; otherwise either could come first.
    ASSERT_TRUE(xotest::eventually([&] { return m.getWaiterCount() == 1; }));
    std::thread b = waiter("b");
    ASSERT_TRUE(xotest::eventually([&] { return m.getWaiterCount() == 2; }));

    m.unlock(); // the owner still holds it once
    EXPECT_EQ(m.getWaiterCount(), 2);
    EXPECT_EQ(m.getOwner(), XoFiberMutex::currentWorker());
    m.unlock();
    a.join();
    b.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(m.getOwner(), nullptr);
}

TEST(XoFiberMutexTest, RefusedResumeHandsOnToTheNextWaiter) {
    XoFiberMutex m;
    Order order;
    RefusingWorker* refusing = new RefusingWorker;
    XoPtr<IWorker> keep(refusing);
    m.lock();
    std::thread r = lockAs(m, refusing);
    // Puts the refusing worker at the front of the queue before b joins it.
    ASSERT_TRUE(refusing->suspended.wait());
    std::thread b([&] {
        m.lock();
        order.add("b");
        m.unlock();
    });
    ASSERT_TRUE(xotest::eventually([&] { return m.getWaiterCount() == 2; }));
    m.unlock();
    b.join();
    // Asked once, then dropped from the queue, so b got the lock.
    EXPECT_EQ(refusing->resumes.load(), 1);
    EXPECT_EQ(order.get(), std::vector<std::string>{"b"});
    EXPECT_EQ(m.getOwner(), nullptr);

    // With only refusing waiters the lock goes to nobody.
    RefusingWorker* second = new RefusingWorker;
    XoPtr<IWorker> keepSecond(second);
    m.lock();
    std::thread r2 = lockAs(m, second);
    ASSERT_TRUE(second->suspended.wait());
    m.unlock();
    EXPECT_EQ(second->resumes.load(), 1);
    EXPECT_EQ(m.getOwner(), nullptr);
    EXPECT_EQ(m.getWaiterCount(), 0);

    // Both threads still block in suspend; the gates let them out so that they can be joined.
    refusing->letGo.open();
    second->letGo.open();
    r.join();
    r2.join();
}
