#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Recursive lock that records its holder thread and recursion depth. The lock
// state is plain data guarded by an internal mutex held only for a moment, so an
// unlock by a thread that does not hold the lock is detected and refused, and
// the lock may be destroyed while held (by a thread that has ended, say).
class PlMutex {
public:
    PlMutex() = default;
    PlMutex(const PlMutex&) = delete;
    PlMutex& operator=(const PlMutex&) = delete;

    void lock();
    bool tryLock();
    // Releases one level; false (and nothing released) when the calling thread
    // is not the holder.
    bool unlock();

    bool heldByCurrentThread() const;
    uint32_t owner() const { return ownerId.load(std::memory_order_relaxed); }
    uint32_t depth() const;

    // Number of times a contended lock re-checks before it sleeps; returns the previous value.
    uint32_t setSpinCount(uint32_t count) {
        return spin.exchange(count, std::memory_order_relaxed);
    }
    uint32_t spinCount() const { return spin.load(std::memory_order_relaxed); }

private:
    mutable std::mutex state;
    std::condition_variable released;
    std::atomic<uint32_t> ownerId{0};
    uint32_t recursion = 0;
    uint32_t waiters = 0;
    std::atomic<uint32_t> spin{0};
};
