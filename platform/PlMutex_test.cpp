/*
 * Exercises recursion, refusal of foreign threads, blocking and destruction, with helper threads
 * joined before their results are read.
 */
#include "platform/PlMutex.h"
#include "platform/PlThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

TEST(PlMutex, RecordsOwnerAndDepth) {
    PlMutex m;
    EXPECT_EQ(m.owner(), 0u);
    m.lock();
    m.lock();
    EXPECT_TRUE(m.heldByCurrentThread());
    EXPECT_EQ(m.owner(), plCurrentThreadId());
    EXPECT_EQ(m.depth(), 2u);
    EXPECT_TRUE(m.unlock());
    EXPECT_TRUE(m.heldByCurrentThread());
    EXPECT_TRUE(m.unlock());
    EXPECT_EQ(m.owner(), 0u);
    EXPECT_FALSE(m.unlock()); // not held at all
}

TEST(PlMutex, UnlockByAnotherThreadIsRefused) {
    PlMutex m;
    m.lock();
    // Both start as true, so the false values expected below can only come from the other thread's
    // calls.
    bool released = true, triedLock = true;
    std::thread other([&] {
        released = m.unlock();
        triedLock = m.tryLock();
    });
    other.join();
    EXPECT_FALSE(released);
    EXPECT_FALSE(triedLock);
    EXPECT_TRUE(m.heldByCurrentThread());
    EXPECT_EQ(m.depth(), 1u);
    EXPECT_TRUE(m.unlock());
}

TEST(PlMutex, ContendedLockWaitsForTheRelease) {
    PlMutex m;
    // The exchange returns the previous count, which is 0 for a new lock.
    EXPECT_EQ(m.setSpinCount(4000), 0u);
    EXPECT_EQ(m.spinCount(), 4000u);
    m.lock();
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        m.lock();
        acquired = true;
        m.unlock();
    });
    // The other thread cannot get in while this one holds the lock.
    for (int i = 0; i < 20; ++i) {
        plSleepMs(1);
        EXPECT_FALSE(acquired);
    }
    // The other thread can set acquired only after this release, and the join guarantees that it
    // has done so.
    m.unlock();
    other.join();
    EXPECT_TRUE(acquired);
}

TEST(PlMutex, MayBeDestroyedWhileHeldByAnEndedThread) {
    auto* m = new PlMutex;
    // The thread ends without unlocking, so its id stays recorded as owner although the internal
    // mutex is free.
    std::thread([m] { m->lock(); }).join();
    EXPECT_FALSE(m->heldByCurrentThread());
    EXPECT_NE(m->owner(), 0u);
    delete m;
}
