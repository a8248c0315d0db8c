#include "platform/PlEvent.h"

#include <chrono>

bool PlEvent::set() {
    std::lock_guard<std::mutex> g(lock);
    signalled = true;
    changed.notify_one();
    return true;
}

PlWaitResult PlEvent::wait(uint32_t ms) {
    std::unique_lock<std::mutex> g(lock);
    if (ms == kPlInfinite) {
        changed.wait(g, [this] { return signalled; });
    } else {
        // steady_clock is CLOCK_MONOTONIC: a change of the wall clock does not move the deadline.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (!changed.wait_until(g, deadline, [this] { return signalled; }))
            return PlWaitResult::timeout;
    }
    signalled = false;
    return PlWaitResult::signalled;
}
