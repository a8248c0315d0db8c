/*
 * Checks that the id returned by plStartThread is the one the new thread reads for itself, and
 * that a null routine is refused.
 */
#include "platform/PlThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Seen {
    std::atomic<uint32_t> threadId{0};
    std::atomic<uint32_t> processId{0};
    std::atomic<bool> done{false};
};

void record(void* p) {
    auto* seen = static_cast<Seen*>(p);
    seen->threadId = plCurrentThreadId();
    seen->processId = plCurrentProcessId();
    // Set last: once the test sees it, both ids are in place.
    seen->done = true;
}

} // namespace

TEST(PlThread, StartReturnsTheIdTheThreadSees) {
    Seen seen;
    uint32_t id = plStartThread(&record, &seen);
    ASSERT_NE(id, 0u);
    // Bounds the wait, so that a thread that does not run fails the test instead of hanging it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!seen.done && std::chrono::steady_clock::now() < deadline)
        plSleepMs(1);
    ASSERT_TRUE(seen.done);
    EXPECT_EQ(seen.threadId.load(), id);
    EXPECT_NE(id, plCurrentThreadId());
    EXPECT_EQ(seen.processId.load(), plCurrentProcessId());
}

TEST(PlThread, NullRoutineIsRefused) {
    EXPECT_EQ(plStartThread(nullptr, nullptr), 0u);
}
