#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

constexpr uint32_t kPlInfinite = 0xFFFFFFFFu;

enum class PlWaitResult { signalled, timeout, failed };

// Auto-reset event: a set with no waiter stays set until one wait consumes it;
// one set releases exactly one waiter. Timed waits run on the monotonic clock.
class PlEvent {
public:
    PlEvent() = default;
    PlEvent(const PlEvent&) = delete;
    PlEvent& operator=(const PlEvent&) = delete;

    bool set();
    // Waits up to ms milliseconds (kPlInfinite: no limit; 0: test and return).
    PlWaitResult wait(uint32_t ms);

private:
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
};
