/*
 * Checks that PlEvent keeps a set until one wait consumes it, honours its timeout and releases one
 * waiter per set.
 */
#include "platform/PlEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

TEST(PlEvent, SetWithoutWaiterStaysUntilOneWaitTakesIt) {
    PlEvent e;
    EXPECT_EQ(e.wait(0), PlWaitResult::timeout);
    e.set();
    e.set(); // setting a set event changes nothing
    EXPECT_EQ(e.wait(0), PlWaitResult::signalled);
    EXPECT_EQ(e.wait(0), PlWaitResult::timeout);
}

TEST(PlEvent, TimedWaitRunsItsTime) {
    PlEvent e;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e.wait(50), PlWaitResult::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(PlEvent, OneSetReleasesExactlyOneWaiter) {
    PlEvent e;
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (e.wait(10000) == PlWaitResult::signalled) ++released;
    };
    std::thread a(waiter), b(waiter);
    e.set();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (released == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A second waiter released wrongly by the same set gets 100 ms to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(released, 1);
    // The second set comes only after the first was consumed; two sets in a row would merge and
    // leave one waiter to time out.
    e.set();
    a.join();
    b.join();
    EXPECT_EQ(released, 2);
}
