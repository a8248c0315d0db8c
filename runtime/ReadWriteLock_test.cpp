/*
 * Checks with real threads that a waiting writer goes ahead of new readers and that waiting
 * readers are let in together. Each test waits for the lock's own waiting counts before it goes
 * on, so the outcome does not depend on how fast the threads start.
 */
#include "runtime/ReadWriteLock.h"

#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using xotest::Order;

TEST(ReadWriteLockTest, WaitingWriterGoesBeforeNewReaders) {
    zym::util::ReadWriteLock rw;
    Order order;
    rw.readLock(); // a reader inside

    std::thread writer([&] {
        zym::util::ReadWriteGuard g(&rw, zym::util::ReadWriteGuard::kWrite);
        // Logged while the lock is still held, so no reader can log before the writer.
        order.add("writer");
    });
    // The writer must be queued before the readers start, or they could join the reader already
    // inside.
    ASSERT_TRUE(xotest::eventually([&] { return rw.getWaitingWriters() == 1; }));

    // Readers arriving now wait behind the writer.
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            zym::util::ReadWriteGuard g(&rw, zym::util::ReadWriteGuard::kRead);
            order.add("reader");
        });
    ASSERT_TRUE(xotest::eventually([&] { return rw.getWaitingReaders() == 3; }));
    EXPECT_EQ(rw.getReaders(), 1);
    EXPECT_TRUE(order.get().empty());

    rw.readUnlock();
    writer.join();
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(order.get(), (std::vector<std::string>{"writer", "reader", "reader", "reader"}));
    EXPECT_EQ(rw.getReaders(), 0);
    EXPECT_FALSE(rw.isWriterActive());
}

TEST(ReadWriteLockTest, AllWaitingReadersGetInTogether) {
    zym::util::ReadWriteLock rw;
    rw.writeLock();
    xotest::Gate allInside;
    std::atomic<int> inside{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            zym::util::ReadWriteGuard g(&rw, zym::util::ReadWriteGuard::kRead);
            // Every reader stays until all four are inside at once.
            if (++inside == 4) allInside.open();
            // If readers were let in one at a time, the first would stay here with the count at 1
            // and the gate would remain shut.
            allInside.wait();
        });
    ASSERT_TRUE(xotest::eventually([&] { return rw.getWaitingReaders() == 4; }));
    rw.writeUnlock();
    EXPECT_TRUE(allInside.wait());
    for (std::thread& t : readers)
        t.join();

    // Mode 2 takes nothing.
    { zym::util::ReadWriteGuard none(&rw, 2); }
    EXPECT_EQ(rw.getReaders(), 0);
    EXPECT_FALSE(rw.isWriterActive());
}
