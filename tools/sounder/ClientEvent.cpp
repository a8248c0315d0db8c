/*
 * Passes a signal between threads as one flag under a mutex; set raises it, and a successful wait
 * lowers it.
 */
#include "tools/sounder/ClientEvent.h"

#include <chrono>

namespace sounder {

void ClientEvent::set() {
    {
        std::lock_guard<std::mutex> hold(mutex);
        signalled = true;
    }
    condition.notify_one();
}

ClientEvent::WaitResult ClientEvent::wait(uint32_t ms) {
    std::unique_lock<std::mutex> hold(mutex);
    if (ms == kInfinite) {
        condition.wait(hold, [this] { return signalled; });
    } else if (!condition.wait_for(hold, std::chrono::milliseconds(ms),
                                   [this] { return signalled; })) {
        return TimedOut;
    }
    // Cleared with the mutex still held, so no second waiter sees it.
    signalled = false;
    return Signalled;
}

} // namespace sounder
