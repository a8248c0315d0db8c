#pragma once
#include "core/IMutex.h"

// Scoped lock over an IMutex: locked on construction, unlocked on destruction,
// so the lock is released when an exception leaves the block.
class XoMutexGuard {
public:
    explicit XoMutexGuard(IMutex* m) : mutex(m) { mutex->lock(); }
    explicit XoMutexGuard(IMutex& m) : mutex(&m) { mutex->lock(); }
    ~XoMutexGuard() { mutex->unlock(); }
    XoMutexGuard(const XoMutexGuard&) = delete;
    XoMutexGuard& operator=(const XoMutexGuard&) = delete;

private:
    IMutex* mutex;
};
