/*
 * Builds the recursive lock from an owner id, a depth and a waiter count, all changed only while
 * state is held. Owner 0 means free, so thread ids must not be 0. A release hands the lock to
 * nobody: the woken thread competes with newcomers.
 */
#include "platform/PlMutex.h"

#include "platform/PlThread.h"

void PlMutex::lock() {
    const uint32_t self = plCurrentThreadId();
    std::unique_lock<std::mutex> g(state);
    if (ownerId.load(std::memory_order_relaxed) == self) {
        ++recursion;
        return;
    }
    // Each round lets go of state briefly, so that the holder can get into unlock.
    for (uint32_t n = spinCount(); n > 0 && ownerId.load(std::memory_order_relaxed) != 0; --n) {
        g.unlock();
        g.lock();
    }
    // Checked again after each wake-up, since another thread may have taken the lock first.
    while (ownerId.load(std::memory_order_relaxed) != 0) {
        ++waiters;
        released.wait(g);
        --waiters;
    }
    ownerId.store(self, std::memory_order_relaxed);
    recursion = 1;
}

bool PlMutex::tryLock() {
    const uint32_t self = plCurrentThreadId();
    std::lock_guard<std::mutex> g(state);
    uint32_t holder = ownerId.load(std::memory_order_relaxed);
    if (holder == self) {
        ++recursion;
        return true;
    }
    if (holder != 0) return false;
    ownerId.store(self, std::memory_order_relaxed);
    recursion = 1;
    return true;
}

bool PlMutex::unlock() {
    const uint32_t self = plCurrentThreadId();
    std::lock_guard<std::mutex> g(state);
    if (ownerId.load(std::memory_order_relaxed) != self) return false;
    if (--recursion == 0) {
        ownerId.store(0, std::memory_order_relaxed);
        if (waiters) released.notify_one();
    }
    return true;
}

bool PlMutex::heldByCurrentThread() const {
    // Only the calling thread ever stores its own id, so this read needs no lock.
    return ownerId.load(std::memory_order_relaxed) == plCurrentThreadId();
}

uint32_t PlMutex::depth() const {
    std::lock_guard<std::mutex> g(state);
    return recursion;
}
