/*
 * Wraps a recursive lock and keeps a per-thread tally of how many counted locks are held. lock()
 * takes the section and then counts; unlock() checks ownership, uncounts and then releases. The
 * tally is a heap integer in the thread's held-lock slot, created by the first counted lock and
 * freed by the slot's cleanup.
 */
#include "core/XoThreadOnlyMutex.h"

#include "core/XoAssert.h"
#include "core/XoThreadSlots.h"

#include <atomic>
#include <new>

namespace {

constexpr const char* kSource = "ZymThreadUtils";

// Relaxed access is enough, since no other data is published through this flag.
std::atomic<bool> heldLockCounting{false};

void releaseHeldLockCounter(void* value) {
    auto* counter = static_cast<int32_t*>(value);
    // A count other than 0 when the slot is cleaned up means that counted locks and unlocks did
    // not balance.
    if (*counter != 0) xoReportAssert(kSource, 275);
    delete counter;
}

} // namespace

bool xoHeldLockCounting() {
    return heldLockCounting.load(std::memory_order_relaxed);
}

// Best switched while no counted lock is held: a lock taken while off but released while on has no
// count to take back.
void xoSetHeldLockCounting(bool on) {
    heldLockCounting.store(on, std::memory_order_relaxed);
}

int32_t xoHeldLockCount() {
    auto* counter = static_cast<int32_t*>(xoGetThreadSlot(kXoHeldLockSlot));
    return counter ? *counter : 0;
}

XoThreadOnlyMutex::XoThreadOnlyMutex(bool countHeldLocks) : countHeldLocks(countHeldLocks) {}

XoThreadOnlyMutex::~XoThreadOnlyMutex() = default;

bool XoThreadOnlyMutex::lock() {
    section.lock();
    noteLocked();
    return true;
}

bool XoThreadOnlyMutex::unlock() {
    // Checked first so that a thread that does not hold the lock neither releases
    // it nor changes its own count.
    if (!section.heldByCurrentThread()) {
        xoReportAssert(kSource, 85);
        return true;
    }
    // Uncounting comes first because another thread may own the lock as soon as the section is
    // released.
    noteUnlocked();
    section.unlock();
    return true;
}

void* XoThreadOnlyMutex::nativeHandle() {
    return &section;
}

uint32_t XoThreadOnlyMutex::setSpinCount(uint32_t count) {
    return section.setSpinCount(count);
}

void XoThreadOnlyMutex::noteLocked() {
    if (!countHeldLocks || !xoHeldLockCounting()) return;
    auto* counter = static_cast<int32_t*>(xoGetThreadSlot(kXoHeldLockSlot));
    if (!counter) {
        counter = new (std::nothrow) int32_t(0);
        if (!counter || !xoSetThreadSlot(kXoHeldLockSlot, counter, &releaseHeldLockCounter)) {
            xoReportAssert(kSource, 295);
            // The failed store did not take ownership, so the counter is freed here; deleting null
            // does nothing.
            delete counter;
            return;
        }
    }
    ++*counter;
}

void XoThreadOnlyMutex::noteUnlocked() {
    if (!countHeldLocks || !xoHeldLockCounting()) return;
    auto* counter = static_cast<int32_t*>(xoGetThreadSlot(kXoHeldLockSlot));
    if (counter && *counter > 0)
        --*counter;
    else
        xoReportAssert(kSource, 326);
}
