#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace sounder {

// An auto-reset event, not signalled at first: set wakes one waiter, or stays set until
// one wait takes it.
class ClientEvent {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    enum WaitResult { Signalled = 0, TimedOut = 258 };

    void set();
    // Waits up to ms milliseconds (kInfinite: no limit) and takes the signal.
    WaitResult wait(uint32_t ms);

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool signalled = false;
};

} // namespace sounder
